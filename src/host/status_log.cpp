/*
 * Stamps status lines and queues them under one lock until a reader swaps the whole queue out.
 */
#include "host/status_log.h"

#include <fmt/core.h>

#include <ctime>

std::string StatusTimeStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto sinceEpoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto ms = duration_cast<milliseconds>(sinceEpoch - secs).count();
  // At 1 ms before 1970 the cast truncates to second 0 and leaves -1, which becomes 999 in second
  // -1.
  if (ms < 0) {  // times before 1970 still stamp a valid millisecond
    ms += 1000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}-{:02}-{:04} : {:02}-{:02}-{:02}-{:03}", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

TStatusLog::TStatusLog(TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void TStatusLog::AddStatusLine(std::string_view text) {
  std::lock_guard<std::mutex> g(lock_);
  // The stamp is taken under the lock so that queue order and stamp order agree.
  pending_.push_back({StatusTimeStamp(clock_()), std::string(text)});
  // One wake-up covers the lines that follow until TakeLines empties the queue, so a reader must
  // take them all.
  if (pending_.size() == 1 && wakeup_) wakeup_();
}

void TStatusLog::SetWakeup(TWakeup wakeup) {
  std::lock_guard<std::mutex> g(lock_);
  wakeup_ = std::move(wakeup);
  // Lines queued earlier need this call, because AddStatusLine signals just for the first line.
  if (!pending_.empty() && wakeup_) wakeup_();
}

std::vector<TStatusLine> TStatusLog::TakeLines() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<TStatusLine> out;
  out.swap(pending_);
  return out;
}
