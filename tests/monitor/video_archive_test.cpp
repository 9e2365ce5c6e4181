/*
 * Checks the video archive on real temporary folders: purge order and size limit, the base folder
 * a purge stays within, file names, masks and folder creation. The purge cases are rows of a
 * table. For each row the test makes the files, lets the manager scan and purge, and compares the
 * names left on disk, the returned count and the order of the list. File sizes and modification
 * times are set by hand, so results depend neither on free disk space nor on when the test runs.
 */
#include "monitor/video_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// 64 bits wide, so that 4096 * MB gives 4 294 967 296; in 32 bits the product would wrap to 0.
constexpr uint64_t MB = 1048576;

// Owns a new folder under /tmp and removes it with its contents when the scope ends. The removal
// deletes symbolic links without following them, and takes an error_code because an exception
// leaving a destructor would end the program.
class TTempFolder {
 public:
  TTempFolder() {
    char pattern[] = "/tmp/pvs_archive_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TTempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Ends in a slash, so callers append a file name directly.
  std::string Path() const { return path_ + "/"; }

 private:
  std::string path_;
};

// A sparse file of that size, modified `age` seconds before a fixed moment.
void MakeFile(const std::string& path, uint64_t size, int age = 0) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Sets the length without writing data, so even the 5120 MB case takes next to no disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = 1700000000 - age;
  times[0].tv_usec = times[1].tv_usec = 0;
  // Has to come last, since changing the length sets the modification time anew. A larger age
  // gives an earlier time: age 20 is older than age 10.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

struct TFile {
  std::string Name;
  uint64_t Size;
  int Age = 0;  // seconds; only decides among names that carry no start time
};

struct TPurgeCase {
  const char* What;
  std::vector<TFile> Files;
  // In units of 1 048 576 bytes. A total equal to the limit is still within it.
  uint32_t LimitMB;
  std::string Busy;  // name of the file being written, "" none
  std::vector<std::string> Deleted;  // in order of deletion
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TPurgeCase. Failure messages then show the case's description in place of a dump of its bytes.
void PrintTo(const TPurgeCase& c, std::ostream* os) { *os << c.What; }

class PurgeTest : public ::testing::TestWithParam<TPurgeCase> {};

TEST_P(PurgeTest, DeletesOldestFirstUntilWithinLimit) {
  const TPurgeCase& c = GetParam();
  TTempFolder tmp;
  for (const TFile& f : c.Files) MakeFile(tmp.Path() + f.Name, f.Size, f.Age);

  TVideoFolderManager manager(tmp.Path(), "*.mp4", c.LimitMB);
  // Set before the purge, which has to know the file being written in order to pass over it.
  if (!c.Busy.empty()) manager.SetBusyFile(tmp.Path() + c.Busy);
  manager.Scan();
  // The order the manager would delete in, restricted to what was expected to go.
  std::vector<std::string> order;
  // Taken before Purge, while the files to be deleted are still in the list.
  for (const TFileInfoItem* item : manager) order.push_back(fs::path(item->FileName).filename());

  const int32_t deleted = manager.Purge();

  // Expected remains are the files made minus the ones listed as deleted. Comparing whole sets
  // catches a file deleted by mistake as well as one wrongly kept.
  std::set<std::string> expectLeft;
  for (const TFile& f : c.Files) expectLeft.insert(f.Name);
  for (const std::string& d : c.Deleted) expectLeft.erase(d);
  EXPECT_EQ(FilesIn(tmp.Path()), expectLeft);
  EXPECT_EQ(deleted, static_cast<int32_t>(c.Deleted.size()));
  // Deleted files are the oldest ones, in the expected order.
  std::vector<std::string> firstOnes;
  // Picks the expected names in the manager's own order, so the result equals c.Deleted only if
  // the manager ranks them the same way. Files that stay, such as a busy one older than the rest,
  // are passed over and do not disturb the comparison.
  for (const std::string& name : order) {
    if (std::find(c.Deleted.begin(), c.Deleted.end(), name) != c.Deleted.end()) {
      firstOnes.push_back(name);
    }
  }
  EXPECT_EQ(firstOnes, c.Deleted);
}

// The busy file counts towards the total: 2 + 1 + 1 MB against 3 MB loses the 1 MB file next in
// age and stops at 3. Keeping it wins over the limit: with a continuation present, 3 MB against 1
// ends at 2, as both files left belong to the running recording. The hidden file has no time in
// its name and a modification time before 2024, so it goes ahead of the dated one. Tests are named
// by index because GoogleTest allows no spaces or punctuation in names.
INSTANTIATE_TEST_SUITE_P(
    Archive, PurgeTest,
    ::testing::Values(
        TPurgeCase{"exactly at the limit keeps everything",
                   {{"(000)_01-01-2024-10-00-00.mp4", MB / 2}, {"(000)_02-01-2024-10-00-00.mp4", MB / 2}},
                   1, "", {}},
        TPurgeCase{"one byte over deletes the oldest",
                   {{"(000)_01-01-2024-10-00-00.mp4", MB / 2},
                    {"(000)_02-01-2024-10-00-00.mp4", MB / 2 + 1}},
                   1, "", {"(000)_01-01-2024-10-00-00.mp4"}},
        TPurgeCase{"a month's turn: January before February, not by text",
                   {{"(000)_05-02-2024-10-00-00.mp4", MB}, {"(000)_20-01-2024-10-00-00.mp4", MB}},
                   1, "", {"(000)_20-01-2024-10-00-00.mp4"}},
        TPurgeCase{"a year's turn and a later hour on an earlier day",
                   {{"(000)_01-01-2025-00-00-01.mp4", MB},
                    {"(000)_31-12-2024-23-59-59.mp4", MB},
                    {"(000)_31-12-2024-08-00-00.mp4", MB}},
                   1, "", {"(000)_31-12-2024-08-00-00.mp4", "(000)_31-12-2024-23-59-59.mp4"}},
        TPurgeCase{"parts of an old recording go before a newer first part",
                   {{"(000)_02-01-2024-10-00-00.mp4", MB},
                    {"(001)_01-01-2024-10-00-00.mp4", MB},
                    {"(000)_01-01-2024-10-00-00.mp4", MB},
                    {"(012)_01-01-2024-10-00-00.mp4", MB}},
                   1, "",
                   {"(000)_01-01-2024-10-00-00.mp4", "(001)_01-01-2024-10-00-00.mp4",
                    "(012)_01-01-2024-10-00-00.mp4"}},
        TPurgeCase{"part 1000 sorts after part 999 of the same recording",
                   {{"(1000)_01-01-2024-10-00-00.mp4", MB}, {"(999)_01-01-2024-10-00-00.mp4", MB}},
                   1, "", {"(999)_01-01-2024-10-00-00.mp4"}},
        TPurgeCase{"far over: deletes until at or under the limit",
                   {{"(000)_01-01-2024-10-00-00.mp4", MB},
                    {"(000)_01-01-2024-11-00-00.mp4", MB},
                    {"(000)_01-01-2024-12-00-00.mp4", MB},
                    {"(000)_01-01-2024-13-00-00.mp4", MB}},
                   2, "", {"(000)_01-01-2024-10-00-00.mp4", "(000)_01-01-2024-11-00-00.mp4"}},
        TPurgeCase{"files not matching the mask are neither counted nor deleted",
                   {{"(000)_01-01-2024-10-00-00.mp4", MB}, {"notes.txt", 10 * MB},
                    {"(000)_01-01-2024-09-00-00.mp4.part", 10 * MB}},
                   1, "", {}},
        TPurgeCase{"the mask ignores letter case and hidden files count",
                   {{"(000)_01-01-2024-10-00-00.MP4", MB}, {".hidden.mp4", MB, 100}},
                   1, "", {".hidden.mp4"}},
        TPurgeCase{"names without a time go by modification time",
                   {{"clip-new.mp4", MB, 10}, {"clip-old.mp4", MB, 20}, {"clip-mid.mp4", MB, 15}},
                   1, "", {"clip-old.mp4", "clip-mid.mp4"}},
        TPurgeCase{"the file being written is kept even when oldest",
                   {{"(000)_01-01-2024-10-00-00.mp4", 2 * MB},
                    {"(000)_02-01-2024-10-00-00.mp4", MB},
                    {"(000)_03-01-2024-10-00-00.mp4", MB}},
                   3, "(000)_01-01-2024-10-00-00.mp4", {"(000)_02-01-2024-10-00-00.mp4"}},
        TPurgeCase{"continuations of the file being written are kept",
                   {{"(000)_01-01-2024-10-00-00.mp4", MB},
                    {"(000)_01-01-2024-10-00-00_001.mp4", MB},
                    {"(000)_02-01-2024-10-00-00.mp4", MB}},
                   1, "(000)_01-01-2024-10-00-00.mp4", {"(000)_02-01-2024-10-00-00.mp4"}},
        TPurgeCase{"limit 0 empties all but the busy file",
                   {{"(000)_01-01-2024-10-00-00.mp4", 1}, {"(000)_02-01-2024-10-00-00.mp4", 1}},
                   0, "(000)_02-01-2024-10-00-00.mp4", {"(000)_01-01-2024-10-00-00.mp4"}},
        TPurgeCase{"4096 MB holds exactly 4 294 967 296 bytes",
                   {{"(000)_01-01-2024-10-00-00.mp4", 4096 * MB - 1},
                    {"(000)_02-01-2024-10-00-00.mp4", 1}},
                   4096, "", {}},
        TPurgeCase{"5120 MB: one byte more than 5 368 709 120 deletes",
                   {{"(000)_01-01-2024-10-00-00.mp4", 1},
                    {"(000)_02-01-2024-10-00-00.mp4", 5120 * MB}},
                   5120, "", {"(000)_01-01-2024-10-00-00.mp4"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ArchiveTest, MissingFolderListsNothingAndPurgesNothing) {
  // With a limit of 0 any file found would be deleted, so the zeros below mean that nothing was
  // listed and the missing folder raised no error.
  TVideoFolderManager manager("/tmp/pvs_no_such_folder_for_archive/", "*.mp4", 0);
  manager.Scan();
  EXPECT_EQ(manager.Count(), 0);
  EXPECT_EQ(manager.TotalSize(), 0u);
  EXPECT_EQ(manager.Purge(), 0);
}

TEST(ArchiveTest, SubfoldersAreNotArchiveFiles) {
  TTempFolder tmp;
  // The folder's name fits the mask and carries the older date, so it would go first if folders
  // were taken for recordings.
  ASSERT_TRUE(fs::create_directory(tmp.Path() + "(000)_01-01-2024-10-00-00.mp4"));
  MakeFile(tmp.Path() + "(000)_02-01-2024-10-00-00.mp4", 10);
  TVideoFolderManager manager(tmp.Path(), "*.mp4", 0);
  // Purge finds the file with no call to Scan before it.
  EXPECT_EQ(manager.Purge(), 1);
  EXPECT_TRUE(fs::is_directory(tmp.Path() + "(000)_01-01-2024-10-00-00.mp4"));
}

// Whatever the camera folder's path holds ("..", links), a purge deletes only inside the
// archive base folder; a recording planted anywhere else stays.
TEST(ArchiveTest, PurgeNeverDeletesOutsideTheBaseFolder) {
  const std::string recording = "(000)_01-01-2024-10-00-00.mp4";
  // Real folders that hold a recording; the rest of the layout links to them.
  const std::vector<std::string> holders = {"app/VideoData/Cam/", "app/", "outside/",
                                            "app/VideoDataX/"};
  // Comparing paths as text would not do here. "app/VideoData/../" begins with the root yet leads
  // to app/, and "app/VideoDataX/" begins with the root's name without its slash. In the other
  // direction, DataLink/Cam/ shares no text with app/VideoData/Cam/ but is the same folder.
  struct {
    const char* What;
    std::string Folder, Root;
    std::string EmptiedHolder;  // "" = nothing may go
  } cases[] = {
      {"the camera's folder", "app/VideoData/Cam/", "app/VideoData/", "app/VideoData/Cam/"},
      {"a link inside the base", "app/VideoData/Alias/", "app/VideoData/", "app/VideoData/Cam/"},
      {"the base itself a link", "DataLink/Cam/", "DataLink/", "app/VideoData/Cam/"},
      {"'..': beside the settings file", "app/VideoData/../", "app/VideoData/", ""},
      {"'../..': further out", "app/VideoData/../../outside/", "app/VideoData/", ""},
      {"a link out of the base", "app/VideoData/Escape/", "app/VideoData/", ""},
      {"a sibling named like the base", "app/VideoDataX/", "app/VideoData/", ""},
      {"a base that does not exist", "app/VideoData/Cam/", "app/NoSuchFolder/", ""},
  };
  for (const auto& c : cases) {
    // The layout is built anew for each case, so a recording deleted in one is back for the next.
    TTempFolder tmp;
    const std::string t = tmp.Path();
    for (const std::string& h : holders) {
      fs::create_directories(t + h);
      MakeFile(t + h + recording, 1);
    }
    MakeFile(t + "outside/target.mp4", 1);
    fs::create_directory_symlink(t + "app/VideoData/Cam", t + "app/VideoData/Alias");
    fs::create_directory_symlink(t + "outside", t + "app/VideoData/Escape");
    fs::create_directory_symlink(t + "app/VideoData", t + "DataLink");
    // A recording that is a link out of the camera's folder: not a file of the folder.
    fs::create_symlink(t + "outside/target.mp4", t + "app/VideoData/Cam/link.mp4");

    TVideoFolderManager manager(t + c.Folder, "*.mp4", 0, t + c.Root);
    // One and not two where deletion is allowed: link.mp4 also fits the mask but must not count.
    EXPECT_EQ(manager.Purge(), c.EmptiedHolder.empty() ? 0 : 1) << c.What;
    for (const std::string& h : holders)
      EXPECT_EQ(fs::exists(t + h + recording), h != c.EmptiedHolder) << c.What << ": " << h;
    EXPECT_TRUE(fs::exists(t + "outside/target.mp4")) << c.What;
  }
}

TEST(ArchiveTest, FileNamesAndPartPrefixes) {
  // The 999 milliseconds show that the time is cut to whole seconds and not rounded up to
  // 09-05-08.
  const TDateTime t = FromLocalTime(2024, 3, 3, 9, 5, 7, 999);
  EXPECT_EQ(NewArchiveFileName(t), "03-03-2024-09-05-07.mp4");
  EXPECT_EQ(NewArchiveFileName(FromLocalTime(2031, 12, 31, 23, 59, 59)), "31-12-2031-23-59-59.mp4");
  // The part prefix stands between the folder and the name, so all parts of a recording share the
  // same start time text.
  EXPECT_EQ("/a/Cam/" + ArchivePartPrefix(12) + NewArchiveFileName(t),
            "/a/Cam/(012)_03-03-2024-09-05-07.mp4");
  // Three digits are a minimum, not a limit. From part 1000 on the prefix grows, and since
  // "(1000)" sorts before "(999)" as text, the purge has to compare part numbers as numbers.
  const std::vector<std::pair<int32_t, std::string>> prefixes = {
      {0, "(000)_"},   {9, "(009)_"},   {10, "(010)_"},   {99, "(099)_"},
      {100, "(100)_"}, {999, "(999)_"}, {1000, "(1000)_"}, {12345, "(12345)_"}};
  for (const auto& [part, prefix] : prefixes) EXPECT_EQ(ArchivePartPrefix(part), prefix) << part;
}

// A star may stand for nothing, so ".mp4" and even an empty name can match, while a question mark
// needs exactly one character. The whole name has to be covered: "abc" fails "a*c*d" because
// nothing is left for the d. A star inside the name is an ordinary character.
TEST(ArchiveTest, MasksMatchLikeTheFileListing) {
  struct {
    const char* Name;
    const char* Mask;
    bool Match;
  } cases[] = {
      {"a.mp4", "*.mp4", true},      {"A.MP4", "*.mp4", true},     {".mp4", "*.mp4", true},
      {"a.mp4x", "*.mp4", false},    {"a.mp", "*.mp4", false},     {"a.mp4.tmp", "*.mp4", false},
      {"ab.txt", "a?.txt", true},    {"a.txt", "a?.txt", false},   {"x", "*", true},
      {"(1)_a*b.mp4", "*a*b*", true}, {"", "*", true},             {"abc", "a*c*d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesFileMask(c.Name, c.Mask), c.Match) << c.Name << " " << c.Mask;
  }
}

TEST(ArchiveTest, CreateFolderPathBuildsMissingParents) {
  TTempFolder tmp;
  const std::string base = tmp.Path();
  ASSERT_TRUE(fs::create_directory(base + "A"));
  // A regular file in the place of a parent: no folder can be made below it, so that case must
  // return false.
  MakeFile(base + "file", 1);
  struct {
    std::string Path;
    bool Result;
    std::string MustExist;
  } cases[] = {
      {"/", true, "/"},
      {base + "A/B/C", true, base + "A/B/C"},
      {base + "A/B/C/", true, base + "A/B/C"},
      {base + "D//E", true, base + "D/E"},
      {base + "Hall/East/", true, base + "Hall/East"},
      {base + "file/sub", false, ""},
      {"", false, ""},
  };
  // The cases share one folder and build on each other. "A/B/C/" comes after "A/B/C" was made,
  // which shows that a folder already there counts as success.
  for (const auto& c : cases) {
    EXPECT_EQ(CreateFolderPath(c.Path), c.Result) << c.Path;
    if (!c.MustExist.empty()) {
      EXPECT_TRUE(fs::is_directory(c.MustExist)) << c.MustExist;
    }
  }
}

TEST(ArchiveTest, BaseFolderFromSettingOrBesideTheProgram) {
  TTempFolder tmp;
  const std::string base = tmp.Path();
  // The setting wins over the program's folder, is trimmed of blanks and keeps its single closing
  // slash. "/unused" would show up in the result if the second argument were taken.
  EXPECT_EQ(MakeArchiveBaseFolder("  " + base + "Video/  ", "/unused"), base + "Video/");
  EXPECT_TRUE(fs::is_directory(base + "Video"));
  // A missing closing slash is added, since callers append the camera's folder to the result.
  EXPECT_EQ(MakeArchiveBaseFolder(base + "Deep/er", "/unused"), base + "Deep/er/");
  EXPECT_TRUE(fs::is_directory(base + "Deep/er"));
  // A setting of blanks alone counts as none, and VideoData below the program's folder is used,
  // whether or not that folder is given with a slash.
  EXPECT_EQ(MakeArchiveBaseFolder(" \t", base + "app"), base + "app/VideoData/");
  EXPECT_TRUE(fs::is_directory(base + "app/VideoData"));
  EXPECT_EQ(MakeArchiveBaseFolder("", base + "app/"), base + "app/VideoData/");
  EXPECT_EQ(MakeArchiveBaseFolder("/", "/unused"), "/");
}

}  // namespace
