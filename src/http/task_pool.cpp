/*
 * Hands each job to a worker under one lock: the one that went idle last, else a new thread, else
 * a queue that busy workers drain before they may go idle. Each worker waits on its own condition
 * variable, so a wake-up reaches just the thread chosen. Trim and Shutdown end threads by flag and
 * join them without holding the lock, which a worker needs in order to leave.
 */
#include "http/task_pool.h"

#include <algorithm>
#include <vector>

TElasticTaskQueue::TElasticTaskQueue(size_t minThreads, size_t maxThreads, int64_t idleMs,
                                     TClock clock)
    : min_(minThreads), max_(std::max<size_t>(maxThreads, 1)), idleMs_(idleMs),
      clock_(std::move(clock)) {}

TElasticTaskQueue::~TElasticTaskQueue() { Shutdown(); }

void TElasticTaskQueue::Enqueue(std::function<void()> fn) {
  std::lock_guard guard(lock_);
  if (shutdown_) return;
  if (!idle_.empty()) {
    TWorker* w = idle_.back();
    idle_.pop_back();
    w->Job = std::move(fn);
    w->Wake.notify_one();
    return;
  }
  if (workers_.size() < max_) {
    TWorker& w = workers_.emplace_back();
    w.Job = std::move(fn);
    // The new thread blocks on lock_ until Enqueue returns, so it sees Thread and Job complete.
    // The list keeps &w valid while other workers come and go.
    w.Thread = std::thread([this, &w] { Work(w); });
    return;
  }
  jobs_.push_back(std::move(fn));
}

void TElasticTaskQueue::Work(TWorker& self) {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!self.Job && !jobs_.empty()) {
      self.Job = std::move(jobs_.front());
      jobs_.pop_front();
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
    if (shutdown_ || self.Retire) return;
    self.IdleSince = clock_();
    idle_.push_back(&self);
    self.Wake.wait(guard, [&] { return self.Job || self.Retire || shutdown_; });
    // Taken off the idle list by whoever woke it, unless shutting down.
    if (shutdown_) std::erase(idle_, &self);
  }
}

void TElasticTaskQueue::Trim() {
  std::vector<std::thread> done;
  {
    std::lock_guard guard(lock_);
    if (shutdown_) return;
    const int64_t now = clock_();
    // Retired workers stay in workers_ until joined, so they are subtracted: with 10 threads and a
    // floor of 4, the loop stops at 10 - 6. The front has been idle longest, so the first one too
    // young ends the search.
    while (!idle_.empty() && workers_.size() - done.size() > min_ &&
           now - idle_.front()->IdleSince >= idleMs_) {
      TWorker* w = idle_.front();
      idle_.pop_front();
      w->Retire = true;
      w->Wake.notify_one();
      done.push_back(std::move(w->Thread));
    }
  }
  for (std::thread& t : done) t.join();
  if (done.empty()) return;
  std::lock_guard guard(lock_);
  workers_.remove_if([](const TWorker& w) { return w.Retire; });
}

void TElasticTaskQueue::Shutdown() {
  std::list<TWorker> workers;
  {
    std::lock_guard guard(lock_);
    shutdown_ = true;
    for (TWorker& w : workers_) w.Wake.notify_one();
  }
  // The threads finish the queued jobs first; the list stays in place until they are gone.
  for (TWorker& w : workers_)
    if (w.Thread.joinable()) w.Thread.join();
  std::lock_guard guard(lock_);
  // With the list emptied, a later call has nothing to join.
  workers_.swap(workers);
  idle_.clear();
}

size_t TElasticTaskQueue::Threads() const {
  std::lock_guard guard(lock_);
  return workers_.size();
}

size_t TElasticTaskQueue::IdleThreads() const {
  std::lock_guard guard(lock_);
  return idle_.size();
}
