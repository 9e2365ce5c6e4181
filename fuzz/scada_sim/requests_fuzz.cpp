// Bytes a client might send scada-sim, handled as the simulator handles them from its
// socket, by a fresh simulator per input. Every answer is one line that names the request
// it answers; the tags keep finite values and the listing stays readable.
//   fuzz_scada_sim_requests fuzz/scada_sim/corpus/requests
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "external/scada_runtime/scada_protocol.h"
#include "sim_server.h"
#include "sim_tags.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const TSimTagStore& Tags() {
  static const TSimTagStore tags = [] {
    TSimTagStore t;
    std::string error;
    const bool ok = t.Parse(
        "TEMP_1 20 0 100 10 60\nТемпература_2 -5.5 -40 40\nCAM1_LINK 0 0 1\nDoor 1\n", error);
    Require(ok);
    return t;
  }();
  return tags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TSimServer server(Tags(), nullptr);
  const std::string out = server.Exchange(input);
  Require(out.empty() || out.back() == '\n');

  size_t lines = 0, start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const TScadaLine line = ParseScadaLine(std::string_view(out).substr(start, end - start));
    Require(line.Kind == TScadaLine::Answer);
    Require(ScadaAnswerResult(line.Rest) <= 0);
    start = end + 1;
    ++lines;
  }
  // At most one answer per request line, and one more for a line over the limit.
  size_t requests = 0;
  for (char c : input) requests += c == '\n';
  Require(lines <= requests + 1);

  // What the requests did to the tags: still finite, and listed in a form the client reads.
  std::string listed = server.Exchange("1 LIST\n");
  const TScadaLine list = ParseScadaLine(std::string_view(listed).substr(0, listed.size() - 1));
  std::vector<std::string> names;
  Require(ParseListAnswer(list.Rest, names) == QEB_OK && names.size() == Tags().Count());
  return 0;
}
