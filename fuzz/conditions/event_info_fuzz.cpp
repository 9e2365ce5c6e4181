// Stored event descriptions come from settings files that other tools write too. Any
// text must load without a crash, and what is saved after loading must load back to the
// same element (saving normalises once: numbers, escaping, code page).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "conditions/event_info.h"
#include "conditions/number_format.h"
#include "external/scada_runtime/fake_scada_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    auto fake = std::make_shared<TFakeScadaRuntime>();
    fake->AddTag("A", 1);
    SetScadaRuntimeBackend(fake);
    return true;
  }();
  (void)installed;
  if (size == 0) return 0;
  // The first byte picks the regional separator the element is read and written with.
  pvs::conditions::SetRegionalDecimalSeparator((data[0] & 1) != 0 ? ',' : '.');
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  TEventInfoClass info;
  if (!info.LoadFromString(text)) {
    TEventInfoClass cleared;
    if (info.SaveToString() != cleared.SaveToString()) __builtin_trap();
    return 0;
  }
  (void)info.GetConditionText();
  (void)info.Validate();
  const std::string saved = info.SaveToString();
  TEventInfoClass back;
  if (!back.LoadFromString(saved)) __builtin_trap();
  if (back.SaveToString() != saved) __builtin_trap();
  if (back.GetConditionText() != info.GetConditionText()) __builtin_trap();
  return 0;
}
