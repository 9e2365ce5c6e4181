/*
 * Collects the commands that static TRegisterCommand objects hand in and keeps them sorted by
 * order, equal orders as they arrived.
 */
#include "command_registry.h"

#include <algorithm>

namespace {
std::vector<TCommandInfo>& Registry() {
  // Made on the first call, so a registration from another file's static initialiser finds it
  // constructed.
  static std::vector<TCommandInfo> commands;
  return commands;
}
}  // namespace

TRegisterCommand::TRegisterCommand(const TCommandInfo& info) {
  auto& r = Registry();
  r.push_back(info);
  std::stable_sort(r.begin(), r.end(),
                   [](const TCommandInfo& a, const TCommandInfo& b) { return a.order < b.order; });
}

const std::vector<TCommandInfo>& RegisteredCommands() { return Registry(); }
