#pragma once
// The status log: the one place where the running server reports what happens.
// Lines are stamped the moment they are made and queued in that order; the reader (the
// window thread, or the headless loop) takes them when it is woken. Appending never waits
// for the reader, because the reader may itself be waiting for a check thread at shutdown.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct TStatusLine {
  std::string key;   // "dd-mm-yyyy : hh-nn-ss-zzz", local time
  std::string text;
};

// Local time as the log's key: "14-12-2026 : 09-05-58-123".
std::string StatusTimeStamp(std::chrono::system_clock::time_point t);

class TStatusLog {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  // Called under the log's lock after a line is queued into an empty queue; it must only
  // schedule a read (post an event, notify a condition variable) and never call back here.
  using TWakeup = std::function<void()>;

  explicit TStatusLog(TClock clock = {});

  // Any thread. Stamps now and queues the line; lines keep the order they were made in.
  void AddStatusLine(std::string_view text);
  // After this returns the previous wake-up is not running and will not be called again.
  void SetWakeup(TWakeup wakeup);
  // Reader: every queued line, oldest first; the queue is empty afterwards.
  std::vector<TStatusLine> TakeLines();

 private:
  TClock clock_;
  std::mutex lock_;
  std::vector<TStatusLine> pending_;
  TWakeup wakeup_;
};
