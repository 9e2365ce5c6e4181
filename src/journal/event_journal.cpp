/*
 * Stores events in SQLite through a queue and one writer thread. Add and RemoveOlderThan append
 * items under mu_; Run takes them out in order, up to kBatch at a time, and WriteBatch puts each
 * batch into one transaction with mu_ released. The writer owns db_ until it is joined, and
 * EnsureOpen opens it when a batch finds it closed, while Query reads through a connection of its
 * own. queued_ and handled_ count items in and out, which is what Flush waits on.
 */
#include "journal/event_journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

namespace pvs::journal {
namespace {

constexpr std::array<const char*, 15> kKindNames = {
    "server-started",   "server-stopped",    "alarm-began",   "alarm-ended",      "file-begun",
    "file-ended",       "link-lost",         "link-restored", "stream-lost",      "stream-restored",
    "recording-failed", "recording-resumed", "runtime-lost",  "runtime-restored", "purge"};

// Names are looked up by enum value, so a kind added before Purge without its name stops the build
// here; their order must still be kept by hand.
static_assert(kKindNames.size() == static_cast<size_t>(TEventKind::Purge) + 1);

constexpr size_t kBatch = 512;
// A writer that cannot keep up with a stalled disk gives up on rows only at shutdown.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

int64_t SystemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Owns one statement.
struct TStmt {
  sqlite3_stmt* s = nullptr;
  TStmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
  }
  ~TStmt() { sqlite3_finalize(s); }
  TStmt(const TStmt&) = delete;
  TStmt& operator=(const TStmt&) = delete;
  // SQLITE_TRANSIENT has SQLite copy the bytes at once, so v need not outlive the call. An empty
  // string is stored as '' and not NULL, which the NOT NULL columns and Query's '' camera filter
  // rely on.
  void Text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  std::string Column(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
};

// Runs at every opening, hence IF NOT EXISTS. AUTOINCREMENT never reuses the id of a deleted row,
// so ids keep growing across purges and stay usable for paging.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time_ms INTEGER NOT NULL,"
    " camera TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " detail TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_camera_time ON events(camera, time_ms);"
    "CREATE INDEX IF NOT EXISTS events_time ON events(time_ms);";

}  // namespace

struct TEventJournal::TDb {
  sqlite3* db = nullptr;
  ~TDb() { sqlite3_close(db); }
};

const char* KindName(TEventKind kind) { return kKindNames.at(static_cast<size_t>(kind)); }

bool KindFromName(const std::string& name, TEventKind& kind) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (name == kKindNames[i]) {
      kind = static_cast<TEventKind>(i);
      return true;
    }
  }
  return false;
}

// writer_ is the last member, so everything Run touches is initialised before the thread starts.
// The writer opens the file with its first batch, so the constructor does not wait for the disk.
TEventJournal::TEventJournal(std::string path, TReport report, TClock clock, size_t queueLimit)
    : path_(std::move(path)), report_(std::move(report)),
      clock_(clock ? std::move(clock) : TClock(SystemMs)), queueLimit_(queueLimit),
      writer_([this] { Run(); }) {}

TEventJournal::~TEventJournal() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under mu_, so the writer cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
  delete db_;
}

void TEventJournal::Add(TEventKind kind, std::string camera, std::string detail) {
  TItem item;
  item.Row.TimeMs = clock_();
  item.Row.Camera = std::move(camera);
  item.Row.Kind = KindName(kind);
  item.Row.Detail = std::move(detail);
  std::string stalled, full;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    // A writer stuck inside its write cannot report it, so the next Add notices the stall;
    // stallReported_ keeps later calls quiet until a batch succeeds.
    if (writingSince_ != std::chrono::steady_clock::time_point{} && !stallReported_ &&
        std::chrono::steady_clock::now() - writingSince_ >= kStalledAfter) {
      stallReported_ = true;
      stalled = "Журнал событий " + path_ + ": диск не отвечает больше " +
                std::to_string(kStalledAfter.count()) + " с; строки журнала ждут записи (сверх " +
                std::to_string(queueLimit_) + " теряются), записи видео не затронуты.";
    }
    if (queue_.size() >= queueLimit_) {
      ++lost_;
      if (!queueFullReported_) {
        queueFullReported_ = true;
        full = "Журнал событий не успевает записывать: строки журнала теряются.";
      }
    } else {
      queue_.push_back(std::move(item));
      ++queued_;
    }
  }
  // Reported after mu_ is released, so a slow callback does not hold up the writer and may itself
  // call Add.
  for (const std::string* line : {&stalled, &full})
    if (!line->empty() && report_) report_(*line);
  cv_.notify_one();
}

void TEventJournal::RemoveOlderThan(std::string camera, int64_t timeMs) {
  TItem item;
  item.Remove = true;
  item.Row.Camera = std::move(camera);
  item.Row.TimeMs = timeMs;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    queue_.push_back(std::move(item));
    ++queued_;
  }
  cv_.notify_one();
}

void TEventJournal::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t target = queued_;
  // Items of failed batches count as handled too, so a failing write still ends the wait. With 700
  // items waiting, handled_ grows by 512 and then by 188, and the second step releases the caller;
  // items added meanwhile do not prolong it.
  idle_.wait(lk, [&] { return handled_ >= target || stop_; });
}

uint64_t TEventJournal::Lost() const {
  std::lock_guard<std::mutex> g(mu_);
  return lost_;
}

void TEventJournal::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  std::chrono::steady_clock::time_point deadline{};
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (stop_ && deadline == std::chrono::steady_clock::time_point{})
      deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    // Without stop_ the wait ends only with items queued, so an empty queue here means shutdown.
    // The grace is tested between batches: a write under way is not cut short.
    if (queue_.empty() || (stop_ && std::chrono::steady_clock::now() > deadline)) break;
    std::vector<TItem> batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writingSince_ = std::chrono::steady_clock::now();
    lk.unlock();
    const bool written = WriteBatch(batch);
    lk.lock();
    writingSince_ = {};
    bool resumed = false;
    if (!written) {
      // A failed batch is not queued again, so all its items count as lost.
      lost_ += batch.size();
    } else {
      queueFullReported_ = false;
      resumed = recovered_ || stallReported_;
      recovered_ = false;
      stallReported_ = false;
    }
    if (resumed && report_) {
      // Said before the batch counts as handled, so a Flush that returns has seen it.
      lk.unlock();
      report_("Журнал событий " + path_ + " снова записывается.");
      lk.lock();
    }
    handled_ += batch.size();
    idle_.notify_all();
  }
  // Whatever the grace period left unwritten is lost, yet counts as handled so that the totals
  // still match.
  lost_ += queue_.size();
  handled_ += queue_.size();
  queue_.clear();
  idle_.notify_all();
}

void TEventJournal::Failed(const std::string& what) {
  // Stays silent until WriteBatch commits a batch and clears failing_, so a long outage gives one
  // line.
  if (failing_) return;
  failing_ = true;
  if (report_)
    report_("Журнал событий " + path_ + ": " + what +
            "; строки журнала теряются, записи видео не затронуты.");
}

bool TEventJournal::EnsureOpen() {
  if (db_) return true;
  auto db = std::make_unique<TDb>();
  int rc =
      sqlite3_open_v2(path_.c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db->db, 1000);
    // WAL lets Query read while the writer commits. With synchronous=NORMAL a power cut may cost
    // the last commits but does not corrupt the file.
    rc = sqlite3_exec(db->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                      nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db->db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Failed(std::string("не открывается (") +
           (db->db ? sqlite3_errmsg(db->db) : sqlite3_errstr(rc)) + ")");
    return false;
  }
  db_ = db.release();
  return true;
}

bool TEventJournal::WriteBatch(const std::vector<TItem>& batch) {
  if (!EnsureOpen()) return false;
  sqlite3* db = db_->db;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  {
    // The inner scope finalises both statements before the connection can be deleted below:
    // sqlite3_close refuses a connection that still has statements.
    TStmt insert(db, "INSERT INTO events(time_ms, camera, kind, detail) VALUES(?,?,?,?)");
    TStmt remove(db, "DELETE FROM events WHERE camera = ? AND time_ms < ?");
    ok = ok && insert.s && remove.s;
    for (const TItem& item : batch) {
      if (!ok) break;
      TStmt& st = item.Remove ? remove : insert;
      // A statement that has been stepped must be reset before new values can be bound.
      sqlite3_reset(st.s);
      if (item.Remove) {
        st.Text(1, item.Row.Camera);
        sqlite3_bind_int64(st.s, 2, item.Row.TimeMs);
      } else {
        sqlite3_bind_int64(st.s, 1, item.Row.TimeMs);
        st.Text(2, item.Row.Camera);
        st.Text(3, item.Row.Kind);
        st.Text(4, item.Row.Detail);
      }
      ok = sqlite3_step(st.s) == SQLITE_DONE;
    }
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) {
    // Copied before ROLLBACK, which replaces the connection's error text.
    const std::string why = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    // A broken file is opened anew with the next rows.
    delete db_;
    db_ = nullptr;
    Failed("не записывается (" + why + ")");
    return false;
  }
  if (failing_) {
    failing_ = false;
    recovered_ = true;
  }
  return true;
}

std::vector<TEventRow> TEventJournal::Query(const TEventQuery& query) const {
  std::vector<TEventRow> rows;
  sqlite3* raw = nullptr;
  // Read-only access never creates the file, so a path the writer has not yet opened gives an
  // empty result. mu_ is not taken, so a long query does not hold up Add.
  if (sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return rows;
  }
  // Declared before the statements and so destroyed after them on each return below; closing also
  // rolls back a transaction that an early return leaves open.
  TDb db;
  db.db = raw;
  sqlite3_busy_timeout(raw, 1000);
  // Only the filters asked for stand in the text, so SQLite can take the camera's index.
  std::string where = " WHERE time_ms >= ?3 AND time_ms < ?4 AND id < ?5";
  if (!query.Camera.empty())
    where += query.WithServer ? " AND camera IN (?1, '')" : " AND camera = ?1";
  if (!query.Kind.empty()) where += " AND kind = ?2";
  // The newest rows are found by their ids alone, which the camera's index holds, and only
  // then are the rows read: ordering whole rows (a day of them on a timeline) would cost
  // SQLite a sorter several times the reading. The rows past the limit's id are exactly
  // those, read in one snapshot of the file.
  auto bind = [&query](TStmt& st) {
    // Bound even where the text leaves out ?1 or ?2: the numbering goes up to ?6, so both indexes
    // stay valid.
    st.Text(1, query.Camera);
    st.Text(2, query.Kind);
    sqlite3_bind_int64(st.s, 3, query.FromMs);
    sqlite3_bind_int64(st.s, 4, query.ToMs);
    sqlite3_bind_int64(st.s, 5, query.BeforeId);
  };
  if (query.Limit <= 0) return rows;
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  int64_t fromId = 0;
  {
    TStmt ids(raw,
              ("SELECT id FROM events" + where + " ORDER BY id DESC LIMIT 1 OFFSET ?6").c_str());
    if (!ids.s) return rows;
    bind(ids);
    // With Limit 100 the offset is 99, so the row found is the hundredth newest match. Fewer
    // matches give no row, fromId stays 0 and the second query returns them all, as ids start at
    // 1.
    sqlite3_bind_int(ids.s, 6, query.Limit - 1);
    if (sqlite3_step(ids.s) == SQLITE_ROW) fromId = sqlite3_column_int64(ids.s, 0);
  }
  TStmt st(
      raw,
      ("SELECT id, time_ms, camera, kind, detail FROM events" + where + " AND id >= ?6").c_str());
  if (!st.s) return rows;
  bind(st);
  sqlite3_bind_int64(st.s, 6, fromId);
  // The cap keeps a huge Limit from reserving memory for rows that may not exist; the vector still
  // grows beyond it.
  rows.reserve(static_cast<size_t>(std::min(query.Limit, 4096)));
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    TEventRow r;
    r.Id = sqlite3_column_int64(st.s, 0);
    r.TimeMs = sqlite3_column_int64(st.s, 1);
    r.Camera = st.Column(2);
    r.Kind = st.Column(3);
    r.Detail = st.Column(4);
    rows.push_back(std::move(r));
  }
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  // Rows come in the index's order (a camera's by time): put them newest first.
  std::sort(rows.begin(), rows.end(),
            [](const TEventRow& a, const TEventRow& b) { return a.Id > b.Id; });
  return rows;
}

}  // namespace pvs::journal
