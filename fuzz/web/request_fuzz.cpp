// A request target and a Range header as a browser (or anybody) may send them: segments
// never hold an empty name, a range never reaches beyond the body, and what UrlSegment
// writes reads back as the same single segment.
//   fuzz_web_request fuzz/web/corpus/request
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/web_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Target, a line feed, the Range header, a line feed, the body size (decimal).
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\n');
  const std::string_view target = in.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  const size_t b = rest.find('\n');
  const std::string_view range = rest.substr(0, b);
  uint64_t bodySize = 0;
  if (b != std::string_view::npos)
    for (char c : rest.substr(b + 1, 12))
      if (c >= '0' && c <= '9') bodySize = bodySize * 10 + static_cast<uint64_t>(c - '0');

  for (const std::string& segment : SplitWebPath(target)) {
    if (segment.empty()) __builtin_trap();
    const auto back = SplitWebPath("/" + UrlSegment(segment));
    if (back.size() != 1 || back[0] != segment) __builtin_trap();
  }
  (void)QueryValue(target, "page");
  const TByteRange r = ParseByteRange(range, bodySize);
  if (r.Kind == TByteRange::TKind::Partial && (r.First > r.Last || r.Last >= bodySize))
    __builtin_trap();
  const std::string text(target);
  const std::string html = HtmlEscape(text);
  if (html.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
  const std::string json = JsonString(text);
  if (json.find_first_of("<>\n") != std::string::npos) __builtin_trap();
  return 0;
}
