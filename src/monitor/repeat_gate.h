#pragma once
// Keeps a failure that repeats from flooding the status log: it is written when it differs
// from the last one written, and afterwards only a reminder every kRemindMs says that it
// still holds and how many tries failed since it was first written. One owner thread (or
// the owner's lock); no locking of its own.

#include <cstdint>
#include <string>

#include "monitor/date_time.h"

class TRepeatGate {
 public:
  enum class TVerdict { Write, Remind, Silent };

  // One more failure with this key (the reason's text) at now.
  TVerdict Failed(const std::string& key, TDateTime now);
  // Failures with the current key, the first one included.
  uint64_t Count() const { return count_; }
  // The failure is over: the next one is written whatever its key.
  void Clear();
  bool Active() const { return active_; }

  static constexpr int64_t kRemindMs = 10 * 60 * 1000;

 private:
  bool active_ = false;
  std::string key_;
  TDateTime lastWritten_{};
  uint64_t count_ = 0;
};
