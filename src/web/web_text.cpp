#include "web/web_text.h"

#include <fmt/format.h>

#include "base/text.h"
#include "http/http_request_reader.h"

namespace {

std::string_view PathPart(std::string_view target) {
  const size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Decimal digits only, no sign, no overflow.
bool ReadNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// HTTP's optional white space.
std::string_view Trimmed(std::string_view s) {
  return pvs::base::TrimView(s, pvs::base::IsBlankOrTab);
}

}  // namespace

std::vector<std::string> SplitWebPath(std::string_view target) {
  std::vector<std::string> segments;
  std::string_view path = PathPart(target);
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(DecodeUrlPath(segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string QueryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string() : DecodeUrlPath(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

TByteRange ParseByteRange(std::string_view header, uint64_t size) {
  TByteRange whole;
  header = Trimmed(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!pvs::base::SameTextAZ(header.substr(0, kUnit.size()), kUnit)) return whole;
  // One "first-last" pair; a list of ranges gets the whole file.
  const std::string_view bounds = Trimmed(header.substr(kUnit.size()));
  if (bounds.find(',') != std::string_view::npos) return whole;
  const size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = Trimmed(bounds.substr(0, dash));
  const std::string_view b = Trimmed(bounds.substr(dash + 1));
  TByteRange r;
  r.Kind = TByteRange::TKind::Partial;
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last n bytes.
    if (!ReadNumber(b, last)) return whole;
    if (last == 0 || size == 0) return {TByteRange::TKind::Unsatisfiable, 0, 0};
    r.First = last >= size ? 0 : size - last;
    r.Last = size - 1;
    return r;
  }
  if (!ReadNumber(a, first)) return whole;
  if (b.empty()) {
    last = UINT64_MAX;
  } else if (!ReadNumber(b, last) || last < first) {
    return whole;
  }
  if (first >= size) return {TByteRange::TKind::Unsatisfiable, 0, 0};
  r.First = first;
  r.Last = std::min(last, size - 1);
  return r;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || c == '<' || c == '>' || u == 0x7F)
          out += fmt::format("\\u{:04x}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string MetricsLabel(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string UrlSegment(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~')
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}
