#pragma once
// Waiting in tests for what other threads or processes do. done is polled until it holds;
// the limit is a safety net that turns a hang of the code under test into a failed test
// instead of a blocked suite, never a measure of speed: pick it generous, and assert on
// events, not on how long they took.

#include <chrono>
#include <thread>

namespace pvs::test {

// Between two polls: a short sleep, or what the caller needs done meanwhile (a Qt test
// processes its events).
inline void PollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// true once done() holds; false when the limit passed first.
template <typename Done, typename Pause = void (*)()>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
               Pause&& pause = PollPause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    pause();
  }
  return true;
}

}  // namespace pvs::test
