#pragma once
// The video archive: one folder per camera under the archive base folder, one MP4 file per
// recording part, named "(NNN)_DD-MM-YYYY-HH-NN-SS.mp4" (part number, start of the
// recording). TVideoFolderManager keeps a camera folder under its size limit.

#include <cstdint>
#include <string>

#include "monitor/date_time.h"
#include "settings/jx_collections.h"

// One archive file found on disk.
struct TFileInfoItem {
  std::string FileName;  // full path: the manager's Folder followed by the file's name
  uint64_t Size = 0;     // bytes
  // Deletion order, oldest first: the recording's start time read from the name (else the
  // modification time), the part number, then the modification time and the path.
  int64_t StartTime = 0;  // seconds since the epoch
  int32_t PartNumber = 0;
  int64_t ModifyTimeNs = 0;
};

// The files of one camera folder that match the mask, oldest first. Used by the camera's
// check thread only.
class TVideoFolderManager : public TJxSortedCollection<TFileInfoItem> {
 public:
  // folder ends with '/'; mask holds '*' and '?' (matched without ASCII letter case).
  // root: the folder no deletion may leave (the archive base folder); "" = folder itself.
  TVideoFolderManager(const std::string& folder, const std::string& mask, uint32_t maxSizeMB,
                      const std::string& root = "");
  ~TVideoFolderManager() override;

  void FreeItem(TFileInfoItem* item) override;
  int Compare(const Key& a, const Key& b) const override;

  // Lists the folder anew: every regular file matching Mask, hidden ones included. A folder
  // that cannot be listed gives an empty list.
  void Scan();
  // Sum of the sizes of the listed files, in bytes.
  uint64_t TotalSize() const;
  // Scans, then deletes oldest files while the listed total exceeds MaxSizeMB megabytes
  // (1 MB = 1 048 576 bytes). The busy file is never deleted. A file whose deletion fails
  // still counts as freed for this pass. Nothing is deleted when the folder's real path (links
  // resolved) does not lie inside Root's. Returns the number of files deleted.
  int32_t Purge();
  // Bytes the last Purge deleted.
  uint64_t PurgedBytes() const { return purgedBytes_; }
  // The modification time of the oldest listed file (ns since 1970), -1 when none.
  int64_t OldestModifyTimeNs() const;

  // The file a recording is writing now ("" = none). It and the SDK's continuation files of
  // it ("<stem>_001.mp4" ...) stay, however full the folder is.
  void SetBusyFile(const std::string& path);
  const std::string& BusyFile() const { return busyFile_; }
  bool IsBusy(const std::string& path) const;

  uint32_t MaxSizeMB;
  std::string Folder;
  std::string Mask;
  std::string Root;

 private:
  std::string busyFile_;
  uint64_t purgedBytes_ = 0;
};

// Creates path and every missing parent ('/' separated; "/" is the root and needs nothing).
// False when path is empty or a component cannot be created.
bool CreateFolderPath(const std::string& path);

// "DD-MM-YYYY-HH-NN-SS.mp4" for the given moment in local time (now when omitted).
std::string NewArchiveFileName(TDateTime now);
std::string NewArchiveFileName();

// "(000)_" ... "(009)_", "(010)_" ... "(099)_", "(100)_" ... "(1000)_".
std::string ArchivePartPrefix(int32_t partNumber);

// The archive base folder, ending with '/': baseFolderSetting trimmed and with one trailing
// '/' removed, or, when empty, appFolder + "VideoData". The folder is created when missing
// (failures are not reported: recording into it fails later and says so).
std::string MakeArchiveBaseFolder(const std::string& baseFolderSetting,
                                  const std::string& appFolder);

// "(NNN)_DD-MM-YYYY-HH-NN-SS..." -> part number and start time (local time of the name);
// false for other names.
bool ParseArchiveName(const std::string& name, int32_t& part, int64_t& startTime);

// Whether name matches mask ('*' any run, '?' one character; ASCII letter case ignored).
bool MatchesFileMask(const std::string& name, const std::string& mask);
