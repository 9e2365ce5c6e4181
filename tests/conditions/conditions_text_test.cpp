/*
 * Checks the helpers that the condition language rests on: cutting text into tokens, removing
 * comments and surplus blanks, and turning numbers into text and back. The text helpers change the
 * string they are given, so the tests work on copies and compare what is left. Number formatting
 * and token reading have to agree, because a formatted result is read again as part of a
 * condition; one test sends a number through both. Most tests walk a table of cases, and each
 * failure prints the input concerned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "conditions/conditions_text.h"
#include "conditions/number_format.h"

using namespace pvs::conditions;

namespace {

// Takes the text by value because NextToken cuts the token it returns off its argument. An empty
// token marks the end of the text, which is why blank input gives an empty list.
std::vector<std::string> Tokens(std::string text) {
  std::vector<std::string> out;
  for (std::string t = NextToken(text); !t.empty(); t = NextToken(text)) out.push_back(t);
  return out;
}

// Operators come out one character at a time: "<>=" gives three tokens, so joining them into one
// comparison is left to the reader of the tokens. Comma, underscore and "!" do not split, so
// "X1,5" stays whole.
TEST(TokenReader, SplitsAtTheThirteenDelimiters) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"A+B", {"A", "+", "B"}},
      {"1.5E3", {"1.5E3"}},
      {"X1,5", {"X1,5"}},
      {"A_B!", {"A_B!"}},
      {"A B", {"A", "B"}},
      {"   ", {}},
      {"", {}},
      {"<>=", {"<", ">", "="}},
      {"a:b%c^d", {"a", ":", "b", "%", "c", "^", "d"}},
      {"(x*y)/z", {"(", "x", "*", "y", ")", "/", "z"}},
      {"\tA\tB\t", {"A\tB"}},           // tabs are not delimiters, only trimmed
      {"1E-5", {"1E", "-", "5"}},       // no exponent sign inside a token
      {"Тег1 > 2", {"Тег1", ">", "2"}},  // letter case and UTF-8 untouched
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

// After a token is taken, the rest loses its outer blanks but keeps the inner ones: both blanks
// between "+" and "B" survive.
TEST(TokenReader, LeavesTheRestTrimmed) {
  std::string text = "  A  +  B  ";
  EXPECT_EQ(NextToken(text), "A");
  EXPECT_EQ(text, "+  B");
}

// The search repeats until the pattern is gone, so a run of four blanks shrinks to one. In
// "a\r\r\n\nb" the middle pair becomes a blank, and the CR and LF around it are then no longer
// adjacent, so they remain. The trim comes with the replacement, as the empty pattern shows by
// leaving the outer blanks alone.
TEST(ReplaceByBlank, CollapsesAndTrims) {
  struct Case {
    std::string pattern, text, result;
  } cases[] = {
      {"  ", "a    b  c ", "a b c"},
      {"  ", "     ", ""},
      {"\r\n", "a\r\nb\r\n\r\nc", "a b  c"},
      {"\r\n", "a\r\r\n\nb", "a\r \nb"},  // lone CR and LF stay
      {"", " a  b ", " a  b "},            // empty pattern: nothing happens
      {" ", "  a b  ", "a b"},             // a blank for a blank: only the trim
      {"ab", "aabb", "a b"},                // the first occurrence each time
  };
  for (auto c : cases) {
    ReplaceByBlank(c.pattern, c.text);
    EXPECT_EQ(c.text, c.result) << c.pattern;
  }
}

// REM needs no word boundary, so "PREMIUM" is cut after its "P". The line end itself stays, be it
// CR or LF, because it still separates the lines; blanks before the comment stay too.
TEST(StripComments, RemovesToTheLineEndWhereverTheLettersStand) {
  struct Case {
    std::string text, result;
  } cases[] = {
      {"PREMIUM > 1", "P"},
      {"A > 1 REM alarm", "A > 1 "},
      {"A REM x\r\nB // y\nC", "A \r\nB \nC"},
      {"// all", ""},
      {"REMREM\rX", "\rX"},
      {"A / / B", "A / / B"},
      {"rem", "rem"},  // exact letters: the decoder upper-cases first
  };
  for (auto c : cases) {
    StripComments(c.text);
    EXPECT_EQ(c.text, c.result);
  }
}

TEST(NumberText, FixedFourDecimalsEightSignificantDigits) {
  struct Case {
    double value;
    const char* point;
    const char* comma;
  } cases[] = {
      {12.5, "12.5000", "12,5000"},
      {-0.25, "-0.2500", "-0,2500"},
      {0, "0.0000", "0,0000"},
      {100, "100.0000", "100,0000"},
      {-2.5, "-2.5000", "-2,5000"},
      {12345.678901, "12345.6790", "12345,6790"},  // 8 significant digits
      {1234567.891, "1234567.9000", "1234567,9000"},
      {99999999.4, "99999999.0000", "99999999,0000"},
      {99999999.6, "1.0000000E8", "1,0000000E8"},  // rounds to 9 integer digits
      {123456789, "1.2345679E8", "1,2345679E8"},
      {-4294967296.0, "-4.2949673E9", "-4,2949673E9"},
      {0.00004, "0.0000", "0,0000"},
      {-0.00004, "0.0000", "0,0000"},  // no sign on a zero
      {0.00006, "0.0001", "0,0001"},
      {12.34, "12.3400", "12,3400"},
      {INFINITY, "INF", "INF"},
      {-INFINITY, "-INF", "-INF"},
      {NAN, "NAN", "NAN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFixedNumber(c.value, '.'), c.point) << c.value;
    EXPECT_EQ(FormatFixedNumber(c.value, ','), c.comma) << c.value;
  }
}

// The exponent carries no sign because "+" and "-" are delimiters and would break the number
// apart. Eight digits survive, so 123456789 reads back as 123456790.
TEST(NumberText, ExponentFormReadsBackAsOneNumberToken) {
  std::string text = FormatConditionNumber(123456789);
  std::string rest = text;
  EXPECT_EQ(NextToken(rest), text);
  auto value = ParseConditionNumber(text);
  ASSERT_TRUE(value);
  EXPECT_DOUBLE_EQ(*value, 123456790);
}

// An unsigned exponent and a point are allowed, a comma is not. Overflow is accepted as infinity
// here, so a caller that needs a finite value must test for it; underflow gives zero.
TEST(NumberText, ConditionNumberTokens) {
  struct Case {
    const char* token;
    bool ok;
    double value;
  } cases[] = {
      {"1", true, 1},       {"1.5", true, 1.5},  {".5", true, 0.5},    {"5.", true, 5},
      {"1E5", true, 1e5},   {"1e2", true, 100},  {"1.5E3", true, 1500}, {".", false, 0},
      {"1E", false, 0},     {"E5", false, 0},    {"1,5", false, 0},    {"1.5.3", false, 0},
      {"0x10", false, 0},   {"", false, 0},      {"1E999", true, INFINITY},
      {"1E-5", false, 0},   {"0E999999999999999999", true, 0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       true, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseConditionNumber(c.token);
    EXPECT_EQ(v.has_value(), c.ok) << c.token;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << c.token;
    }
  }
}

// Unlike condition tokens, these numbers may carry signs, a signed exponent and outer blanks, but
// the decimal separator must be the one passed in. Overflow is refused, while underflow is
// accepted as zero.
TEST(NumberText, RegionalNumbers) {
  struct Case {
    const char* text;
    char separator;
    bool ok;
    double value;
  } cases[] = {
      {"12,5", ',', true, 12.5},     {"12.5", ',', false, 0},     {"12.5", '.', true, 12.5},
      {" -1,5E+3 ", ',', true, -1500}, {"+2", '.', true, 2},      {"--", '.', false, 0},
      {"abc", ',', false, 0},        {"1,0000000E8", ',', true, 1e8}, {"", '.', false, 0},
      {"1.", '.', true, 1},          {"-", '.', false, 0},          {"1E999", '.', false, 0},
      {"1E-999", '.', true, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseRegionalNumber(c.text, c.separator);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
  }
}

}  // namespace
