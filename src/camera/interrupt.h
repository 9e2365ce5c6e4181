#pragma once
// What every wait of a camera's stream polls: the caller's deadline and stop flags.

#include <atomic>
#include <cstdint>
#include <stop_token>

// Blocking calls poll this: they give up at the deadline, when `stop` (the view's flag) is
// set, or when `camera` (the calling camera's stop token) is stopped. Arm from the thread that
// makes the call; Callback runs on that same thread.
struct TInterrupt {
  const std::atomic<bool>* stop = nullptr;
  std::stop_token camera;
  std::atomic<int64_t> deadlineNs{0};  // steady clock
  int spanMs = 0;                      // of the last Arm, for the text of a wait that ran out

  void Arm(int ms);
  bool Stopped() const;
  static int Callback(void* opaque);
};
