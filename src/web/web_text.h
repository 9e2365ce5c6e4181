#pragma once
// Pieces of the browser interface that read what a client sent or write what a browser
// shows: path segments, query values, byte ranges, and the escapes of HTML, JSON and the
// metrics text.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// The path of a request target split at "/" before percent-escapes are decoded, each
// segment decoded on its own: an escaped "/" stays inside its segment and can never make
// a path. Empty segments are dropped ("/a//b/" -> {"a", "b"}). The query is not part of it.
std::vector<std::string> SplitWebPath(std::string_view target);
// The decoded value of key in the target's query ("" when absent).
std::string QueryValue(std::string_view target, std::string_view key);

// What a Range header asks of a body of size bytes.
struct TByteRange {
  enum class TKind { Whole, Partial, Unsatisfiable };
  TKind Kind = TKind::Whole;
  uint64_t First = 0;  // Partial: first and last byte, inclusive
  uint64_t Last = 0;
};
// One "bytes=" range (first-last, first-, -suffix). A header that is not understood, or
// asks for several ranges, gets the whole body, as HTTP allows; a well-formed range that
// lies wholly beyond the end is unsatisfiable (416).
TByteRange ParseByteRange(std::string_view header, uint64_t size);

// &, <, >, " and ' as entities: safe in element text and quoted attributes.
std::string HtmlEscape(std::string_view text);
// A JSON string literal with its quotes. UTF-8 passes through; control characters, "<"
// and ">" become \u escapes, so the text is inert wherever it lands.
std::string JsonString(std::string_view text);
// The same literal added to the end of out.
void AppendJsonString(std::string& out, std::string_view text);
// A label value of the metrics text (backslash, quote and line feed escaped).
std::string MetricsLabel(std::string_view text);
// A path segment with everything but unreserved characters percent-encoded.
std::string UrlSegment(std::string_view text);

// An ISO 8601 time with its UTC offset ("2026-12-18T14:32:00+03:00", "...T11:32:00.250Z",
// seconds and milliseconds optional) as milliseconds since 1970 (UTC). false: not such a time,
// or no offset (a time without one names no moment).
bool ParseIsoTime(std::string_view text, int64_t& unixMs);
// The moment in the server's local time, with milliseconds and its UTC offset.
std::string IsoLocalTime(int64_t unixMs);
// The same for many moments in a row (a day's list), added to the end of out: the time zone
// is looked up once an hour of them instead of for each. One object per thread.
class TIsoLocalTimes {
 public:
  void Append(std::string& out, int64_t unixMs);

 private:
  int64_t FHour =
      std::numeric_limits<int64_t>::min();  // hours since 1970 (UTC) that FOffset was looked up for
  long FOffset = 0;                         // seconds east of UTC at the start of that hour
  bool FSteady = false;  // the same offset at its end: it holds for the whole hour
};
// A day "YYYY-MM-DD" as its first and past-the-last millisecond in the server's local time.
// false: not such a day.
bool LocalDayBounds(std::string_view day, int64_t& fromMs, int64_t& toMs);
