#include "web/web_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "monitor/video_archive.h"

namespace {

struct TDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using TDir = std::unique_ptr<DIR, TDirCloser>;

bool IsRecordingName(const char* name) {
  const size_t n = std::strlen(name);
  if (n < 5 || name[0] == '.') return false;
  return MatchesFileMask(name, "*.mp4");
}

// Names of the folder's recordings (d_type unknown counts as a possible file; the open
// checks it again).
std::vector<std::string> RecordingNames(const std::string& folder, TDir& dir) {
  std::vector<std::string> names;
  dir.reset(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (IsRecordingName(e->d_name)) names.emplace_back(e->d_name);
  }
  return names;
}

}  // namespace

TWebRecordingPage ListRecordingPage(const std::string& folder, size_t page, size_t pageSize) {
  TWebRecordingPage result;
  TDir dir;
  std::vector<std::string> names = RecordingNames(folder, dir);
  std::vector<TWebRecording> all;
  all.reserve(names.size());
  for (std::string& name : names) {
    TWebRecording r;
    r.NamedByStart = ParseArchiveName(name, r.PartNumber, r.StartTime);
    if (!r.NamedByStart) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      r.StartTime = st.st_mtim.tv_sec;
    }
    r.FileName = std::move(name);
    all.push_back(std::move(r));
  }
  std::sort(all.begin(), all.end(), [](const TWebRecording& a, const TWebRecording& b) {
    return std::tie(a.StartTime, a.PartNumber, a.FileName) >
           std::tie(b.StartTime, b.PartNumber, b.FileName);
  });
  result.Total = all.size();
  if (pageSize == 0) pageSize = 1;
  result.Pages = std::max<size_t>(1, (all.size() + pageSize - 1) / pageSize);
  result.Page = std::min(page, result.Pages - 1);
  const size_t from = std::min(all.size(), result.Page * pageSize);
  const size_t to = std::min(all.size(), from + pageSize);
  for (size_t i = from; i < to; ++i) {
    TWebRecording& r = all[i];
    const int fd = ::openat(::dirfd(dir.get()), r.FileName.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;  // gone meanwhile (purged)
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      r.Size = static_cast<uint64_t>(st.st_size);
      r.ModifyTime = st.st_mtim.tv_sec;
      r.Codec = RecordingCodec(fd);
      result.Items.push_back(std::move(r));
    }
    ::close(fd);
  }
  return result;
}

int OpenListedRecording(const std::string& folder, const std::string& name, uint64_t& size) {
  size = 0;
  TDir dir;
  const std::vector<std::string> names = RecordingNames(folder, dir);
  // The name that is opened is the one the folder gave, never the request's bytes.
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return -1;
  const int fd = ::openat(::dirfd(dir.get()), it->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

TFolderSizes ScanRecordingSizes(const std::string& folder) {
  TFolderSizes sizes;
  TDir dir;
  const std::vector<std::string> names = RecordingNames(folder, dir);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    sizes.TotalBytes += static_cast<uint64_t>(st.st_size);
    sizes.Files.emplace_back(name, static_cast<uint64_t>(st.st_size));
    sizes.ModifyTimes.push_back(st.st_mtim.tv_sec);
  }
  return sizes;
}

std::string RecordingCodec(int fd) {
  // The empty moov of a fragmented file comes first and is small; its sample entry names
  // the codec.
  char head[8192];
  const ssize_t n = ::pread(fd, head, sizeof(head), 0);
  if (n <= 0) return {};
  const std::string_view bytes(head, static_cast<size_t>(n));
  // H.265 first: the file type box of an H.264 file lists "avc1" as a brand, so that
  // word alone does not tell.
  if (bytes.find("hvc1") != std::string_view::npos || bytes.find("hev1") != std::string_view::npos)
    return "h265";
  if (bytes.find("avc1") != std::string_view::npos || bytes.find("avc3") != std::string_view::npos)
    return "h264";
  return {};
}
