// Bytes as the runtime might send them to the runtime client: cut into lines as the client
// reads them, each line read as an answer or an event, and every answer read as each kind of
// answer the client expects. Whatever is accepted must hold what the callers rely on.
//   fuzz_scada_answers fuzz/scada_runtime/corpus/answers
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "external/scada_runtime/scada_protocol.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// A value the client accepted goes out again (writes) and must read back exactly.
void RoundTrip(double value) {
  Require(std::isfinite(value));
  double again = 0;
  Require(ParseScadaValue(FormatScadaValue(value), again));
  Require(std::memcmp(&again, &value, sizeof value) == 0 || (again == 0 && value == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const TScadaLine line = ParseScadaLine(input.substr(start, end - start));
    start = end + 1;
    if (line.Kind != TScadaLine::Answer) continue;

    const int result = ScadaAnswerResult(line.Rest);
    Require(result <= 0);
    if (result != QEB_OK) continue;

    int32_t connection = -1;
    if (ParseHelloAnswer(line.Rest, connection) == QEB_OK) Require(connection >= 0);

    TTagInfoRecord record = MakeTagInfoRecord();
    if (ParseInfoAnswer(line.Rest, record) == QEB_OK) {
      Require(record.Name[sizeof record.Name - 1] == '\0');
      Require(int32_t{record.GlobalIndex} >= 0);
      Require(record.Size == sizeof record);
      for (double v : {double{record.Value}, double{record.MinValue}, double{record.MaxValue},
                       double{record.WorkLow}, double{record.WorkHigh}})
        RoundTrip(v);
    } else {
      Require(int64_t{record.TagID} == 0 && record.Name[0] == '\0');
    }

    double value = 0;
    if (ParseValueAnswer(line.Rest, value) == QEB_OK) RoundTrip(value);

    std::vector<std::string> names;
    if (ParseListAnswer(line.Rest, names) == QEB_OK) {
      for (const std::string& name : names) {
        Require(!name.empty() && name.size() < line.Rest.size());
        Require(name.find_first_of(" \t\n") == std::string::npos);
      }
    }
  }
  return 0;
}
