#include "http/task_pool.h"

#include <algorithm>
#include <vector>

TElasticTaskQueue::TElasticTaskQueue(size_t minThreads, size_t maxThreads, int64_t idleMs,
                                     TClock clock)
    : FMin(minThreads), FMax(std::max<size_t>(maxThreads, 1)), FIdleMs(idleMs),
      FClock(std::move(clock)) {}

TElasticTaskQueue::~TElasticTaskQueue() { Shutdown(); }

void TElasticTaskQueue::Enqueue(std::function<void()> fn) {
  std::lock_guard guard(FLock);
  if (FShutdown) return;
  if (!FIdle.empty()) {
    TWorker* w = FIdle.back();
    FIdle.pop_back();
    w->Job = std::move(fn);
    w->Wake.notify_one();
    return;
  }
  if (FWorkers.size() < FMax) {
    TWorker& w = FWorkers.emplace_back();
    w.Job = std::move(fn);
    w.Thread = std::thread([this, &w] { Work(w); });
    return;
  }
  FJobs.push_back(std::move(fn));
}

void TElasticTaskQueue::Work(TWorker& self) {
  std::unique_lock guard(FLock);
  for (;;) {
    if (!self.Job && !FJobs.empty()) {
      self.Job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    if (self.Job) {
      std::function<void()> job = std::move(self.Job);
      self.Job = nullptr;
      guard.unlock();
      job();
      job = nullptr;  // whatever it holds goes before the thread counts as idle
      guard.lock();
      continue;
    }
    if (FShutdown || self.Retire) return;
    self.IdleSince = FClock();
    FIdle.push_back(&self);
    self.Wake.wait(guard, [&] { return self.Job || self.Retire || FShutdown; });
    // Taken off the idle list by whoever woke it, unless shutting down.
    if (FShutdown) std::erase(FIdle, &self);
  }
}

void TElasticTaskQueue::Trim() {
  std::vector<std::thread> done;
  {
    std::lock_guard guard(FLock);
    if (FShutdown) return;
    const int64_t now = FClock();
    while (!FIdle.empty() && FWorkers.size() - done.size() > FMin &&
           now - FIdle.front()->IdleSince >= FIdleMs) {
      TWorker* w = FIdle.front();
      FIdle.pop_front();
      w->Retire = true;
      w->Wake.notify_one();
      done.push_back(std::move(w->Thread));
    }
  }
  for (std::thread& t : done) t.join();
  if (done.empty()) return;
  std::lock_guard guard(FLock);
  FWorkers.remove_if([](const TWorker& w) { return w.Retire; });
}

void TElasticTaskQueue::Shutdown() {
  std::list<TWorker> workers;
  {
    std::lock_guard guard(FLock);
    FShutdown = true;
    for (TWorker& w : FWorkers) w.Wake.notify_one();
  }
  // The threads finish the queued jobs first; the list stays in place until they are gone.
  for (TWorker& w : FWorkers)
    if (w.Thread.joinable()) w.Thread.join();
  std::lock_guard guard(FLock);
  FWorkers.swap(workers);
  FIdle.clear();
}

size_t TElasticTaskQueue::Threads() const {
  std::lock_guard guard(FLock);
  return FWorkers.size();
}

size_t TElasticTaskQueue::IdleThreads() const {
  std::lock_guard guard(FLock);
  return FIdle.size();
}
