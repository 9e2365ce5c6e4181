/*
 * Finds the MP4 recordings in a camera folder and works out their order, times, codec and length
 * from file names, file status and a few MP4 boxes, without decoding any video. RecordingNames
 * lists the folder and leaves the directory open, and later lookups go through that same handle.
 * Names become decimal sort keys, which decide what is worth opening; lengths then come from
 * RecordingDuration, through a TDurationCache when the caller supplies one. The cache is the only
 * state kept between calls and guards itself with a lock.
 */
#include "web/web_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <tuple>

#include "base/handles.h"
#include "monitor/video_archive.h"

namespace {

using TDir = pvs::base::TUniqueDir;

bool IsRecordingName(const char* name) {
  const size_t n = std::strlen(name);
  // ".mp4" alone has four characters, so at least one must stand before the extension; names
  // starting with a dot are left out.
  if (n < 5 || name[0] == '.') return false;
  return MatchesFileMask(name, "*.mp4");
}

// Names of the folder's recordings (d_type unknown counts as a possible file; the open
// checks it again).
std::vector<std::string> RecordingNames(const std::string& folder, TDir& dir) {
  std::vector<std::string> names;
  // The caller owns the handle because it needs dirfd() afterwards. If the folder cannot be opened
  // the list is empty, so callers never get as far as using the null handle.
  dir.reset(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (IsRecordingName(e->d_name)) names.emplace_back(e->d_name);
  }
  return names;
}

}  // namespace

bool TDurationCache::Find(const std::string& path, uint64_t size, int64_t modifyTimeNs,
                          double& seconds) {
  std::lock_guard guard(FLock);
  const auto it = FEntries.find(path);
  // A changed size or modification time counts as a miss, so a file that is still growing is
  // measured again. On a miss seconds is left untouched.
  if (it == FEntries.end() || it->second.Size != size || it->second.ModifyTimeNs != modifyTimeNs)
    return false;
  seconds = it->second.DurationS;
  return true;
}

double TDurationCache::Duration(const std::string& path, uint64_t size, int64_t modifyTimeNs,
                                int fd) {
  double known = 0;
  if (Find(path, size, modifyTimeNs, known)) return known;
  // The file is read without the lock, so a slow disk does not hold up other lookups. Two threads
  // may then measure the same file; the later one simply overwrites the entry.
  const double d = RecordingDuration(fd, size);
  std::lock_guard guard(FLock);
  // A full cache is emptied as a whole, which bounds its memory at the price of measuring files
  // again. Unknown lengths (-1) are stored too, so an unreadable file is not retried until it
  // changes.
  if (FEntries.size() >= kMaxEntries) FEntries.clear();
  FEntries[path] = {size, modifyTimeNs, d};
  return d;
}

namespace {

// "(NNN)_DD-MM-YYYY-HH-NN-SS..." as a number that orders like the start time
// (YYYYMMDDHHNNSS) and the part; no time zone work, which would cost more than the rest
// of a large folder's listing.
bool NameOrder(const std::string& name, int64_t& key, int32_t& part) {
  size_t i = 0;
  // 23 is the shortest possible name: "(", one digit, ")_" and the 19 characters of the date and
  // time.
  if (name.size() < 23 || name[i++] != '(') return false;
  int64_t number = 0;
  size_t digits = 0;
  // Nine digits always fit the int32_t part number; a tenth is left unread and makes the ")_"
  // check fail.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 9) {
    number = number * 10 + (name[i++] - '0');
    ++digits;
  }
  if (digits == 0 || name.compare(i, 2, ")_") != 0) return false;
  i += 2;
  static constexpr const char* kShape = "DD-MM-YYYY-HH-NN-SS";
  if (name.size() < i + 19) return false;
  int v[6] = {0, 0, 0, 0, 0, 0};
  // A dash in the shape moves on to the next field, and each other position must hold a digit.
  // Text after the 19 characters is ignored, so a continuation gets the same key and part as the
  // recording it continues.
  for (size_t k = 0, field = 0; k < 19; ++k) {
    const char c = name[i + k];
    if (kShape[k] == '-') {
      if (c != '-') return false;
      ++field;
    } else {
      if (c < '0' || c > '9') return false;
      v[field] = v[field] * 10 + (c - '0');
    }
  }
  const int day = v[0], month = v[1], year = v[2], hour = v[3], minute = v[4], second = v[5];
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return false;
  // "(002)_05-03-2024-14-07-09.mp4" gives key 20240305140709 and part 2.
  key = ((((int64_t{year} * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 + second;
  part = static_cast<int32_t>(number);
  return true;
}

// Gives a time the same YYYYMMDDHHNNSS form in local time that NameOrder reads from a name, so
// both kinds of key can be compared. tm counts years from 1900 and months from 0.
int64_t LocalOrder(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  return ((((int64_t{local.tm_year + 1900} * 100 + local.tm_mon + 1) * 100 + local.tm_mday) * 100 +
           local.tm_hour) * 100 + local.tm_min) * 100 + local.tm_sec;
}

}  // namespace

TWebRecordingPage ListRecordingPage(const std::string& folder, size_t page, size_t pageSize,
                                    TDurationCache* durations) {
  TWebRecordingPage result;
  TDir dir;
  std::vector<std::string> names = RecordingNames(folder, dir);
  struct TEntry {
    int64_t Order;
    int32_t Part;
    std::string Name;
    int64_t ModifyTime;  // for names that tell no start
  };
  std::vector<TEntry> all;
  all.reserve(names.size());
  for (std::string& name : names) {
    // A ModifyTime of -1 marks an entry ordered by its name; only the others cost a file status
    // call here.
    TEntry e{0, 0, {}, -1};
    if (!NameOrder(name, e.Order, e.Part)) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      e.ModifyTime = st.st_mtim.tv_sec;
      e.Order = LocalOrder(e.ModifyTime);
    }
    e.Name = std::move(name);
    all.push_back(std::move(e));
  }
  result.Total = all.size();
  if (pageSize == 0) pageSize = 1;
  // Rounds up: 41 recordings at 20 a page make 3 pages. An empty folder still has one page, which
  // keeps Pages - 1 from wrapping below zero.
  result.Pages = std::max<size_t>(1, (all.size() + pageSize - 1) / pageSize);
  result.Page = std::min(page, result.Pages - 1);
  const size_t from = std::min(all.size(), result.Page * pageSize);
  const size_t to = std::min(all.size(), from + pageSize);
  // Newest first; only as far as the page reaches.
  auto newer = [](const TEntry& a, const TEntry& b) {
    return std::tie(a.Order, a.Part, a.Name) > std::tie(b.Order, b.Part, b.Name);
  };
  // Everything before to must be in order, not just this page, since the earlier pages decide
  // which entries fall on it. Entries after to stay unsorted.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(to), all.end(), newer);
  for (size_t i = from; i < to; ++i) {
    TEntry& e = all[i];
    TWebRecording r;
    r.FileName = std::move(e.Name);
    r.PartNumber = e.Part;
    r.NamedByStart = e.ModifyTime < 0 && ParseArchiveName(r.FileName, r.PartNumber, r.StartTime);
    if (!r.NamedByStart) r.StartTime = e.ModifyTime;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging should the name turn
    // out to be a pipe.
    const pvs::base::TUniqueFd file(::openat(::dirfd(dir.get()), r.FileName.c_str(),
                                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) continue;  // gone meanwhile (purged)
    const int fd = file.Get();
    struct stat st;
    // The status is taken from the open descriptor, so size, codec and duration describe the same
    // file even if the name is replaced meanwhile. A file dropped here still counts in Total, so a
    // page can hold fewer items than pageSize.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      r.Size = static_cast<uint64_t>(st.st_size);
      r.ModifyTime = st.st_mtim.tv_sec;
      r.Codec = RecordingCodec(fd);
      if (durations)
        r.DurationS = durations->Duration(folder + r.FileName, r.Size,
                                          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, fd);
      result.Items.push_back(std::move(r));
    }
  }
  return result;
}

std::vector<TWebSpan> RecordingSpans(const std::string& folder, int64_t fromMs, int64_t toMs,
                                     bool newestGrowing, TDurationCache* durations) {
  std::vector<TWebSpan> spans;
  TDir dir;
  std::vector<std::string> names = RecordingNames(folder, dir);
  if (names.empty() || toMs <= fromMs) return spans;
  // A recording is split at midnight, so of the files named the day before only the last
  // recording can reach into the span; files named later than the span cannot.
  const int64_t dayBeforeKey = LocalOrder(fromMs / 1000 - 86400);
  const int64_t spanKey = LocalOrder(fromMs / 1000);
  // toMs itself is outside the span, hence the - 1: a span ending exactly at midnight leaves out a
  // file named 00:00:00 of the next day.
  const int64_t lastKey = LocalOrder((toMs - 1) / 1000);
  struct TEntry {
    int64_t Order = 0;
    int32_t Part = 0;
    std::string Name;
    bool operator<(const TEntry& b) const {
      return std::tie(Order, Part, Name) < std::tie(b.Order, b.Part, b.Name);
    }
  };
  // Unnamed files cannot be filtered by key, because their start is known only once their length
  // has been read.
  std::vector<TEntry> named, unnamed;
  TEntry newest;
  for (std::string& name : names) {
    TEntry e;
    const bool isNamed = NameOrder(name, e.Order, e.Part);
    if (!isNamed) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      e.Order = LocalOrder(st.st_mtim.tv_sec);
    }
    e.Name = std::move(name);
    // Compared before any filtering, because Growing refers to the newest file of the whole
    // folder, which may lie outside the span. It must also come before e is moved away below.
    if (newest.Name.empty() || newest < e) newest = e;
    if (!isNamed)
      unnamed.push_back(std::move(e));
    else if (e.Order >= dayBeforeKey && e.Order <= lastKey)
      named.push_back(std::move(e));
  }
  // Within one key and part the name decides, and '.' sorts before '_', so "X.mp4" comes ahead of
  // "X_001.mp4". The chaining of continuations below depends on this.
  std::sort(named.begin(), named.end());
  size_t keep = static_cast<size_t>(
      std::lower_bound(named.begin(), named.end(), spanKey,
                       [](const TEntry& e, int64_t key) { return e.Order < key; }) -
      named.begin());
  // Of the files that start before the span, the last recording stays, together with all its
  // parts, since a continuation's start is found by adding up the parts before it. With files at
  // 08:00, 22:00 and a continuation of 22:00 before the span, keep goes from 3 to 1 and only 08:00
  // is dropped.
  if (keep > 0) {
    const TEntry& last = named[keep - 1];
    --keep;
    while (keep > 0 && named[keep - 1].Order == last.Order && named[keep - 1].Part == last.Part)
      --keep;
  }
  named.erase(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(keep));

  // Start and end of one file; false when it cannot be looked at.
  auto lookAt = [&](const TEntry& e, int64_t& lengthMs, int64_t& modifyMs) {
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      return false;
    auto size = static_cast<uint64_t>(st.st_size);
    int64_t modifyNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    const std::string path = folder + e.Name;
    double seconds = 0;
    // A length already read needs no opening of the file.
    if (!durations || !durations->Find(path, size, modifyNs, seconds)) {
      const pvs::base::TUniqueFd file(::openat(::dirfd(dir.get()), e.Name.c_str(),
                                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      // The file may have grown since the first look, so size and time are taken again from the
      // descriptor that is measured; the cache entry then matches what was read.
      if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      size = static_cast<uint64_t>(st.st_size);
      modifyNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      seconds = durations ? durations->Duration(path, size, modifyNs, file.Get())
                          : RecordingDuration(file.Get(), size);
    }
    lengthMs = seconds < 0 ? -1 : std::llround(seconds * 1000);
    modifyMs = modifyNs / 1000000;
    return true;
  };
  auto add = [&](const TEntry& e, int64_t start, int64_t end) {
    // Both ranges are half-open, so a recording that ends exactly at fromMs or starts exactly at
    // toMs is left out.
    if (end <= fromMs || start >= toMs) return;
    TWebSpan span;
    span.FileName = e.Name;
    span.StartMs = std::max(start, fromMs);
    span.EndMs = std::min(end, toMs);
    // Start is the unclipped beginning: for a recording from 10:00 and a span from 10:15, StartMs
    // is 10:15 and OffsetMs is 900000.
    span.OffsetMs = span.StartMs - start;
    span.Growing = newestGrowing && e.Name == newest.Name;
    spans.push_back(std::move(span));
  };
  const TEntry* previous = nullptr;
  int64_t previousEndMs = 0;
  for (const TEntry& e : named) {
    int64_t lengthMs = 0, modifyMs = 0, start = 0;
    int32_t part = 0;
    int64_t nameStart = 0;
    if (!lookAt(e, lengthMs, modifyMs)) continue;
    if (previous != nullptr && previous->Order == e.Order && previous->Part == e.Part)
      start = previousEndMs;  // a continuation
    else if (ParseArchiveName(e.Name, part, nameStart))
      start = nameStart * 1000;
    else
      continue;
    // Without a known length the modification time serves as the end, but never one earlier than
    // the start.
    const int64_t end = lengthMs < 0 ? std::max(start, modifyMs) : start + lengthMs;
    previous = &e;
    previousEndMs = end;
    add(e, start, end);
  }
  for (const TEntry& e : unnamed) {
    int64_t lengthMs = 0, modifyMs = 0;
    // The start is counted back from the modification time: a file of 60000 ms modified at 600000
    // covers 540000 to 600000.
    if (lookAt(e, lengthMs, modifyMs))
      add(e, lengthMs < 0 ? modifyMs : modifyMs - lengthMs, modifyMs);
  }
  // Named and unnamed files were added one group after the other, so the result needs its own
  // sort.
  std::sort(spans.begin(), spans.end(),
            [](const TWebSpan& a, const TWebSpan& b) { return a.StartMs < b.StartMs; });
  return spans;
}

// On failure the result is -1 and size is 0. On success the descriptor passes to the caller, who
// has to close it.
int OpenListedRecording(const std::string& folder, const std::string& name, uint64_t& size) {
  size = 0;
  TDir dir;
  const std::vector<std::string> names = RecordingNames(folder, dir);
  // The name that is opened is the one the folder gave, never the request's bytes.
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return -1;
  pvs::base::TUniqueFd file(
      ::openat(::dirfd(dir.get()), it->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return -1;
  struct stat st;
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  size = static_cast<uint64_t>(st.st_size);
  return file.Release();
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
    // The total and both lists are filled together, so Files[i] and ModifyTimes[i] belong to the
    // same recording; a file whose status cannot be read is missing from all three.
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
  // pread leaves the descriptor's position alone, so the caller can go on using fd. A file shorter
  // than the buffer is searched as far as it goes.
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

namespace {

uint32_t Be32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
  // more would run into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const unsigned char* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

// The box of that type among the boxes in [p, end), or null. *size gets its whole size.
const unsigned char* FindBox(const unsigned char* p, const unsigned char* end, const char* type,
                             uint64_t* size) {
  while (end - p >= 8) {
    uint64_t n = Be32(p);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits.
    if (n == 1 && end - p >= 16) n = Be64(p + 8);
    // A size below the 8-byte header would stall or misplace the walk, and one past end would
    // leave the buffer. Either stops the search, so a returned box lies wholly inside the range.
    if (n < 8 || n > static_cast<uint64_t>(end - p)) return nullptr;
    if (std::memcmp(p + 4, type, 4) == 0) {
      *size = n;
      return p;
    }
    p += n;
  }
  return nullptr;
}

// Inside a box of size n at p: its children after a header of skip bytes.
const unsigned char* FindChild(const unsigned char* box, uint64_t n, size_t skip, const char* type,
                               uint64_t* size) {
  // A box shorter than its own header would put the start of the children behind their end.
  if (n < skip) return nullptr;
  return FindBox(box + skip, box + n, type, size);
}

// Times are in units of the track's time scale. Ok stays false on every early return, so a partly
// filled result is not to be used.
struct TFragmentTime {
  uint64_t Start = 0;     // base media decode time
  uint64_t Duration = 0;  // of its samples
  bool Ok = false;
};

// Start and length of the first track fragment of a moof box.
TFragmentTime ReadFragment(const unsigned char* moof, uint64_t n, uint32_t trexDuration) {
  TFragmentTime t;
  uint64_t trafSize = 0, size = 0;
  const unsigned char* traf = FindChild(moof, n, 8, "traf", &trafSize);
  if (!traf) return t;
  const unsigned char* tfdt = FindChild(traf, trafSize, 8, "tfdt", &size);
  if (!tfdt || size < 16) return t;
  // Version 1 of this box stores the time in 64 bits, other versions in 32.
  t.Start = tfdt[8] == 1 ? (size >= 20 ? Be64(tfdt + 12) : 0) : Be32(tfdt + 12);
  uint32_t defaultDuration = trexDuration;
  if (const unsigned char* tfhd = FindChild(traf, trafSize, 8, "tfhd", &size); tfhd && size >= 16) {
    const uint32_t flags = Be32(tfhd + 8) & 0xFFFFFF;
    size_t at = 16;  // after version, flags and track id
    // The optional fields appear in a fixed order, so each one present moves the offset of the
    // default duration. If the fragment gives none, the trex value stays in force.
    if (flags & 0x01) at += 8;
    if (flags & 0x02) at += 4;
    if ((flags & 0x08) && at + 4 <= size) defaultDuration = Be32(tfhd + at);
  }
  const unsigned char* trun = FindChild(traf, trafSize, 8, "trun", &size);
  if (!trun || size < 16) return t;
  const uint32_t flags = Be32(trun + 8) & 0xFFFFFF;
  const uint32_t count = Be32(trun + 12);
  size_t at = 16;
  if (flags & 0x001) at += 4;
  if (flags & 0x004) at += 4;
  // The size of one sample entry depends on which of four 4-byte fields the flags announce.
  const size_t entry = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                       ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
  if (!(flags & 0x100)) {
    // 50 samples of 3600 units make 180000, which is 2 seconds at a time scale of 90000.
    t.Duration = uint64_t{count} * defaultDuration;
  } else {
    // Checked in 64 bits before the loop, so a false sample count cannot lead the reads past the
    // box. The duration is an entry's first field, so the loop needs no further offset.
    if (at + uint64_t{count} * entry > size) return t;
    for (uint32_t i = 0; i < count; ++i) t.Duration += Be32(trun + at + i * entry);
  }
  t.Ok = true;
  return t;
}

bool ReadAt(int fd, std::vector<unsigned char>& buffer, uint64_t offset) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    // pread may return fewer bytes than asked for, hence the loop; an error or the end of the file
    // before the buffer is full counts as failure.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

double RecordingDuration(int fd, uint64_t size) {
  constexpr uint64_t kHead = uint64_t{64} << 10,
                     kTails[] = {uint64_t{256} << 10, uint64_t{4} << 20};
  // A file no longer than the first tail is read once, for its head and its tail alike: a
  // day of short recordings is read at the first timeline, each file in one go.
  const bool whole = size <= kTails[0];
  std::vector<unsigned char> head(static_cast<size_t>(whole ? size : std::min(size, kHead)));
  if (head.size() < 16 || !ReadAt(fd, head, 0)) return -1;
  // Even when the whole file is in memory, the opening boxes are searched only within the first 64
  // KiB, as for larger files.
  const unsigned char* end = head.data() + std::min<size_t>(head.size(), kHead);
  uint64_t moovSize = 0, n = 0;
  const unsigned char* moov = FindBox(head.data(), end, "moov", &moovSize);
  if (!moov) return -1;
  // The first track's time scale (mdhd) and default sample duration (trex).
  const unsigned char* trak = FindChild(moov, moovSize, 8, "trak", &n);
  uint64_t mdiaSize = 0;
  const unsigned char* mdia = trak ? FindChild(trak, n, 8, "mdia", &mdiaSize) : nullptr;
  const unsigned char* mdhd = mdia ? FindChild(mdia, mdiaSize, 8, "mdhd", &n) : nullptr;
  if (!mdhd || n < 32) return -1;
  // The time scale follows the 8-byte header, 4 bytes of version and flags, and two times of 8
  // bytes each in version 1 or 4 bytes each otherwise.
  const uint32_t timescale = mdhd[8] == 1 ? (n >= 40 ? Be32(mdhd + 8 + 4 + 16) : 0)
                                          : Be32(mdhd + 8 + 4 + 8);
  if (timescale == 0) return -1;
  uint32_t trexDuration = 0;
  uint64_t mvexSize = 0;
  if (const unsigned char* mvex = FindChild(moov, moovSize, 8, "mvex", &mvexSize)) {
    if (const unsigned char* trex = FindChild(mvex, mvexSize, 8, "trex", &n); trex && n >= 32)
      trexDuration = Be32(trex + 20);
  }
  const unsigned char* firstMoof = FindBox(moov + moovSize, end, "moof", &n);
  if (!firstMoof) return -1;
  const TFragmentTime first = ReadFragment(firstMoof, n, trexDuration);
  if (!first.Ok) return -1;
  // The last fragment lies in the tail: look backwards for a whole moof box there.
  std::vector<unsigned char> read;
  // The small window is tried first, and the 4 MiB one is read only if it held no usable fragment.
  for (const uint64_t window : kTails) {
    std::vector<unsigned char>& tail = whole ? head : read;
    if (!whole) {
      tail.resize(static_cast<size_t>(std::min(size, window)));
      if (!ReadAt(fd, tail, size - tail.size())) return -1;
    }
    // The tail usually begins in the middle of a box, so boxes cannot be walked from its start;
    // every byte position is tried from the back instead.
    for (size_t p = tail.size() >= 8 ? tail.size() - 8 : 0; p > 0; --p) {
      if (std::memcmp(tail.data() + p + 4, "moof", 4) != 0) continue;
      const uint64_t boxSize = Be32(tail.data() + p);
      // The four letters can also occur by chance in video data, and the last fragment may be only
      // partly written. A size that does not fit the tail rules such a place out, and the search
      // goes on to an earlier one.
      if (boxSize < 16 || p + boxSize > tail.size()) continue;
      const TFragmentTime last = ReadFragment(tail.data() + p, boxSize, trexDuration);
      if (!last.Ok || last.Start + last.Duration < first.Start) continue;
      // With a first start of 0, a last start of 5310000 and a last duration of 180000, a time
      // scale of 90000 gives 61 seconds.
      return static_cast<double>(last.Start + last.Duration - first.Start) / timescale;
    }
    // Once the tail covers the whole file, a larger window would only show the same bytes again.
    if (tail.size() == size) break;
  }
  return -1;
}
