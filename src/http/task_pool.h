#pragma once
// The request threads: a pool that grows whenever every thread is busy, so a request waiting
// for a slow camera never holds up another one, and that shrinks back to its floor once the
// threads a burst took have stood idle for a while. Work goes to the thread that became idle
// last, so a trickle of requests keeps reusing the same few threads and the others age out.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class TElasticTaskQueue {
 public:
  // Monotonic milliseconds; idle times are measured with it.
  using TClock = std::function<int64_t()>;

  TElasticTaskQueue(size_t minThreads, size_t maxThreads, int64_t idleMs, TClock clock);
  // Runs the queued jobs and joins every thread.
  ~TElasticTaskQueue();
  TElasticTaskQueue(const TElasticTaskQueue&) = delete;
  TElasticTaskQueue& operator=(const TElasticTaskQueue&) = delete;

  void Enqueue(std::function<void()> fn);
  // Ends the threads beyond the floor that have been idle for idleMs by the clock, and
  // joins them. Called now and then by the owner.
  void Trim();
  // Runs the jobs already queued, then joins every thread. Safe to call more than once.
  void Shutdown();
  size_t Threads() const;
  size_t IdleThreads() const;

 private:
  struct TWorker {
    std::thread Thread;
    std::condition_variable Wake;
    std::function<void()> Job;  // handed over while idle
    int64_t IdleSince = 0;
    bool Retire = false;
  };

  void Work(TWorker& self);

  const size_t min_;
  const size_t max_;
  const int64_t idleMs_;
  const TClock clock_;
  mutable std::mutex lock_;
  std::deque<std::function<void()>> jobs_;  // waiting for a thread: every one is busy
  std::list<TWorker> workers_;
  std::deque<TWorker*> idle_;  // oldest idle first
  bool shutdown_ = false;
};
