#pragma once
// Wrong passwords, counted per client address: one status line a minute for each address
// that sent any, with their number, so a guessing client leaves a trace without flooding
// the log. Nothing of what was tried is kept.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TFailedLogins {
 public:
  // service names the port in the lines ("HTTP-сервис").
  explicit TFailedLogins(std::string service) : service_(std::move(service)) {}

  // A request from address whose credentials were wrong, at nowMs (monotonic).
  void Note(const std::string& address, int64_t nowMs);
  bool Empty() const;
  // The lines of the addresses whose minute has passed by nowMs; they count anew.
  std::vector<std::string> TakeLines(int64_t nowMs);

  static constexpr int64_t kPeriodMs = 60000;
  // Addresses counted apart; beyond, the rest are counted together.
  static constexpr size_t kMaxAddresses = 1024;

 private:
  struct TCount {
    int64_t Since;
    uint64_t Count;
  };
  std::string Line(const std::string& address, uint64_t count) const;

  const std::string service_;
  mutable std::mutex lock_;
  std::map<std::string, TCount> counts_;
};
