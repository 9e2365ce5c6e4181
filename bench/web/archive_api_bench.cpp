// How long do the archive API's answers take on a large site? Side by side in one run:
//
//   timeline  /api/cameras/<name>/timeline?day= for a day of RECORDINGS files (continuations
//             among them) and EVENTS journal rows of that camera: the first answer (every
//             file's length read) and the median of the following ones (lengths known).
//   events    /api/events?camera=&from=&to=&limit=1000 for one camera's day in a journal of
//             ROWS rows (50 cameras over as many days as it takes), median of the rounds.
//
//   pvs_bench_archive_api [recordings=2000] [events=10000] [rows=1000000] [rounds=20]
//
// Goals: timeline under 100 ms, events under 50 ms. Files and journals go to TMPDIR.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/http_server.h"
#include "journal/event_journal.h"
#include "support/fragmented_mp4.h"
#include "web/web_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rows straight into the journal's file in one transaction (the journal made its tables).
void FillJournal(const std::string& path,
                 const std::function<bool(int64_t i, int64_t& timeMs, std::string& camera)>& row) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events(time_ms, camera, kind, detail) VALUES(?,?,?,?)", -1,
                     &st, nullptr);
  int64_t timeMs = 0;
  std::string camera;
  const std::string detail = "(TEMP_1 > 50) AND (DOOR_1 = 0): TEMP_1 = 62, DOOR_1 = 0";
  for (int64_t i = 0; row(i, timeMs, camera); ++i) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, timeMs);
    sqlite3_bind_text(st, 2, camera.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, i % 2 ? "alarm-ended" : "alarm-began", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, detail.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::unique_ptr<pvs::journal::TEventJournal> MakeJournal(const std::string& path) {
  auto journal = std::make_unique<pvs::journal::TEventJournal>(path, [](const std::string&) {});
  journal->Add(pvs::journal::TEventKind::ServerStarted, "", "bench");
  journal->Flush();
  return journal;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread in ms: on a machine shared with others, what the answer cost
// itself, beside the wall time it took.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int recordings = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int64_t rows = argc > 3 ? std::atoll(argv[3]) : 1000000;
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 20);
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root =
      fs::path(tmp ? tmp : "/tmp") / fmt::format("pvs_bench_archive_api_{}", getpid());
  fs::create_directories(root / "Boiler");

  // 18.12.2026 00:00 MSK; recordings of 20 s spread over the day, every fifth with a
  // continuation of 10 s.
  const int64_t dayMs = 1797541200000;
  const std::string twenty = pvs::test::FragmentedMp4(20, true, 2000),
                    ten = pvs::test::FragmentedMp4(10, true, 2000);
  const int64_t step = 86400 / recordings;
  for (int i = 0; i < recordings; ++i) {
    const int64_t at = dayMs / 1000 + i * step;
    const auto t = static_cast<time_t>(at);
    tm local{};
    localtime_r(&t, &local);
    const std::string stem = fmt::format("({:03})_{:02}-{:02}-{:04}-{:02}-{:02}-{:02}", i % 1000,
                                         local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                                         local.tm_hour, local.tm_min, local.tm_sec);
    const bool continued = i % 5 == 0 && i + 1 < recordings;
    std::ofstream((root / "Boiler" / (stem + ".mp4")).string(), std::ios::binary)
        << (continued ? ten : twenty);
    if (continued)
      std::ofstream((root / "Boiler" / (stem + "_001.mp4")).string(), std::ios::binary) << ten;
  }

  const std::string dayPath = (root / "day.events.sqlite").string();
  auto dayJournal = MakeJournal(dayPath);
  FillJournal(dayPath, [&](int64_t i, int64_t& timeMs, std::string& camera) {
    timeMs = dayMs + i * (86400000 / events);
    camera = "Boiler";
    return i < events;
  });
  const std::string bigPath = (root / "big.events.sqlite").string();
  auto bigJournal = MakeJournal(bigPath);
  constexpr int kCameras = 50;
  const int64_t perCameraDay = std::max<int64_t>(1, rows / kCameras / 20);  // 20 days
  FillJournal(bigPath, [&](int64_t i, int64_t& timeMs, std::string& camera) {
    // Rows in the order they happen: every camera each moment, over 20 days up to the day.
    const int64_t moment = i / kCameras;
    timeMs = dayMs - 19 * 86400000LL + moment * (86400000 / perCameraDay);
    camera = fmt::format("Cam{:02}", i % kCameras);
    return i < rows;
  });

  TPellmarSettings settings;
  THikVisionCAMSettings cam;
  cam.name = "Boiler";
  cam.enabled = true;
  settings.AddCamera(cam);
  for (int c = 0; c < kCameras; ++c) {
    cam.name = fmt::format("Cam{:02}", c);
    settings.AddCamera(cam);
  }
  pvs::journal::TEventJournal* journal = dayJournal.get();
  TWebSources sources;
  sources.ArchiveFolder = [&](const THikVisionCAMSettings& c) {
    return (root / c.name).string() + "/";
  };
  sources.Events = [&](const pvs::journal::TEventQuery& q) { return journal->Query(q); };
  TWebService web(&settings, sources);
  double cpuMs = 0;  // of the last answer
  auto get = [&](const std::string& target, size_t& bytes) {
    THttpRequest request;
    request.Method = "GET";
    request.Target = target;
    THttpResponse response;
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    web.Handle(request, response);
    const double ms = Ms(Clock::now() - t0);
    cpuMs = ThreadCpuMs() - cpu0;
    if (response.Status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", target.c_str(), response.Status, response.Body.c_str());
      std::exit(1);
    }
    bytes = response.Body.size();
    return ms;
  };

  size_t bytes = 0;
  const std::string timeline = "/api/cameras/Boiler/timeline?day=2026-12-18";
  const double first = get(timeline, bytes);
  const double firstCpu = cpuMs;
  std::vector<double> times, cpu;
  for (int r = 0; r < rounds; ++r) {
    times.push_back(get(timeline, bytes));
    cpu.push_back(cpuMs);
  }
  const double timelineMs = Median(times);
  std::printf(
      "timeline  %d recordings (+%d continuations), %d events: first %.1f ms (CPU %.1f), "
      "then %.1f ms (CPU %.1f; medians of %d; %zu bytes)  goal < 100 ms: %s\n",
      recordings, (recordings + 4) / 5, events, first, firstCpu, timelineMs, Median(cpu), rounds,
      bytes, std::max(first, timelineMs) < 100 ? "met" : "NOT met");

  {
    pvs::journal::TEventQuery q;
    q.Camera = "Boiler";
    q.WithServer = true;
    q.FromMs = dayMs;
    q.ToMs = dayMs + 86400000;
    q.Limit = TWebService::kTimelineEvents;
    const double cpu0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    const size_t n = journal->Query(q).size();
    std::printf("          of which the journal's %zu rows: %.1f ms (CPU %.1f)\n", n,
                Ms(Clock::now() - t0), ThreadCpuMs() - cpu0);
  }
  journal = bigJournal.get();
  times.clear();
  cpu.clear();
  const std::string day =
      "/api/events?camera=Cam07&from=2026-12-18T00:00:00%2B03:00&to=2026-12-19T00:00:00%2B03:00"
      "&limit=1000";
  for (int r = 0; r <= rounds; ++r) {
    const double ms = get(day, bytes);
    if (r == 0) continue;  // the first reads the file into the page cache
    times.push_back(ms);
    cpu.push_back(cpuMs);
  }
  const double eventsMs = Median(times);
  std::printf(
      "events    one camera's day (%lld rows that day) in %lld rows: %.1f ms (CPU %.1f; "
      "medians of %d; %zu bytes)  goal < 50 ms: %s\n",
      static_cast<long long>(perCameraDay), static_cast<long long>(rows), eventsMs, Median(cpu),
      rounds, bytes, eventsMs < 50 ? "met" : "NOT met");
  dayJournal.reset();
  bigJournal.reset();
  fs::remove_all(root);
  return 0;
}
