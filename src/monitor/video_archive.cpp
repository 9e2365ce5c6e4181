/*
 * Keeps a folder of recordings within a size limit and builds the names and folders they use.
 * Purge rescans the folder into the sorted collection, adds up the sizes and deletes from the
 * front until the total fits, passing over the file set as busy. The sort key comes from the time
 * and part number in a file's name, or from its modification time when the name does not parse.
 * Folder and file name are joined without a separator, so Folder must end in '/', as the result of
 * MakeArchiveBaseFolder does.
 */
#include "monitor/video_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/handles.h"
#include "base/text.h"

namespace {

constexpr uint64_t kBytesPerMB = 1048576;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads n decimal digits at pos; false when any is missing.
bool ReadDigits(const std::string& s, size_t& pos, size_t n, int& value) {
  value = 0;
  for (size_t i = 0; i < n; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    value = value * 10 + (s[pos] - '0');
  }
  return true;
}

bool Expect(const std::string& s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The absolute path of path with every link and "." / ".." resolved; "" when it cannot be.
std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result by malloc, hence std::free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Both real paths: path is root or lies beneath it.
bool LiesInside(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  if (root == "/" || path == root) return true;
  // The separator check keeps a sibling with the same beginning out: "/data/video2" starts with
  // "/data/video" but is not beneath it.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// The folder opened for deleting in it, when its real path lies inside root's; else none.
// Deleting through the descriptor keeps a folder swapped for a link after the check from
// redirecting the deletions.
pvs::base::TUniqueFd OpenFolderInside(const std::string& folder, const std::string& root) {
  pvs::base::TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fd;
  const std::string real = RealPath(folder);
  struct stat opened {};
  struct stat named {};
  // Device and inode must agree because the folder was opened by name first and resolved by name
  // later; the two lookups may have met different directories.
  if (!LiesInside(real, RealPath(root)) || ::fstat(fd.Get(), &opened) != 0 ||
      ::stat(real.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    fd.Reset();
  }
  return fd;
}

template <typename T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Accepts names such as "(007)_05-03-2024-14-07-09.mp4", giving part 7 and that local time in
// epoch seconds. Text after the seconds is ignored, so extensions and "_001" suffixes do not
// matter. The outputs are written only on success.
bool ParseArchiveName(const std::string& name, int32_t& part, int64_t& startTime) {
  size_t pos = 0;
  if (!Expect(name, pos, '(')) return false;
  int64_t number = 0;
  size_t digits = 0;
  // Nine digits at most keep the number within int32_t; a tenth is left unread and fails the ')'
  // check.
  while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9' && digits < 9) {
    number = number * 10 + (name[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || !Expect(name, pos, ')') || !Expect(name, pos, '_')) return false;
  int day, month, year, hour, minute, second;
  if (!ReadDigits(name, pos, 2, day) || !Expect(name, pos, '-') ||
      !ReadDigits(name, pos, 2, month) || !Expect(name, pos, '-') ||
      !ReadDigits(name, pos, 4, year) || !Expect(name, pos, '-') ||
      !ReadDigits(name, pos, 2, hour) || !Expect(name, pos, '-') ||
      !ReadDigits(name, pos, 2, minute) || !Expect(name, pos, '-') ||
      !ReadDigits(name, pos, 2, second)) {
    return false;
  }
  // ReadDigits takes no sign, so the time fields need only an upper bound.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  part = static_cast<int32_t>(number);
  startTime = std::chrono::system_clock::to_time_t(
      FromLocalTime(year, month, day, hour, minute, second));
  return true;
}

TVideoFolderManager::TVideoFolderManager(const std::string& folder, const std::string& mask,
                                         uint32_t maxSizeMB, const std::string& root)
    : TJxSortedCollection<TFileInfoItem>(kDefaultDelta), MaxSizeMB(maxSizeMB), Folder(folder),
      Mask(mask), Root(root.empty() ? folder : root) {}

TVideoFolderManager::~TVideoFolderManager() { FreeAll(); }

void TVideoFolderManager::FreeItem(TFileInfoItem* item) { delete item; }

// The path is the last key, so files that share start time, part and modification time still have
// a fixed order, and only equal paths compare equal.
int TVideoFolderManager::Compare(const Key& a, const Key& b) const {
  if (int c = Order(a->StartTime, b->StartTime)) return c;
  if (int c = Order(a->PartNumber, b->PartNumber)) return c;
  if (int c = Order(a->ModifyTimeNs, b->ModifyTimeNs)) return c;
  // Byte-wise, unsigned, letter case significant.
  const int c = a->FileName.compare(b->FileName);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void TVideoFolderManager::Scan() {
  FreeAll();
  const pvs::base::TUniqueDir dir(::opendir(Folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !MatchesFileMask(name, Mask)) continue;
    auto item = std::make_unique<TFileInfoItem>();
    item->FileName = Folder + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped and its target's size never
    // enters the total.
    if (::lstat(item->FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    item->Size = static_cast<uint64_t>(st.st_size);
    item->ModifyTimeNs =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (!ParseArchiveName(name, item->PartNumber, item->StartTime)) {
      item->PartNumber = 0;
      item->StartTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    // The collection owns the item only once Insert reports success; otherwise the unique_ptr
    // still deletes it.
    if (Insert(item.get())) item.release();
  }
}

uint64_t TVideoFolderManager::TotalSize() const {
  uint64_t total = 0;
  for (const TFileInfoItem* item : *this) total += item->Size;
  return total;
}

// Returns -1 when the collection is empty.
int64_t TVideoFolderManager::OldestModifyTimeNs() const {
  int64_t oldest = -1;
  for (int32_t i = 0; i < Count(); ++i) {
    const int64_t t = GetItem(i)->ModifyTimeNs;
    if (oldest < 0 || t < oldest) oldest = t;
  }
  return oldest;
}

// With a limit of 100 MB and files of 40, 50 and 30 MB in sorted order, the total of 120 drops to
// 80 after the first deletion and the loop stops. Returns the number of files deleted;
// purgedBytes_ holds their size.
int32_t TVideoFolderManager::Purge() {
  purgedBytes_ = 0;
  Scan();
  uint64_t total = TotalSize();
  const uint64_t limit = static_cast<uint64_t>(MaxSizeMB) * kBytesPerMB;
  if (total <= limit) return 0;
  const pvs::base::TUniqueFd folder = OpenFolderInside(Folder, Root);
  if (!folder) return 0;
  int32_t deleted = 0;
  int32_t index = 0;
  while (total > limit) {
    const TFileInfoItem* item = GetItem(index);
    // Reached when only busy files are left, even if they alone exceed the limit.
    if (item == nullptr) break;
    if (IsBusy(item->FileName)) {
      ++index;  // stays on disk and in the total
      continue;
    }
    // Subtracted whether or not the unlink succeeds, so a file that cannot be deleted does not
    // cost a later one its place in this pass.
    total -= item->Size;
    // Only a name directly in the folder, as Scan lists them, is deleted.
    const bool listed = item->FileName.compare(0, Folder.size(), Folder) == 0 &&
                        item->FileName.find('/', Folder.size()) == std::string::npos;
    if (listed && ::unlinkat(folder.Get(), item->FileName.c_str() + Folder.size(), 0) == 0) {
      ++deleted;
      purgedBytes_ += item->Size;
    }
    // The next item moves into this index, so index stays put. The item is gone from here on,
    // which is why its size is read earlier.
    FreeAt(index);
  }
  return deleted;
}

// IsBusy compares text, so the path must be spelled as Scan builds it, Folder plus name.
void TVideoFolderManager::SetBusyFile(const std::string& path) { busyFile_ = path; }

bool TVideoFolderManager::IsBusy(const std::string& path) const {
  if (busyFile_.empty()) return false;
  if (path == busyFile_) return true;
  // Continuations the camera layer begins at the file-size limit: "<stem>_NNN<ext>".
  const size_t slash = busyFile_.rfind('/');
  const size_t dot = busyFile_.rfind('.');
  // A dot counts as the start of the extension only after the last slash: "/v.1/rec" has the stem
  // "/v.1/rec", while "/v/a.mp4" has "/v/a" and so also covers "/v/a_001.mp4".
  const size_t stemEnd = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                             ? dot
                             : busyFile_.size();
  const std::string stem = busyFile_.substr(0, stemEnd) + "_";
  return path.size() > stem.size() && path.compare(0, stem.size(), stem) == 0;
}

// Matches the whole name, ignoring ASCII case. On a mismatch the latest '*' takes one more
// character and matching resumes behind it: for "a.b.mp4" against "*.mp4" the star grows from
// nothing to "a.b". Earlier stars need no second try.
bool MatchesFileMask(const std::string& name, const std::string& mask) {
  size_t n = 0, m = 0;
  size_t starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (m < mask.size() && (mask[m] == '?' || pvs::base::AsciiLower(mask[m]) ==
                                                         pvs::base::AsciiLower(name[n]))) {
      ++m;
      ++n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// Creates the missing levels one by one: "/a/b" checks "/a/", then "/a/b". Levels already made
// stay when a later one fails.
bool CreateFolderPath(const std::string& path) {
  if (path.empty()) return false;
  std::string built;
  size_t pos = 0;
  if (path[0] == '/') {
    built = "/";
    pos = 1;
  }
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    const size_t end = next == std::string::npos ? path.size() : next + 1;
    const std::string component = path.substr(pos, end - pos);
    pos = end;
    built += component;
    if (component == "/") continue;  // doubled separator
    if (IsDirectory(built)) continue;
    // EEXIST is accepted for a directory because another process may create it between the check
    // and mkdir.
    if (::mkdir(built.c_str(), 0777) != 0 && !(errno == EEXIST && IsDirectory(built))) {
      return false;
    }
  }
  return true;
}

// 5 March 2024, 14:07:09 local time gives "05-03-2024-14-07-09.mp4". ParseArchiveName reads it
// only with an ArchivePartPrefix in front.
std::string NewArchiveFileName(TDateTime now) {
  const TLocalTime t = ToLocalTime(now);
  return fmt::format("{:02d}-{:02d}-{}-{:02d}-{:02d}-{:02d}.mp4", t.Day, t.Month, t.Year, t.Hour,
                     t.Minute, t.Second);
}

std::string NewArchiveFileName() { return NewArchiveFileName(std::chrono::system_clock::now()); }

// Pads to at least three digits: 7 gives "(007)_", 42 "(042)_" and 1234 "(1234)_".
std::string ArchivePartPrefix(int32_t partNumber) {
  const char* lead = partNumber <= 9 ? "(00" : (partNumber <= 99 ? "(0" : "(");
  return fmt::format("{}{})_", lead, partNumber);
}

std::string MakeArchiveBaseFolder(const std::string& baseFolderSetting,
                                  const std::string& appFolder) {
  // The settings file's rule: every code up to 32 is a blank.
  std::string folder = pvs::base::Trim(baseFolderSetting, pvs::base::IsBlankOrControl);
  if (!folder.empty()) {
    if (folder.back() == '/') folder.pop_back();
    // The setting was just "/"; returning here avoids treating the root as an empty path.
    if (folder.empty()) return "/";
  } else {
    folder = appFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += "VideoData";
  }
  // A failed creation is not reported; the path is returned all the same, and Scan finds nothing
  // in a folder it cannot open.
  if (!IsDirectory(folder)) (void)CreateFolderPath(folder);
  return folder + "/";
}
