#pragma once
// Where the program keeps its files: the settings file, the INI file, Temp/ and VideoData/
// all lie in one folder, the executable's own folder unless --dir names another.

#include <string>

class TAppPaths {
 public:
  // folder: absolute or relative; made absolute against the current folder. Empty = the
  // executable's folder.
  explicit TAppPaths(const std::string& folder = std::string());

  // The folder, with a trailing '/'.
  const std::string& Folder() const { return folder_; }
  std::string SettingsFile() const { return folder_ + "pellmar_video_server.xml"; }
  std::string IniFile() const { return folder_ + "pellmar_video_server.ini"; }
  std::string TempFolder() const { return folder_ + "Temp/"; }
  // Without a trailing '/'.
  std::string DefaultArchiveFolder() const { return folder_ + "VideoData"; }

  // Folder of the running executable, with a trailing '/'.
  static std::string ExecutableFolder();
  // Folder part of a file path, with a trailing '/' ("./" when there is none).
  static std::string FolderOf(const std::string& filePath);

 private:
  std::string folder_;
};

// Process-wide paths. Set once by the program before any other thread starts; read-only
// afterwards. Until set, AppPaths() is the executable's folder.
void SetAppFolder(const std::string& folder);
TAppPaths AppPaths();

// The archive base folder for a base_folder setting: blanks removed; empty = the default
// archive folder; one trailing '/' removed and then '/' appended. Creates nothing.
std::string ArchiveBaseFolderFor(const std::string& baseFolderSetting, const TAppPaths& paths);
