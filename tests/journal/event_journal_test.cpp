/*
 * Exercises the event journal against real SQLite files in a temporary directory. A test sets
 * now_, calls Add, and calls Flush before it reads anything back, because rows wait in a queue
 * until the writer puts them in the file. Summary then turns the queried rows into text that is
 * compared as a whole. Trouble is reported through a line callback, and Lines copies what it
 * collected under the lock. The cases cover filters and paging, a clock set back, retention,
 * reopening, a damaged file and a locked one.
 */
#include "journal/event_journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pvs::journal;

namespace {

// Gives each test its own directory and database path, a clock it can set and a list of the lines
// the journal reported. Journals made by Open point back into this object, so they have to be gone
// before it is.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel processes out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("pvs_journal_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "events.sqlite").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<TEventJournal> Open(size_t limit = TEventJournal::kDefaultQueueLimit) {
    return std::make_unique<TEventJournal>(
        path_,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> g(mu_);
          lines_.push_back(line);
        },
        [this] { return now_.load(); }, limit);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Ids are left out, so expected texts don't depend on them. An empty camera shows as two spaces
  // and an empty detail as a trailing space: "1000  server-started ".
  static std::vector<std::string> Summary(const std::vector<TEventRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(std::to_string(r.TimeMs) + " " + r.Camera + " " + r.Kind + " " + r.Detail);
    return out;
  }

  fs::path dir_;
  std::string path_;
  // Atomic because the journal may read the clock while the test sets it; mu_ does the same job
  // for lines_.
  std::atomic<int64_t> now_{1000};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(JournalKinds, EveryKindHasADistinctNameThatReadsBack) {
  std::vector<std::string> seen;
  // The loop takes Purge as the last enumerator; a kind placed after it would go unchecked until
  // this bound is moved.
  for (int i = 0; i <= static_cast<int>(TEventKind::Purge); ++i) {
    const std::string name = KindName(static_cast<TEventKind>(i));
    TEventKind back{};
    ASSERT_TRUE(KindFromName(name, back)) << name;
    EXPECT_EQ(static_cast<int>(back), i) << name;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
    seen.push_back(name);
  }
  TEventKind k{};
  EXPECT_FALSE(KindFromName("alarm", k));
  EXPECT_FALSE(KindFromName("", k));
}

TEST_F(Journal, RowsAreKeptAndFoundByCameraKindTimeAndPage) {
  auto journal = Open();
  const struct {
    int64_t at;
    const char* camera;
    TEventKind kind;
    const char* detail;
  } added[] = {
      {1000, "", TEventKind::ServerStarted, "версия 1"},
      {2000, "Котёл", TEventKind::AlarmBegan, "(TEMP > 50): TEMP = 80"},
      {2500, "Котёл", TEventKind::FileBegun, "(000)_18-12-2026.mp4"},
      {3000, "Cam2", TEventKind::LinkLost, "ping"},
      {4000, "Котёл", TEventKind::AlarmEnded, ""},
      {5000, "Cam2", TEventKind::LinkRestored, "it's 'quoted'; DROP TABLE events;"},
  };
  for (const auto& a : added) {
    // Set before Add: the row has to carry the time at which it was added, even if it is written
    // later.
    now_ = a.at;
    journal->Add(a.kind, a.camera, a.detail);
  }
  journal->Flush();
  EXPECT_EQ(journal->Lost(), 0u);

  struct Case {
    const char* what;
    TEventQuery query;
    std::vector<std::string> rows;
  };
  TEventQuery boiler;
  boiler.Camera = "Котёл";
  TEventQuery boilerDay = boiler;
  // WithServer adds the rows whose camera is empty to those of the chosen camera, here the 1000
  // row.
  boilerDay.WithServer = true;
  TEventQuery links;
  links.Kind = "link-lost";
  TEventQuery span;
  span.FromMs = 2500;
  span.ToMs = 5000;
  TEventQuery two;
  two.Limit = 2;
  const Case cases[] = {
      {"everything, newest first",
       {},
       {"5000 Cam2 link-restored it's 'quoted'; DROP TABLE events;", "4000 Котёл alarm-ended ",
        "3000 Cam2 link-lost ping", "2500 Котёл file-begun (000)_18-12-2026.mp4",
        "2000 Котёл alarm-began (TEMP > 50): TEMP = 80", "1000  server-started версия 1"}},
      {"one camera",
       boiler,
       {"4000 Котёл alarm-ended ", "2500 Котёл file-begun (000)_18-12-2026.mp4",
        "2000 Котёл alarm-began (TEMP > 50): TEMP = 80"}},
      {"one camera with the server's own rows",
       boilerDay,
       {"4000 Котёл alarm-ended ", "2500 Котёл file-begun (000)_18-12-2026.mp4",
        "2000 Котёл alarm-began (TEMP > 50): TEMP = 80", "1000  server-started версия 1"}},
      {"one kind", links, {"3000 Cam2 link-lost ping"}},
      {"from inclusive, to exclusive",
       span,
       {"4000 Котёл alarm-ended ", "3000 Cam2 link-lost ping",
        "2500 Котёл file-begun (000)_18-12-2026.mp4"}},
      {"first page",
       two,
       {"5000 Cam2 link-restored it's 'quoted'; DROP TABLE events;", "4000 Котёл alarm-ended "}},
  };
  for (const Case& c : cases) EXPECT_EQ(Summary(journal->Query(c.query)), c.rows) << c.what;

  // Pages follow one another without a gap or a repeat.
  std::vector<std::string> paged;
  // BeforeId excludes the row it names. Six rows at four a page give 5000 to 2500, then 2000 and
  // 1000, then an empty page that ends the loop; an inclusive bound would never reach one.
  TEventQuery page;
  page.Limit = 4;
  for (;;) {
    const auto rows = journal->Query(page);
    if (rows.empty()) break;
    for (const auto& s : Summary(rows)) paged.push_back(s);
    page.BeforeId = rows.back().Id;
  }
  EXPECT_EQ(paged, Summary(journal->Query({})));
  EXPECT_TRUE(Lines().empty());
}

// A clock set back makes the order rows were added differ from their times: newest first and
// the limit still go by the order added, with or without the camera's index.
TEST_F(Journal, TheNewestRowsAreTheLastAddedWhenTheClockWentBack) {
  auto journal = Open();
  // Camera A gets 3000, 1000, 2000 in that order, so its newest two are 2000 and 1000. Sorting by
  // time would give 3000 and 2000 instead.
  for (int64_t t : {3000, 1000, 2000, 500}) {
    now_ = t;
    journal->Add(TEventKind::AlarmBegan, t == 500 ? "B" : "A", std::to_string(t));
  }
  journal->Flush();
  TEventQuery camera;
  camera.Camera = "A";
  camera.Limit = 2;
  TEventQuery all;
  all.Limit = 3;
  EXPECT_EQ(Summary(journal->Query(camera)),
            (std::vector<std::string>{"2000 A alarm-began 2000", "1000 A alarm-began 1000"}));
  EXPECT_EQ(Summary(journal->Query(all)),
            (std::vector<std::string>{"500 B alarm-began 500", "2000 A alarm-began 2000",
                                      "1000 A alarm-began 1000"}));
}

TEST_F(Journal, RetentionRemovesOnlyThatCamerasOlderRows) {
  auto journal = Open();
  for (int64_t t : {1000, 2000, 3000}) {
    now_ = t;
    journal->Add(TEventKind::FileBegun, "A", "");
    journal->Add(TEventKind::FileBegun, "B", "");
  }
  // The bound is exclusive: A's row at 3000 stays while those at 1000 and 2000 go. The removal is
  // followed by Flush, like an Add, before its effect is read.
  journal->RemoveOlderThan("A", 3000);
  journal->Flush();
  EXPECT_EQ(Summary(journal->Query({})),
            (std::vector<std::string>{"3000 B file-begun ", "3000 A file-begun ",
                                      "2000 B file-begun ", "1000 B file-begun "}));
}

TEST_F(Journal, RowsSurviveAReopen) {
  Open()->Add(TEventKind::ServerStopped, "", "SIGTERM");  // the destructor writes the queue
  // The first journal was a temporary, destroyed at the end of its statement, so its row is in the
  // file before this one opens it. Both rows have time 1000 and are told apart by the order added.
  auto again = Open();
  again->Add(TEventKind::ServerStarted, "", "");
  again->Flush();
  EXPECT_EQ(Summary(again->Query({})),
            (std::vector<std::string>{"1000  server-started ", "1000  server-stopped SIGTERM"}));
}

// A damaged file loses rows and says so once; a good file later is written again.
TEST_F(Journal, ADamagedFileIsReportedOnceAndRowsAreLost) {
  // The stream is a temporary too, so the 8192 bytes are written and closed before the journal
  // opens the path. They lack the header SQLite expects.
  std::ofstream(path_, std::ios::binary) << std::string(8192, 'x');
  auto journal = Open();
  for (int i = 0; i < 3; ++i) {
    journal->Add(TEventKind::AlarmBegan, "A", "");
    // Flushing inside the loop makes three separate failed attempts, which shows that the single
    // line comes from suppressing repeats and not from one batch.
    journal->Flush();
  }
  EXPECT_EQ(journal->Lost(), 3u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("не открывается"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("записи видео не затронуты"), std::string::npos) << lines[0];

  // With the bad file gone the same journal object makes a new one at the next write; no reopening
  // by the caller is needed.
  fs::remove(path_);
  journal->Add(TEventKind::AlarmEnded, "A", "");
  journal->Flush();
  EXPECT_EQ(Summary(journal->Query({})), std::vector<std::string>{"1000 A alarm-ended "});
  lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("снова записывается"), std::string::npos) << lines[1];
}

// Another process holding the file locked stalls the writer; Add still returns at once,
// and beyond the queue's limit rows are lost with one line.
TEST_F(Journal, ALockedFileNeverMakesAddWait) {
  constexpr int kAdded = 1000;
  auto journal = Open(8);
  journal->Add(TEventKind::ServerStarted, "", "");
  // Gets the first row written, so the file exists and the writer is idle before the second
  // connection takes its lock.
  journal->Flush();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < kAdded; ++i) journal->Add(TEventKind::AlarmBegan, "A", std::to_string(i));
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  journal->Flush();
  // Every row is either in the file or counted lost; the writer held at most one batch
  // (512) and the queue 8 while the file was locked.
  TEventQuery alarms;
  alarms.Kind = "alarm-began";
  // Twice the number added, so the query's own limit can't hide rows and upset the sum below.
  alarms.Limit = 2 * kAdded;
  const auto written = journal->Query(alarms).size();
  EXPECT_EQ(written + journal->Lost(), static_cast<uint64_t>(kAdded));
  // At least 1000 - 512 - 8 = 480 rows must be lost. A smaller number would mean that Add had
  // waited for the lock or that the queue had outgrown its limit.
  EXPECT_GE(journal->Lost(), static_cast<uint64_t>(kAdded - 512 - 8));
  const auto lines = Lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("не успевает") != std::string::npos; }),
            1);
  // Once the lock is gone rows are written again.
  journal->Add(TEventKind::AlarmEnded, "A", "after");
  journal->Flush();
  TEventQuery last;
  last.Limit = 1;
  EXPECT_EQ(Summary(journal->Query(last)), std::vector<std::string>{"1000 A alarm-ended after"});
}

}  // namespace
