#include "monitor/repeat_gate.h"

TRepeatGate::TVerdict TRepeatGate::Failed(const std::string& key, TDateTime now) {
  if (!active_ || key != key_) {
    active_ = true;
    key_ = key;
    count_ = 1;
    lastWritten_ = now;
    return TVerdict::Write;
  }
  ++count_;
  const int64_t ms = MillisecondsBetween(lastWritten_, now);
  // A clock set back must not silence the reminder until it catches up again.
  if (ms >= kRemindMs || ms < 0) {
    lastWritten_ = now;
    return TVerdict::Remind;
  }
  return TVerdict::Silent;
}

void TRepeatGate::Clear() {
  active_ = false;
  key_.clear();
  count_ = 0;
}
