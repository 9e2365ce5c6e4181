/*
 * Trims, compares and replaces text byte by byte, without regard to the locale.
 */
#include "base/text.h"

namespace pvs::base {

// The result points into the caller's text and must not outlive it.
std::string_view TrimView(std::string_view text, TBlankRule isBlank) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Trim(std::string_view text, TBlankRule isBlank) {
  return std::string(TrimView(text, isBlank));
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern is found everywhere without moving start on, so the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t p = text.find(from); p != std::string_view::npos; p = text.find(from, start)) {
    out.append(text, start, p - start);
    out.append(to);
    // Inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
    start = p + from.size();
  }
  out.append(text, start);
  return out;
}

bool SameTextAZ(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace pvs::base
