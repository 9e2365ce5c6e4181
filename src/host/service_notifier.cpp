/*
 * Reports the service's state to systemd and withholds the watchdog keep-alive while a busy worker
 * stands still. Ready stores the progress source, sends the first messages and starts the thread,
 * whose Run loop calls Tick until Stopping clears the source and joins the thread. One mutex
 * guards the source, the last status and the stuck list. It stays held while the callbacks run, so
 * neither the progress source nor OnStuck may call Ready, Tick or Stopping.
 */
#include "host/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

std::vector<std::string> TProgressWatch::Stuck(const std::vector<TWorkerProgress>& workers,
                                               int64_t nowMs) {
  std::vector<std::string> stuck;
  std::map<std::string, TSeen> seen;
  for (const TWorkerProgress& w : workers) {
    auto it = seen_.find(w.Name);
    TSeen s{w.Count, nowMs, w.Busy};
    // Time without progress counts only while the worker has work in hand.
    if (it != seen_.end() && w.Busy && it->second.Busy && it->second.Count == w.Count)
      s = it->second;
    // Reaching the limit exactly still passes: with 90000, a worker unmoved since 1000 is fine at
    // 91000 and stuck at 91001.
    if (nowMs - s.SinceMs > stallLimitMs_) stuck.push_back(w.Name);
    seen[w.Name] = s;
  }
  // Replacing the map drops workers absent from this call, so one that returns later starts with a
  // fresh time.
  seen_ = std::move(seen);
  return stuck;
}

TServiceNotifier::TServiceNotifier(TServiceNotifierOptions options)
    : options_(std::move(options)), watch_(options_.StallLimitMs) {
  if (!options_.Send) {
    options_.Send = [](const std::string& m) { sd_notify(0, m.c_str()); };
  }
  if (!options_.NowMs) {
    options_.NowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (options_.TickMs <= 0) {
    options_.TickMs = 5000;
    // Dividing microseconds by 2000 gives half the interval in milliseconds: 4000000 becomes 2000,
    // while 30000000 becomes 15000 and is cut to 5000.
    if (options_.WatchdogUsec > 0)
      options_.TickMs = std::clamp<int64_t>(options_.WatchdogUsec / 2000, 1, 5000);
  }
}

TServiceNotifier::~TServiceNotifier() { Stopping(); }

std::unique_ptr<TServiceNotifier> TServiceNotifier::FromEnvironment(
    std::function<void(const std::string& worker)> onStuck) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return nullptr;
  TServiceNotifierOptions o;
  o.OnStuck = std::move(onStuck);
  uint64_t usec = 0;
  // Also checks WATCHDOG_PID, so a child that inherited the variables sends nothing.
  if (sd_watchdog_enabled(0, &usec) > 0) o.WatchdogUsec = static_cast<int64_t>(usec);
  return std::make_unique<TServiceNotifier>(std::move(o));
}

std::string TServiceNotifier::StatusText(const TServiceProgress& p) {
  return fmt::format("cameras: {} of {} connected, {} recording", p.Connected, p.Cameras,
                     p.Recording);
}

void TServiceNotifier::Ready(std::function<TServiceProgress()> progress,
                             const std::string& failure) {
  std::lock_guard<std::mutex> g(lock_);
  if (stop_) return;
  progress_ = std::move(progress);
  const TServiceProgress p = progress_();
  lastStatus_ = StatusText(p);
  (void)watch_.Stuck(p.Workers, options_.NowMs());
  const std::string status = failure.empty() ? lastStatus_ : "start-up stopped: " + failure;
  options_.Send("READY=1\nSTATUS=" + status);
  if (options_.WatchdogUsec > 0) options_.Send("WATCHDOG=1");
  if (!options_.ManualDrive) thread_ = std::thread([this] { Run(); });
}

void TServiceNotifier::Stopping() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stop_) return;
    stop_ = true;
    const bool wasReady = static_cast<bool>(progress_);
    progress_ = nullptr;
    // The thread is moved out so that the join happens after the lock is released; Run needs the
    // lock to see stop_ and finish.
    thread.swap(thread_);
    wake_.notify_all();
    if (wasReady) options_.Send("STOPPING=1\nSTATUS=stopping");
  }
  if (thread.joinable()) thread.join();
}

void TServiceNotifier::Tick() {
  std::lock_guard<std::mutex> g(lock_);
  // Stopping may have cleared the source between Run's unlock and this lock.
  if (!progress_) return;
  const TServiceProgress p = progress_();
  const std::string status = StatusText(p);
  if (status != lastStatus_) {
    lastStatus_ = status;
    options_.Send("STATUS=" + status);
  }
  const std::vector<std::string> stuck = watch_.Stuck(p.Workers, options_.NowMs());
  for (const std::string& name : stuck) {
    if (std::find(reportedStuck_.begin(), reportedStuck_.end(), name) == reportedStuck_.end() &&
        options_.OnStuck)
      options_.OnStuck(name);
  }
  // Keeping just the current names lets a worker that recovers and stalls again be reported again.
  reportedStuck_ = stuck;
  if (options_.WatchdogUsec > 0 && stuck.empty()) options_.Send("WATCHDOG=1");
}

void TServiceNotifier::Run() {
  std::unique_lock<std::mutex> g(lock_);
  while (!stop_) {
    wake_.wait_for(g, std::chrono::milliseconds(options_.TickMs));
    if (stop_) break;
    // Tick locks the same non-recursive mutex, so holding it here would deadlock.
    g.unlock();
    Tick();
    g.lock();
  }
}
