// What a client sends (paths, queries, ranges) read safely; what a browser receives escaped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "web/web_text.h"

namespace {

using TStrings = std::vector<std::string>;

// The path is cut at "?" or "#", split at literal slashes, and only then is each piece decoded.
// Decoding first would turn "%2F" into a separator and give "Cam1%2F..%2FCam2" extra levels. Empty
// pieces disappear, so "/" gives an empty list and doubled or trailing slashes change nothing. A
// ".." segment comes back as plain text and is not resolved against the segment before it.
TEST(WebText, PathSegmentsAreDecodedOneByOne) {
  const struct {
    const char* Target;
    TStrings Want;
  } cases[] = {
      {"/", {}},
      {"/api/cameras?x=1/2", {"api", "cameras"}},
      {"//camera//Cam1/", {"camera", "Cam1"}},
      // An escaped slash stays inside its segment: it can never add a path level.
      {"/recordings/Cam1/..%2F..%2Fsecret", {"recordings", "Cam1", "../../secret"}},
      {"/recordings/Cam1%2F..%2FCam2/f.mp4", {"recordings", "Cam1/../Cam2", "f.mp4"}},
      {"/recordings/%2e%2e/%2e%2e/x", {"recordings", "..", "..", "x"}},
      {"/camera/%D0%9A%D0%B0%D0%BC%D0%B5%D1%80%D0%B0", {"camera", "Камера"}},
      {"/live/Cam%201#frag", {"live", "Cam 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWebPath(c.Target), c.Want) << c.Target;
}

// Names match whole, so "pages" does not answer for "page", and the first of several equal names
// wins. The fragment is dropped before the search, and the value is percent-decoded. An absent
// name yields the empty string.
TEST(WebText, QueryValues) {
  EXPECT_EQ(QueryValue("/a?page=3", "page"), "3");
  EXPECT_EQ(QueryValue("/a?x=1&page=12&page=4", "page"), "12");
  EXPECT_EQ(QueryValue("/a?pages=3", "page"), "");
  EXPECT_EQ(QueryValue("/a?download=%31#page=2", "download"), "1");
  EXPECT_EQ(QueryValue("/a?x=1#page=2", "page"), "");
  EXPECT_EQ(QueryValue("/a", "page"), "");
}

TEST(WebText, ByteRanges) {
  using K = TByteRange::TKind;
  const struct {
    const char* Header;
    uint64_t Size;
    K Kind;
    // Both ends are inclusive: "bytes=0-99" covers 100 bytes, and the last valid position for a
    // size of 1000 is 999. A suffix counts back from the end, so "bytes=-10" starts at 1000 - 10 =
    // 990, and one longer than the body starts at 0.
    uint64_t First, Last;
  } cases[] = {
      {"bytes=0-99", 1000, K::Partial, 0, 99},
      {"bytes=100-", 1000, K::Partial, 100, 999},
      {"BYTES = 5-5 ", 1000, K::Whole, 0, 0},  // blanks around "=" are not the syntax
      {" bytes=5-5", 1000, K::Partial, 5, 5},
      {"bytes=990-5000", 1000, K::Partial, 990, 999},
      {"bytes=-10", 1000, K::Partial, 990, 999},
      {"bytes=-5000", 1000, K::Partial, 0, 999},
      {"bytes=999-", 1000, K::Partial, 999, 999},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=1000-1001", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=-1", 0, K::Unsatisfiable, 0, 0},
      // Not understood: the whole body, as if no Range had been sent.
      {"bytes=5-4", 1000, K::Whole, 0, 0},
      {"bytes=0-1,4-5", 1000, K::Whole, 0, 0},
      {"bytes=a-b", 1000, K::Whole, 0, 0},
      {"bytes=+1-2", 1000, K::Whole, 0, 0},
      {"bytes=-", 1000, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", 1000, K::Whole, 0, 0},
      {"items=0-1", 1000, K::Whole, 0, 0},
      {"", 1000, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    const TByteRange r = ParseByteRange(c.Header, c.Size);
    EXPECT_EQ(r.Kind, c.Kind) << c.Header;
    // Positions are compared only for a partial range; the other kinds leave First and Last
    // unchecked here.
    if (c.Kind == K::Partial) {
      EXPECT_EQ(r.First, c.First) << c.Header;
      EXPECT_EQ(r.Last, c.Last) << c.Header;
    }
  }
}

TEST(WebText, Escapes) {
  // One string carries markup, both quote characters, an ampersand, a newline, a backslash, a
  // control byte and UTF-8, so each escaper also shows what it leaves alone.
  const std::string hostile = "<img src=x onerror=\"a('1')\">&\n\\\x01Камера";
  EXPECT_EQ(HtmlEscape(hostile),
            "&lt;img src=x onerror=&quot;a(&#39;1&#39;)&quot;&gt;&amp;\n\\\x01Камера");
  EXPECT_EQ(JsonString(hostile),
            "\"\\u003cimg src=x onerror=\\\"a('1')\\\"\\u003e&\\n\\\\\\u0001Камера\"");
  EXPECT_EQ(MetricsLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // A space becomes %20, not a plus sign, and non-ASCII text is escaped byte by byte as UTF-8.
  EXPECT_EQ(UrlSegment("(000)_Камера 1.mp4"), "%28000%29_%D0%9A%D0%B0%D0%BC%D0%B5%D1%80%D0%B0%201.mp4");
  // What UrlSegment writes, SplitWebPath reads back as one segment.
  const std::string name = "a/b?c#d%e";
  EXPECT_EQ(SplitWebPath("/x/" + UrlSegment(name)), (TStrings{"x", name}));
}

}  // namespace

TEST(WebText, IsoTimes) {
  const struct {
    const char* Text;
    // Seconds and the colon in the offset are optional, but the offset itself is required, a
    // decimal point needs digits after it, and nothing may follow. Local time minus offset gives
    // UTC: 06:02 at -05:30 is 11:32Z.
    bool Ok;
    int64_t Ms;
  } cases[] = {
      {"2026-12-18T11:32:00Z", true, 1797593520000},
      {"2026-12-18T14:32:00+03:00", true, 1797593520000},
      {"2026-12-18T14:32:00+0300", true, 1797593520000},
      {"2026-12-18T06:02:00.250-05:30", true, 1797593520250},
      {"2026-12-18T11:32Z", true, 1797593520000},
      {"1969-12-31T23:59:59Z", true, -1000},
      {"2026-12-18T11:32:00", false, 0},  // no offset
      {"2026-13-18T11:32:00Z", false, 0},
      {"2026-12-18T24:00:00Z", false, 0},
      {"2026-12-18T11:32:00Zjunk", false, 0},
      {"2026-12-18T11:32:00.Z", false, 0},
      {"2026-12-18", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t ms = 0;
    EXPECT_EQ(ParseIsoTime(c.Text, ms), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(ms, c.Ms) << c.Text;
    }
  }
  // What the API writes reads back as the same moment, in any zone.
  for (const char* zone : {"UTC", "Europe/Moscow", "America/St_Johns"}) {
    setenv("TZ", zone, 1);
    // The C library's zone data is process-wide; tzset makes it take up the new TZ value.
    tzset();
    // -1500 is 23:59:58.500 on the last day of 1969, so the seconds must round down, not towards
    // zero, to keep the milliseconds positive.
    for (int64_t ms : {int64_t{1797593520250}, int64_t{0}, int64_t{-1500}}) {
      int64_t back = 0;
      const std::string text = IsoLocalTime(ms);
      EXPECT_TRUE(ParseIsoTime(text, back)) << zone << " " << text;
      EXPECT_EQ(back, ms) << zone << " " << text;
    }
  }
  // Without this, later tests in the process would run in the last zone of the loop.
  unsetenv("TZ");
  tzset();
}

// Many moments through one writer, in order, as a day's list is written: the offset looked up
// once an hour must not outlive a clock change, also one in the middle of a UTC hour.
TEST(WebText, IsoLocalTimesAcrossClockChanges) {
  const struct {
    const char* Zone;
    std::vector<std::pair<int64_t, const char*>> Times;
  } zones[] = {
      {"Europe/Berlin",
       {{1774744200000, "2026-03-29T01:30:00.000+01:00"},
        {1774745999999, "2026-03-29T01:59:59.999+01:00"},
        {1774746000000, "2026-03-29T03:00:00.000+02:00"},
        {1774749600250, "2026-03-29T04:00:00.250+02:00"}}},
      {"Australia/Lord_Howe",
       {{1775314799000, "2026-04-05T01:59:59.000+11:00"},
        {1775314800000, "2026-04-05T01:30:00.000+10:30"},
        {1791040200000, "2026-10-04T01:40:00.000+10:30"},
        {1791041399000, "2026-10-04T01:59:59.000+10:30"},
        {1791041400000, "2026-10-04T02:30:00.000+11:00"},
        {1791041500000, "2026-10-04T02:31:40.000+11:00"}}},
  };
  for (const auto& z : zones) {
    setenv("TZ", z.Zone, 1);
    tzset();
    // Each zone gets a new writer, since an offset remembered from the previous zone would be
    // wrong here.
    TIsoLocalTimes times;
    std::string all, expected;
    for (const auto& [ms, text] : z.Times) {
      // On Lord Howe in October the clock moves at 15:30Z. The entries at 15:10Z and 15:30Z share
      // a UTC hour but need +10:30 and +11:00, so one offset per UTC hour would misprint the
      // second.
      times.Append(all, ms);
      all += ' ';
      expected += std::string(text) + ' ';
      // The single-shot conversion is checked against the same text, which tells a wrong
      // conversion from an offset kept too long by the writer.
      EXPECT_EQ(IsoLocalTime(ms), text) << z.Zone;
    }
    EXPECT_EQ(all, expected) << z.Zone;
  }
  unsetenv("TZ");
  tzset();
}

// A day runs from local midnight to the next local midnight, so its start in Berlin in winter is
// 23:00Z of the day before. Dates that do not exist are refused, not rolled over into the next
// month, and the text must be exactly a four-digit year and two-digit month and day.
TEST(WebText, LocalDayBounds) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const struct {
    const char* Day;
    bool Ok;
    int64_t From, Hours;
  } cases[] = {
      {"2026-12-18", true, 1797548400000, 24},
      {"2026-03-29", true, 1774738800000, 23},  // clocks go forward
      {"2026-10-25", true, 1792879200000, 25},  // and back
      {"2028-02-29", true, 1835391600000, 24},
      {"2026-02-29", false, 0, 0},
      {"2026-04-31", false, 0, 0},
      {"2026-13-01", false, 0, 0},
      {"2026-12-00", false, 0, 0},
      {"2026-12-1", false, 0, 0},
      {"2026-12-18T00:00", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    int64_t from = 0, to = 0;
    EXPECT_EQ(LocalDayBounds(c.Day, from, to), c.Ok) << c.Day;
    if (c.Ok) {
      EXPECT_EQ(from, c.From) << c.Day;
      // The length must follow the clock change: 29 March lasts 23 * 3600000 = 82800000 ms, so
      // adding a fixed 24 hours to the start would run an hour into the next day.
      EXPECT_EQ(to - from, c.Hours * 3600000) << c.Day;
    }
  }
  unsetenv("TZ");
  tzset();
}
