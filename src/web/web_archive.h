#pragma once
// A camera's recordings as the browser interface sees them: the folder listed, newest
// first, a page at a time; a recording opened only under a name that listing returned.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct TWebRecording {
  std::string FileName;   // name inside the camera folder, as listed
  int64_t StartTime = 0;  // seconds since the epoch: from the name, else the file's mtime
  int32_t PartNumber = 0;
  bool NamedByStart = false;  // the start time came from the name
  uint64_t Size = 0;          // filled for the page's items only
  int64_t ModifyTime = 0;     // seconds; page items only
  std::string Codec;          // "h264", "h265" or "" (not known); page items only
  double DurationS = -1;      // from the file's first and last fragments; < 0 = not known
};

struct TWebRecordingPage {
  size_t Total = 0;  // recordings in the folder
  size_t Page = 0;   // 0-based, clamped to the last page
  size_t Pages = 0;
  std::vector<TWebRecording> Items;
};

// Durations already read, by path, size and modification time: a finished recording is
// read once. Thread-safe.
class TDurationCache {
 public:
  // Looks the file up or reads it (fd open on it).
  double Duration(const std::string& path, uint64_t size, int64_t modifyTimeNs, int fd);
  // false: not read yet at that size and time.
  bool Find(const std::string& path, uint64_t size, int64_t modifyTimeNs, double& seconds);

 private:
  struct TEntry {
    uint64_t Size;
    int64_t ModifyTimeNs;
    double DurationS;
  };
  static constexpr size_t kMaxEntries = 100000;
  std::mutex FLock;
  std::map<std::string, TEntry> FEntries;
};

// The regular "*.mp4" files of folder (ending with '/'), newest first: start time, part
// and name descending. Only the page's files are looked at beyond their names.
TWebRecordingPage ListRecordingPage(const std::string& folder, size_t page, size_t pageSize,
                                    TDurationCache* durations = nullptr);

// The part of one recording inside a span of time.
struct TWebSpan {
  std::string FileName;
  int64_t StartMs = 0;  // clipped to the span asked for
  int64_t EndMs = 0;
  int64_t OffsetMs = 0;  // where StartMs lies in the file: > 0 when clipped at the front
  bool Growing = false;  // the file being written
};

// The recordings of folder that overlap [fromMs, toMs), oldest first. A recording starts at
// the time in its name, a continuation ("<stem>_001.mp4") where the part before it ended, and
// lasts what its fragments show (else until its modification time); a file whose name tells
// no start ends at its modification time. newestGrowing: the folder's newest file is being
// written. Only files named from the day before the span onwards are opened.
std::vector<TWebSpan> RecordingSpans(const std::string& folder, int64_t fromMs, int64_t toMs,
                                     bool newestGrowing, TDurationCache* durations = nullptr);

// Opens the recording named name in folder for reading, only when a listing of the folder
// holds exactly that name and it is a regular file (no link is followed). Returns the
// descriptor and its current size, or -1.
int OpenListedRecording(const std::string& folder, const std::string& name, uint64_t& size);

// Size of every "*.mp4" file of folder together, and their names with sizes.
struct TFolderSizes {
  uint64_t TotalBytes = 0;
  std::vector<std::pair<std::string, uint64_t>> Files;  // name, size
  std::vector<int64_t> ModifyTimes;                     // beside Files, seconds
};
TFolderSizes ScanRecordingSizes(const std::string& folder);

// Seconds from the first fragment's start to the last fragment's end of a fragmented MP4
// of size bytes (the first video track's time scale), or < 0 when the file does not show
// them where they are looked for: its head and its last few megabytes.
double RecordingDuration(int fd, uint64_t size);

// "h264" / "h265" from the sample description at the start of a fragmented MP4, "" when
// neither shows in its first kilobytes.
std::string RecordingCodec(int fd);
