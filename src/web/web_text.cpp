/*
 * Turns text from a client into values and values into text for a browser. The parsers refuse bad
 * input through their result, such as false, an empty string or a whole-body range, and do not
 * throw for it themselves. Dates pass through a count of days since 1970-01-01: DaysFromCivil
 * makes it for ParseIsoTime and LocalDayBounds, and TIsoLocalTimes::Append turns it back into
 * year, month and day. That class alone keeps state between calls, the zone offset of the last
 * hour it was asked about; the other functions depend on their arguments and, for local times, on
 * the process's time zone.
 */
#include "web/web_text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <iterator>

#include "base/text.h"
#include "http/http_request_reader.h"

namespace {

std::string_view PathPart(std::string_view target) {
  const size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Decimal digits only, no sign, no overflow.
bool ReadNumber(std::string_view text, uint64_t& value) {
  // Nineteen nines are below 2^64, so the loop cannot overflow. A longer text is refused even if
  // its leading zeros would make it fit.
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
    // npos + 1 wraps to 0, so without this break the last segment would be read again forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The first pair with the key wins, and the key is compared as sent, before any decoding. In
// "?a=1&b&a=2" the key a gives "1", and b gives "", the same as a key that is absent.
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
  // substr clips a header shorter than the unit, which then fails the comparison. Past this line
  // the header has at least six characters, so the next substr cannot throw.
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
    // An empty body must leave here, because size - 1 below would wrap around.
    if (last == 0 || size == 0) return {TByteRange::TKind::Unsatisfiable, 0, 0};
    // For 1000 bytes "-200" gives 800 to 999, and "-5000" is clipped to the whole body, 0 to 999,
    // still as a partial range.
    r.First = last >= size ? 0 : size - last;
    r.Last = size - 1;
    return r;
  }
  if (!ReadNumber(a, first)) return whole;
  if (b.empty()) {
    // An open end is the largest number, which the min below cuts to the last byte: "500-" of 1000
    // bytes gives 500 to 999.
    last = UINT64_MAX;
  } else if (!ReadNumber(b, last) || last < first) {
    return whole;
  }
  // This also catches size 0, so size - 1 below does not wrap.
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

// Copies unescaped characters in runs rather than one by one. For a"b the quote at index 1 first
// appends the run "a", then its escape, and plain moves to 2; the append after the loop writes
// "b".
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t plain = 0;  // start of the run of characters that pass as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        // The test uses the unsigned value because UTF-8 bytes from 0x80 up are negative where
        // char is signed and would look like control characters. continue leaves the character in
        // the current run.
        if (u >= 0x20 && c != '<' && c != '>' && u != 0x7F) continue;
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (escape)
      out += escape;
    else
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(out, text);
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
  // The year is counted from March, which puts the leap day at its end, so January and February
  // belong to the year before. 1970-01-01 is day 306 of year 1969 and comes out as 0.
  y -= m <= 2;
  // Division rounds toward zero; the shift by 399 makes it round down for negative years, which
  // January of year 0 already reaches.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool ParseIsoTime(std::string_view text, int64_t& unixMs) {
  int year, month, day, hour, minute, second = 0, ms = 0;
  // The length is checked before any fixed position is read, so the indexes up to 13 are in range.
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
      // The first digit counts hundreds of milliseconds: ".25" gives 200 + 50. After three digits
      // scale is 0, so further digits are accepted but add nothing, and ".1239" gives 123.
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
    // Both "+03:00" and "+0300" are read; the colon moves the minutes by one place. Digits checks
    // the length, so an offset cut short is refused.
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
  // Local time is ahead of UTC by the offset, so it is subtracted: 14:32+03:00 is 11:32 UTC. A
  // second of 60 becomes the first second of the next minute.
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                          int64_t{minute} * 60 + second - int64_t{offsetMin} * 60;
  unixMs = seconds * 1000 + ms;
  return true;
}

void TIsoLocalTimes::Append(std::string& out, int64_t unixMs) {
  // The remainder is made non-negative so that times before 1970 round down: -1 ms is second -1
  // plus 999 ms. The hour and the day below are rounded down in the same way.
  const int64_t ms = ((unixMs % 1000) + 1000) % 1000;
  const int64_t seconds = (unixMs - ms) / 1000;
  const int64_t hour = seconds >= 0 ? seconds / 3600 : (seconds - 3599) / 3600;
  auto offsetAt = [](int64_t at) {
    const auto t = static_cast<time_t>(at);
    struct tm local {};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
  };
  // FHour starts at a value no moment can produce, so the first call does the lookup.
  if (hour != FHour) {
    // Offsets change at most once an hour: one that is the same at both ends of the hour
    // holds for all of it, and the hour's times need no time zone lookup of their own.
    FHour = hour;
    FOffset = offsetAt(hour * 3600);
    FSteady = FOffset == offsetAt(hour * 3600 + 3599);
  }
  const long offsetS = FSteady ? FOffset : offsetAt(seconds);
  const int64_t local = seconds + offsetS;
  const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t inDay = local - days * 86400;
  // The civil date of a day count (proleptic Gregorian).
  const int64_t z = days + 719468;
  // The reverse of DaysFromCivil, again with years that start in March. Day 11017 gives z =
  // 730485, era 5 and zeros down to mp, which is 2000-03-01. Months 10 and 11 of such a year are
  // January and February, so the calendar year is one higher.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  const long offset = std::labs(offsetS / 60);
  // put below has room for four digits and cannot write a minus sign, so other years take the
  // slower way.
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out),
                   "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", year, month, day,
                   inDay / 3600, inDay / 60 % 60, inDay % 60, ms, offsetS < 0 ? '-' : '+',
                   offset / 60, offset % 60);
    return;
  }
  // By hand: a day's list has tens of thousands of these, and a format string is parsed each
  // time.
  char text[] = "0000-00-00T00:00:00.000+00:00";
  // Fills the field from its last digit to its first, so a short value gets leading zeros: 7 in
  // two places is "07".
  auto put = [&text](size_t at, size_t width, int64_t value) {
    for (size_t i = at + width; i-- > at; value /= 10)
      text[i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, year);
  put(5, 2, month);
  put(8, 2, day);
  put(11, 2, inDay / 3600);
  put(14, 2, inDay / 60 % 60);
  put(17, 2, inDay % 60);
  put(20, 3, ms);
  text[23] = offsetS < 0 ? '-' : '+';
  put(24, 2, offset / 60 % 100);
  put(27, 2, offset % 60);
  // The array's closing null character is left out.
  out.append(text, sizeof(text) - 1);
}

std::string IsoLocalTime(int64_t unixMs) {
  std::string out;
  TIsoLocalTimes().Append(out, unixMs);
  return out;
}

bool LocalDayBounds(std::string_view day, int64_t& fromMs, int64_t& toMs) {
  int y, m, d;
  if (day.size() != 10 || !Digits(day, 0, 4, y) || day[4] != '-' || !Digits(day, 5, 2, m) ||
      day[7] != '-' || !Digits(day, 8, 2, d) || y < 1970 || m < 1 || m > 12 || d < 1)
    return false;
  // The next day of the calendar tells whether d exists in that month (no 31 June).
  const int64_t days = DaysFromCivil(y, m, d);
  // The first day of the next month serves as the limit, so leap years need no table: 2026-02-29
  // has the same count as 2026-03-01 and is refused.
  const int64_t nextMonth = m == 12 ? DaysFromCivil(y + 1, 1, 1) : DaysFromCivil(y, m + 1, 1);
  if (days >= nextMonth) return false;
  // Local midnights: a day of a clock change is 23 or 25 hours long.
  auto midnight = [](int year, int month, int mday) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    // A negative value makes mktime find out itself whether summer time applies on that date.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t)) * 1000;
  };
  fromMs = midnight(y, m, d);
  // mktime carries a day past the month's end over, so 32 December becomes 1 January.
  toMs = midnight(y, m, d + 1);
  // A failed mktime gives -1000 here, so two failures are equal and refused.
  return toMs > fromMs;
}
