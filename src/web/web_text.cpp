#include "web/web_text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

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

namespace {

// Exactly n decimal digits at text[at...].
bool Digits(std::string_view text, size_t at, size_t n, int& value) {
  if (at + n > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool ParseIsoTime(std::string_view text, int64_t& unixMs) {
  int year, month, day, hour, minute, second = 0, ms = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 16 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute))
    return false;
  size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    if (!Digits(text, at + 1, 2, second)) return false;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      size_t n = 0;
      int scale = 100;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n) {
        ms += (text[at] - '0') * scale;
        scale /= 10;
      }
      if (n == 0) return false;
    }
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  int offsetMin = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    const bool colon = at + 3 < text.size() && text[at + 3] == ':';
    if (!Digits(text, at + 1, 2, oh) || !Digits(text, at + (colon ? 4 : 3), 2, om) || oh > 23 ||
        om > 59)
      return false;
    offsetMin = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
    at += colon ? 6 : 5;
  } else {
    return false;
  }
  if (at != text.size()) return false;
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                          int64_t{minute} * 60 + second - int64_t{offsetMin} * 60;
  unixMs = seconds * 1000 + ms;
  return true;
}

std::string IsoLocalTime(int64_t unixMs) {
  const int64_t ms = ((unixMs % 1000) + 1000) % 1000;
  const time_t seconds = static_cast<time_t>((unixMs - ms) / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms,
                     offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
}

bool LocalDayBounds(std::string_view day, int64_t& fromMs, int64_t& toMs) {
  int y, m, d;
  if (day.size() != 10 || !Digits(day, 0, 4, y) || day[4] != '-' || !Digits(day, 5, 2, m) ||
      day[7] != '-' || !Digits(day, 8, 2, d) || y < 1970 || m < 1 || m > 12 || d < 1)
    return false;
  // The next day of the calendar tells whether d exists in that month (no 31 June).
  const int64_t days = DaysFromCivil(y, m, d);
  const int64_t nextMonth = m == 12 ? DaysFromCivil(y + 1, 1, 1) : DaysFromCivil(y, m + 1, 1);
  if (days >= nextMonth) return false;
  // Local midnights: a day of a clock change is 23 or 25 hours long.
  auto midnight = [](int year, int month, int mday) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t)) * 1000;
  };
  fromMs = midnight(y, m, d);
  toMs = midnight(y, m, d + 1);
  return toMs > fromMs;
}
