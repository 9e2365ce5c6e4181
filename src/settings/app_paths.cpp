/*
 * Holds one process-wide folder string behind a mutex and derives paths from it. SetAppFolder
 * stores the form a TAppPaths has already made absolute, so later AppPaths calls do not depend on
 * the current folder. While the string is empty, each call asks for the executable's folder.
 */
#include "settings/app_paths.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>

#include "settings/xml_data.h"

namespace {

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::mutex& PathsMutex() {
  static std::mutex m;
  return m;
}

std::string& AppFolder() {
  static std::string folder;  // empty = not set
  return folder;
}

}  // namespace

TAppPaths::TAppPaths(const std::string& folder) {
  if (folder.empty()) {
    folder_ = ExecutableFolder();
    return;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  // Purely textual, so the folder need not exist: with /srv current, "cfg/../data" gives
  // "/srv/data/".
  folder_ = WithSlash(ec ? folder : p.lexically_normal().string());
}

std::string TAppPaths::ExecutableFolder() {
  char buf[PATH_MAX];
  // readlink adds no terminator; one byte is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  buf[n] = '\0';
  return FolderOf(buf);
}

std::string TAppPaths::FolderOf(const std::string& filePath) {
  const size_t slash = filePath.rfind('/');
  if (slash == std::string::npos) return "./";
  return filePath.substr(0, slash + 1);
}

void SetAppFolder(const std::string& folder) {
  TAppPaths paths(folder);
  std::lock_guard<std::mutex> lock(PathsMutex());
  AppFolder() = paths.Folder();
}

TAppPaths AppPaths() {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(PathsMutex());
    folder = AppFolder();
  }
  return TAppPaths(folder);
}

std::string ArchiveBaseFolderFor(const std::string& baseFolderSetting, const TAppPaths& paths) {
  std::string folder = XmlTrim(baseFolderSetting);
  if (folder.empty()) return paths.DefaultArchiveFolder() + "/";
  // A lone "/" becomes empty here and "/" again below.
  if (folder.back() == '/') folder.pop_back();
  return folder + "/";
}
