/*
 * Tells a blocking call whether to give up: Arm sets a deadline on the steady clock, and Callback
 * returns 1 once that has passed or a stop was requested.
 */
#include "camera/interrupt.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void TInterrupt::Arm(int ms) {
  spanMs = ms;
  deadlineNs = (Clock::now() + std::chrono::milliseconds(ms)).time_since_epoch().count();
}

bool TInterrupt::Stopped() const {
  return (stop != nullptr && stop->load()) || camera.stop_requested();
}

int TInterrupt::Callback(void* opaque) {
  auto* self = static_cast<TInterrupt*>(opaque);
  if (self->Stopped()) return 1;
  return Clock::now().time_since_epoch().count() > self->deadlineNs.load() ? 1 : 0;
}
