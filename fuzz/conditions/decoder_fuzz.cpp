// Condition texts from files and people: any bytes must end in a result or a code, never
// in a crash, a hang or a sanitizer report. The text goes through the decoder and, below
// its length limit, straight into the arithmetic and Boolean stages too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "conditions/arithmetic_analizer.h"
#include "conditions/bool_analizer.h"
#include "conditions/conditions_decoder.h"
#include "conditions/function_analizer.h"
#include "external/scada_runtime/fake_scada_runtime.h"

namespace {

std::shared_ptr<TFakeScadaRuntime> InstallRuntime() {
  auto fake = std::make_shared<TFakeScadaRuntime>();
  fake->AddTag("A", 5);
  fake->AddTag("B", 0);
  fake->AddTag("T", 5, -100, 100, 0, 10);
  fake->AddTag("X", 1e30);
  fake->AddTag("ТЕГ", -3.5);
  SetScadaRuntimeBackend(fake);
  return fake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<TFakeScadaRuntime> fake = InstallRuntime();
  const std::string text(reinterpret_cast<const char*>(data), size);

  TConditionsTagList tags;
  TConditionsDecoder decoder(&tags);
  decoder.Decode(text);
  const bool valid = decoder.ErrorCode() == 0 && !decoder.ResultText().empty();
  if (decoder.ErrorCode() > 0 || (decoder.ErrorCode() != 0 && decoder.ErrorText().empty())) {
    __builtin_trap();  // every failure carries a negative code and a message
  }
  fake->SetValue("B", 2);
  const bool again = decoder.Evaluate();
  if (!valid && again) __builtin_trap();  // an empty decoder never answers true

  if (size <= 4096) {
    TArithmeticAnalizer arithmetic(&tags);
    std::string rest = text;
    float value = 0;
    arithmetic.Evaluate(rest, value);
    TBoolAnalizer booleans(&tags, &arithmetic);
    bool result = false;
    booleans.Evaluate(text, result);
    TFunctionAnalizer functions(&tags, &arithmetic, &booleans);
    std::string expanded = text;
    functions.ExpandCalls(expanded);
  }
  fake->SetValue("B", 0);
  return 0;
}
