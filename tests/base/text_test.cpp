/*
 * Tables of cases for the shared text helpers: trimming under three blank rules, comparison
 * without regard to ASCII case, and replacement. Each row is independent and names itself in the
 * failure message. Several rows hold bytes outside ASCII, because the program's texts are UTF-8
 * and such bytes must pass through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace {

using pvs::base::IsAsciiSpace;
using pvs::base::IsBlankOrControl;
using pvs::base::IsBlankOrTab;
using pvs::base::ReplaceAll;
using pvs::base::TBlankRule;
using pvs::base::Trim;
using pvs::base::TrimView;

TEST(Trim, EachRuleStripsItsBlanksFromBothEndsOnly) {
  const struct {
    const char* what;
    // The rule decides what counts as blank, so the same control character may be stripped in one
    // row and kept in another. Bytes of UTF-8 letters are negative where char is signed and must
    // not pass for codes up to 32.
    TBlankRule rule;
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"white space of every kind", IsAsciiSpace, " \t\n\v\f\r127.0.0.1 \t\n\v\f\r", "127.0.0.1"},
      {"inner blanks stay", IsAsciiSpace, "  a b\tc  ", "a b\tc"},
      {"other controls are data", IsAsciiSpace, "\x01pw\x1f", "\x01pw\x1f"},
      {"DEL is data", IsAsciiSpace, "\x7fpw\x7f", "\x7fpw\x7f"},
      {"only blanks", IsAsciiSpace, " \r\n\t", ""},
      {"empty", IsAsciiSpace, "", ""},
      {"UTF-8 letters are no blanks", IsAsciiSpace, " Камера ", "Камера"},
      {"file rule: every code up to 32", IsBlankOrControl, "\x01\x1f \tTag\x07\r\n", "Tag"},
      {"file rule keeps DEL", IsBlankOrControl, "\x7fTag\x7f", "\x7fTag\x7f"},
      {"file rule and UTF-8", IsBlankOrControl, "\x02Камера\x02", "Камера"},
      {"HTTP rule: blank and tab", IsBlankOrTab, " \tgzip, br\t ", "gzip, br"},
      {"HTTP rule keeps CR LF", IsBlankOrTab, "\r\nvalue\r\n", "\r\nvalue\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.text, c.rule), c.trimmed) << c.what;
    // The copying and the viewing form must agree on every row.
    EXPECT_EQ(TrimView(c.text, c.rule), c.trimmed) << c.what;
  }
  EXPECT_EQ(Trim("\v 127.0.0.5 \f"), "127.0.0.5") << "ASCII white space is the default";
}

TEST(SameTextAZ, OnlyAsciiLettersFoldCase) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"TRUE", "true", true},
      {"", "", true},
      {"basic", "basi", false},  // lengths differ
      {"[", "{", false},         // 32 apart, but not letters
      {"\xC0", "\xE0", false},   // Windows-1251 letters stay as they are
  };
  for (const auto& c : cases)
    EXPECT_EQ(pvs::base::SameTextAZ(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// In "aaa" the pair at 0 is replaced and the search goes on at 2, which leaves "ba". Replacing "a"
// by "aa" ends only because inserted text is not searched again. An empty search text, which would
// match everywhere, changes nothing.
TEST(ReplaceAll, ReplacesLeftToRightWithoutOverlapOrRescanning) {
  const struct {
    std::string text, from, to, result;
  } cases[] = {
      {"a;b;c", ";", ", ", "a, b, c"},
      {";a;", ";", "", "a"},
      {"aaa", "aa", "b", "ba"},
      {"aa", "a", "aa", "aaaa"},
      {"password=pw&pw", "pw", "***", "password=***&***"},
      {"line\r\nnext\r\n", "\r\n", " ", "line next "},
      {"nothing here", "x", "y", "nothing here"},
      {"unchanged", "", "y", "unchanged"},
      {"", "a", "b", ""},
      {"Камера 1", "Камера", "Cam", "Cam 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.result) << c.text << " / " << c.from;
}

}  // namespace
