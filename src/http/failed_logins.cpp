#include "http/failed_logins.h"

#include <fmt/format.h>

namespace {

// The key under which addresses beyond the limit are counted.
const std::string kOthers;

}  // namespace

void TFailedLogins::Note(const std::string& address, int64_t nowMs) {
  std::lock_guard guard(FLock);
  auto it = FCounts.find(address);
  if (it == FCounts.end()) {
    const std::string& key = FCounts.size() < kMaxAddresses ? address : kOthers;
    it = FCounts.try_emplace(key, TCount{nowMs, 0}).first;
  }
  ++it->second.Count;
}

bool TFailedLogins::Empty() const {
  std::lock_guard guard(FLock);
  return FCounts.empty();
}

std::vector<std::string> TFailedLogins::TakeLines(int64_t nowMs) {
  std::vector<std::string> lines;
  std::lock_guard guard(FLock);
  for (auto it = FCounts.begin(); it != FCounts.end();) {
    if (nowMs - it->second.Since < kPeriodMs) {
      ++it;
      continue;
    }
    lines.push_back(Line(it->first, it->second.Count));
    it = FCounts.erase(it);
  }
  return lines;
}

std::string TFailedLogins::Line(const std::string& address, uint64_t count) const {
  if (address.empty())
    return fmt::format("{}: неверных паролей с других адресов за минуту: {}.", FService, count);
  return fmt::format("{}: неверных паролей с адреса {} за минуту: {}.", FService, address, count);
}
