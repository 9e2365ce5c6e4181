#include "base/host_messages.h"

#include <map>
#include <mutex>

namespace {
std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::map<uint32_t, THostMessagePoster>& Windows() {
  static std::map<uint32_t, THostMessagePoster> w;
  return w;
}
uint32_t gNextHandle = 1;
}  // namespace

uint32_t RegisterHostWindow(THostMessagePoster poster) {
  std::lock_guard<std::mutex> g(Lock());
  uint32_t h = gNextHandle++;
  if (gNextHandle == 0) gNextHandle = 1;
  Windows()[h] = std::move(poster);
  return h;
}

void UnregisterHostWindow(uint32_t handle) {
  std::lock_guard<std::mutex> g(Lock());
  Windows().erase(handle);
}

bool PostHostMessage(uint32_t handle, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // The poster only queues, so calling it under the lock is cheap and makes
  // UnregisterHostWindow a clean cut-off.
  std::lock_guard<std::mutex> g(Lock());
  auto it = Windows().find(handle);
  if (it == Windows().end() || !it->second) return false;
  it->second(msg, wParam, lParam);
  return true;
}
