#pragma once
// Tells systemd how the service is doing (sd_notify): READY=1 once start-up has finished,
// STATUS= with the camera counts, WATCHDOG=1 keep-alives while the workers make progress,
// STOPPING=1 when the shutdown begins. Started only when NOTIFY_SOCKET is set; without it
// the program behaves as before.
//
// Threads: Ready and Stopping run on the host thread; the keep-alives come from a thread
// of the notifier's own (or from Tick, when a test drives it). The progress source is
// called only between Ready and Stopping, so it never sees a start-up or shutdown half
// done.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One worker the watchdog looks at: a counter that moves while it works, and whether it has
// work in hand (an idle or ended worker cannot be stuck).
struct TWorkerProgress {
  std::string Name;
  uint64_t Count = 0;
  bool Busy = false;
};

struct TServiceProgress {
  std::vector<TWorkerProgress> Workers;
  int Cameras = 0;    // enabled
  int Connected = 0;  // logged in with a live view
  int Recording = 0;
};

// Decides whether the keep-alive may go out: every busy worker's counter moved within the
// stall limit. Pure; the caller gives the time.
class TProgressWatch {
 public:
  explicit TProgressWatch(int64_t stallLimitMs) : stallLimitMs_(stallLimitMs) {}
  // The names of the workers stuck at nowMs (monotonic); empty = healthy.
  std::vector<std::string> Stuck(const std::vector<TWorkerProgress>& workers, int64_t nowMs);

 private:
  struct TSeen {
    uint64_t Count = 0;
    int64_t SinceMs = 0;
    bool Busy = false;
  };
  int64_t stallLimitMs_;
  std::map<std::string, TSeen> seen_;
};

struct TServiceNotifierOptions {
  // One notification, e.g. "READY=1" (default sd_notify to NOTIFY_SOCKET).
  std::function<void(const std::string& message)> Send;
  // Monotonic milliseconds (default steady_clock).
  std::function<int64_t()> NowMs;
  // The watchdog interval systemd expects keep-alives within; 0 = no watchdog.
  int64_t WatchdogUsec = 0;
  // A busy worker that has not moved for this long counts as stuck. Above the longest wait
  // a healthy worker can be in (a snapshot waits up to 65.5 s for its picture).
  int64_t StallLimitMs = 90000;
  // Pause between the notifier thread's looks; 0 = WatchdogUsec / 2, at most 5 s.
  int64_t TickMs = 0;
  // No thread: the test calls Tick.
  bool ManualDrive = false;
  // Told once per worker when it becomes stuck (the keep-alives stop).
  std::function<void(const std::string& worker)> OnStuck;
};

class TServiceNotifier {
 public:
  explicit TServiceNotifier(TServiceNotifierOptions options);
  ~TServiceNotifier();
  TServiceNotifier(const TServiceNotifier&) = delete;
  TServiceNotifier& operator=(const TServiceNotifier&) = delete;

  // Null when NOTIFY_SOCKET is not set; the watchdog interval comes from WATCHDOG_USEC.
  static std::unique_ptr<TServiceNotifier> FromEnvironment(
      std::function<void(const std::string& worker)> onStuck = {});

  // Start-up has finished: READY=1 with the first STATUS; `failure` (if any) is the step
  // that stopped start-up. Then the keep-alives begin.
  void Ready(std::function<TServiceProgress()> progress, const std::string& failure = {});
  // STOPPING=1; no progress is asked for after it returns.
  void Stopping();
  // One look: STATUS when the counts changed, WATCHDOG=1 when nothing is stuck.
  void Tick();

  static std::string StatusText(const TServiceProgress& p);

 private:
  void Run();

  TServiceNotifierOptions options_;
  TProgressWatch watch_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::function<TServiceProgress()> progress_;  // under lock_
  std::string lastStatus_;
  std::vector<std::string> reportedStuck_;
  bool stop_ = false;
  std::thread thread_;
};
