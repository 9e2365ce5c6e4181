/*
 * Counts wrong passwords per address in a map under one lock and turns each count into a log line
 * once its period is over. Note opens or raises a count, and TakeLines must be called from time to
 * time to report and drop the old ones.
 */
#include "http/failed_logins.h"

#include <fmt/format.h>

namespace {

// The key under which addresses beyond the limit are counted.
const std::string kOthers;

}  // namespace

void TFailedLogins::Note(const std::string& address, int64_t nowMs) {
  std::lock_guard guard(lock_);
  auto it = counts_.find(address);
  if (it == counts_.end()) {
    const std::string& key = counts_.size() < kMaxAddresses ? address : kOthers;
    // A full map still takes one more entry, the shared one. If that exists already, try_emplace
    // returns it with its start time and count intact.
    it = counts_.try_emplace(key, TCount{nowMs, 0}).first;
  }
  ++it->second.Count;
}

bool TFailedLogins::Empty() const {
  std::lock_guard guard(lock_);
  return counts_.empty();
}

std::vector<std::string> TFailedLogins::TakeLines(int64_t nowMs) {
  std::vector<std::string> lines;
  std::lock_guard guard(lock_);
  for (auto it = counts_.begin(); it != counts_.end();) {
    if (nowMs - it->second.Since < kPeriodMs) {
      ++it;
      continue;
    }
    lines.push_back(Line(it->first, it->second.Count));
    it = counts_.erase(it);
  }
  return lines;
}

std::string TFailedLogins::Line(const std::string& address, uint64_t count) const {
  if (address.empty())
    return fmt::format("{}: неверных паролей с других адресов за минуту: {}.", service_, count);
  return fmt::format("{}: неверных паролей с адреса {} за минуту: {}.", service_, address, count);
}
