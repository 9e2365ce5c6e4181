#pragma once
// The event journal: one row per thing an operator may later ask about (a server start,
// an alarm and the tag values behind it, a recording file, a lost link or stream), kept in
// an SQLite file in WAL mode.
//
// Add never waits for the disk: rows go into a bounded queue that one writer thread puts
// into the file in batches, and the writer holds no lock while it writes. A full queue, a
// full or broken disk, or a damaged file loses rows, never anything else; a disk that stops
// answering (frozen, hung) keeps rows waiting in the queue. Each such episode is reported
// once through the report callback, and once more when rows are written again.
//
// Threads: Add, Query and RemoveOlderThan from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pvs::journal {

// What a row says happened. The names are what the journal stores and the API shows.
enum class TEventKind {
  ServerStarted,
  ServerStopped,
  AlarmBegan,
  AlarmEnded,
  FileBegun,
  FileEnded,
  LinkLost,
  LinkRestored,
  StreamLost,
  StreamRestored,
  RecordingFailed,
  RecordingResumed,
  RuntimeLost,
  RuntimeRestored,
  Purge,
};
const char* KindName(TEventKind kind);
// false: no kind has that name.
bool KindFromName(const std::string& name, TEventKind& kind);

struct TEventRow {
  int64_t Id = 0;      // grows with every row written; the key of paging
  int64_t TimeMs = 0;  // UTC, milliseconds since 1970
  std::string Camera;  // "" for the server itself
  std::string Kind;
  std::string Detail;
};

struct TEventQuery {
  std::string Camera;                                      // "" = every camera
  bool WithServer = false;  // with Camera: the server's own rows (camera "") as well
  std::string Kind;                                        // "" = every kind
  int64_t FromMs = std::numeric_limits<int64_t>::min();    // inclusive
  int64_t ToMs = std::numeric_limits<int64_t>::max();      // exclusive
  int64_t BeforeId = std::numeric_limits<int64_t>::max();  // rows written before this one
  int Limit = 100;
};

class TEventJournal {
 public:
  using TClock = std::function<int64_t()>;                  // UTC milliseconds
  using TReport = std::function<void(const std::string&)>;  // a status line

  static constexpr size_t kDefaultQueueLimit = 10000;
  // A write that has not returned after this long is a stalled disk, said once.
  static constexpr std::chrono::seconds kStalledAfter{10};

  // Opens (or creates) the file and starts the writer. A file that cannot be opened is
  // reported, and opening is tried again with the next rows.
  TEventJournal(std::string path, TReport report, TClock clock = {},
                size_t queueLimit = kDefaultQueueLimit);
  // Writes what is queued (the writer is given a moment; rows it cannot write are lost).
  ~TEventJournal();
  TEventJournal(const TEventJournal&) = delete;
  TEventJournal& operator=(const TEventJournal&) = delete;

  void Add(TEventKind kind, std::string camera, std::string detail);
  // Rows newest first (in the order they were added). Waits for nothing queued: a row added a
  // moment ago may be missing.
  std::vector<TEventRow> Query(const TEventQuery& query) const;
  // Removes the camera's rows older than timeMs (queued like a row).
  void RemoveOlderThan(std::string camera, int64_t timeMs);
  // Waits until everything queued before the call was handled (tests, shutdown).
  void Flush();
  // Rows lost to a full queue or a failed write, since the start.
  uint64_t Lost() const;
  const std::string& Path() const { return path_; }

 private:
  struct TItem {
    bool Remove = false;
    TEventRow Row;
  };
  struct TDb;
  void Run();
  bool EnsureOpen();
  bool WriteBatch(const std::vector<TItem>& batch);
  void Failed(const std::string& what);

  const std::string path_;
  const TReport report_;
  const TClock clock_;
  const size_t queueLimit_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<TItem> queue_;
  uint64_t queued_ = 0;   // items ever queued
  uint64_t handled_ = 0;  // items the writer finished with
  uint64_t lost_ = 0;
  bool queueFullReported_ = false;
  bool stop_ = false;
  // The writer's batch under way began then (steady clock); default: none under way.
  std::chrono::steady_clock::time_point writingSince_{};
  bool stallReported_ = false;

  // Writer thread only.
  TDb* db_ = nullptr;
  bool failing_ = false;    // the last attempt failed (reported once)
  bool recovered_ = false;  // the last attempt wrote after a failure
  std::thread writer_;
};

}  // namespace pvs::journal
