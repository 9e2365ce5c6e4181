// The arithmetic, Boolean and function stages, each fed directly, over the fake runtime.
#include <gtest/gtest.h>

#include <string>

#include "conditions/arithmetic_analizer.h"
#include "conditions/bool_analizer.h"
#include "conditions/conditions_tags.h"
#include "conditions/conditions_text.h"
#include "conditions/function_analizer.h"
#include "runtime_fixture.h"

using pvs::conditions::kSyntaxErrorText;

namespace {

// Held as a std::string so that the tables can put a literal in front of it with "+".
const std::string kSyntax = kSyntaxErrorText;

// Each stage takes pointers to the ones it calls, so the members stand in order of dependence:
// tags, arithmetic, Boolean, functions. All share one tag list, so a reference moved by one call
// is what the next call over that tag sees.
class Evaluators : public TRuntimeTest {
 protected:
  TConditionsTagList tags;
  TArithmeticAnalizer arithmetic{&tags};
  TBoolAnalizer booleans{&tags, &arithmetic};
  TFunctionAnalizer functions{&tags, &arithmetic, &booleans};
};

// Powers group from the right, 2^(3^2) = 512, and a leading sign binds tighter than "^", so "-2^2"
// is 4. Exponents are rounded to an integer with ties to even: 2.5 becomes 2 and 3.5 becomes 4. A
// missing operand counts as 0, which makes "*3" zero and "--2" equal to -0 - 2. The literal
// 2147483520 is the largest single-precision number below 2^31.
TEST_F(Evaluators, ArithmeticValues) {
  struct Case {
    const char* text;
    float value;
  } cases[] = {
      {"2+3*4", 14},      {"(2+3)*4", 20},   {"2^3^2", 512},   {"2^0", 1},
      {"2^-1", 1},        {"2^2.5", 4},      {"2^3.5", 16},    {"2^0.4", 1},
      {"7-2-1", 4},       {"8/2/2", 2},      {"1,5*2", 3},     {"1.5*2", 3},
      {"TAG1 + 1", 3.5f}, {"-2^2", 4},       {"*3", 0},        {"()", 0},
      {"--2", -2},        {"2+", 2},         {"+5", 5},        {"1E5", 100000},
      {".5*2", 1},        {"tag1*2", 5},     {"2147483520", 2147483520.0f},
      // single precision: 2^24 + 1 is not representable
      {"16777216 + 1", 16777216}, {"BIG", 16777216},
      {"(((((((((1)))))))))", 1}, {"-(2+3)", -5}, {"0-0.1", -0.1f},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // No row expects -1, so a result that was never written shows up, also where 0 is expected.
    float value = -1;
    EXPECT_EQ(arithmetic.Evaluate(text, value), 0) << c.text << ": " << arithmetic.ErrorText;
    EXPECT_EQ(value, c.value) << c.text;
    // Evaluate consumes its text; after success nothing may remain.
    EXPECT_EQ(text, "") << c.text;
  }
}

// The message is built from the unread rest, the offending token in parentheses and the syntax
// text: for "NOPE + 1" the rest is "+ 1" and the token NOPE. Leftover text outranks a division by
// zero: "1/0" gives -4, but in "1/0 + 2" the "+" is still unread and the code becomes -2. The
// literal 2147483647 is refused because it rounds to 2^31 in single precision.
TEST_F(Evaluators, ArithmeticErrors) {
  struct Case {
    std::string text;
    int code;
    std::string message;
    std::string rest;
  } cases[] = {
      {"1/0", -4, "Ошибка деления на нуль", ""},
      {"1/0 + 2", -2, "2(+) " + kSyntax, "2"},
      {"(1+2", -5, "Ожидаются парные круглые скобки.", ""},
      {"1+2)", -2, "()) " + kSyntax, ""},
      {"3 4", -2, "(4) " + kSyntax, ""},
      {"A % B", -2, "B(%) " + kSyntax, "B"},
      {"", -2, kSyntax, ""},
      {"   ", -2, kSyntax, ""},
      {"3000000000", -2, "(3000000000) " + kSyntax, ""},
      {"2147483647", -2, "(2147483647) " + kSyntax, ""},
      {"1 + 1E999", -2, "(1E999) " + kSyntax, ""},
      {"NOPE + 1", -2, "+ 1(NOPE) " + kSyntax, "+ 1"},
      {"1E-5", -2, "-5(1E) " + kSyntax, "-5"},
      {"1 : 2", -2, "2(:) " + kSyntax, "2"},
      {"(1/0)", -2, "()) " + kSyntax, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    float value = 0;
    EXPECT_EQ(arithmetic.Evaluate(text, value), c.code) << c.text;
    EXPECT_EQ(arithmetic.ErrorText, c.message) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
  // The analyser stays usable after any error.
  std::string text = "1+1";
  float value = 0;
  EXPECT_EQ(arithmetic.Evaluate(text, value), 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(arithmetic.ErrorText, "");
}

// The limit turns endless recursion into code -2. Parentheses nest, and so does "^", since it
// groups from the right; 150 levels of parentheses must still work.
TEST_F(Evaluators, ArithmeticNestingIsBounded) {
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {std::string(150, '(') + "1" + std::string(150, ')'), 0},
      {std::string(100000, '(') + "1" + std::string(100000, ')'), -2},
      {std::string(100000, '(') , -2},
      {"2" + std::string(100000, '^'), -2},
      // Signs do not nest: "--" is a negated missing operand minus the rest.
      {std::string(100000, '-') + "1", 0},
  };
  std::string power = "2";
  while (power.size() < 200000) power += "^2";
  // Replaces the fourth row, as a repeated two-character piece cannot be written with the
  // std::string fill constructor. The index depends on the row order, so a row inserted above it
  // needs a new index here.
  cases[3].text = power;
  for (const auto& c : cases) {
    std::string text = c.text;
    float value = 0;
    EXPECT_EQ(arithmetic.Evaluate(text, value), c.code) << c.text.substr(0, 20);
  }
}

// A bare number is rounded to an integer, ties to even, and is TRUE unless that gives 0: 0.5 and
// -0.5 are FALSE, -0.6 and 1.5 are TRUE. AND and OR have equal rank, so "TRUE OR FALSE AND FALSE"
// is (TRUE OR FALSE) AND FALSE. Numbers compare in single precision, where 16777217 equals
// 16777216. A missing ")" is accepted after a comparison, as in "(A > 1".
TEST_F(Evaluators, BooleanResults) {
  // A=5 B=1 C=3
  struct Case {
    const char* text;
    bool result;
  } cases[] = {
      {"TRUE", true},        {"FALSE", false},      {"1", true},        {"0.4", false},
      {"0.5", false},        {"-0.5", false},       {"1.5", true},      {"-0.6", true},
      {"2.5", true},         {"B > 1", false},      {"B >= 1", true},   {"B => 1", true},
      {"B == 1", true},      {"B <> 1", false},     {"B <= 1", true},   {"B < 1", false},
      {"A >> 1", true},
      {"(A > 1) AND (B < 2) OR (C = 3)", true},
      {"(A > 9) AND (B < 2) OR (C = 4)", false},
      {"((A > 1) AND (B < 2)) OR (C = 3)", true},
      {"TRUE OR FALSE AND FALSE", false},  // equal rank, left to right
      {"NOT (A > 1)", false},  {"NOT 0", true},  {"NOT 3", false},  {"NOT FALSE", true},
      {"(A > 1", true},        {" TRUE  AND  FALSE ", false},
      {"(A - 5) OR (B)", true}, {"(NOT A) AND TRUE", false},
      {"(A + 1) * 2 > 11", true}, {"(A + 1) * 2 > 12", false},
      {"()", false},           {"16777217 = 16777216", true},
      {"TAG1 = 2.5", true},    {"(TRUE)", true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a row also fails if Evaluate leaves the
    // result unwritten.
    bool result = !c.result;
    EXPECT_EQ(booleans.Evaluate(c.text, result), 0) << c.text << ": " << booleans.ErrorText;
    EXPECT_EQ(result, c.result) << c.text;
  }
}

// Comparisons joined by AND need parentheses of their own: "A > 1 AND B < 2" is refused, while the
// same text with both sides in parentheses is valid. NOT is likewise refused straight after AND.
// Here "(TRUE" fails with -5, although an unclosed group holding a comparison is accepted.
TEST_F(Evaluators, BooleanErrors) {
  struct Case {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"B <>= 1", -2, kSyntax},
      {"A > 1 AND B < 2", -2, kSyntax},
      {"TRUE AND NOT FALSE", -2, kSyntax},
      {"(TRUE", -5, "Ожидаются парные круглые скобки."},
      {")", -5, "Ожидаются парные круглые скобки."},
      {"TRUE)", -5, "Ожидаются парные круглые скобки."},
      {"", -2, kSyntax},
      {"A OR B", -2, "(AORB) " + kSyntax},  // the words join into one operand
      {"1 / 0 > 1", -4, "Ошибка деления на нуль"},
      {"NOPE", -2, "(NOPE) " + kSyntax},
      {"TRUE XOR FALSE", -2, kSyntax},
      {"A >", -2, kSyntax},
  };
  for (const auto& c : cases) {
    bool result = false;
    EXPECT_EQ(booleans.Evaluate(c.text, result), c.code) << c.text;
    EXPECT_EQ(booleans.ErrorText, c.message) << c.text;
  }
}

// Leading blanks count towards the position. The ">" is character 13 of the text, so 980 blanks
// put it at 993, where it is found, and 995 blanks put it at 1008, beyond the search.
TEST_F(Evaluators, ComparisonsFromPosition1000OnAreNotSought) {
  // Found, the group around the comparison is the whole text and stays arithmetic.
  const std::string text = "(A + 1) * 2 > 11";
  bool result = false;
  EXPECT_EQ(booleans.Evaluate(std::string(980, ' ') + text, result), 0);
  EXPECT_TRUE(result);
  // Not sought: the plain group is reduced on its own and the rest no longer parses.
  EXPECT_EQ(booleans.Evaluate(std::string(995, ' ') + text, result), -2);
}

// Calls are replaced by their result as text, inner ones before outer ones. The character after
// the closing parenthesis is dropped, and if text still follows, ", " is put in between: "COS( 0
// )Ж < 2" loses the letter and becomes "1.0000," followed by two blanks and "< 2". A result with
// text before it gets one more blank in front. Large results use the unsigned exponent form, so
// they read back as one token.
TEST_F(Evaluators, FunctionExpansion) {
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"X > GETMAXWORKRANGE( X )", "X >  12.3400"},
      {"GETMAXWORKRANGE( X ) < X", "12.3400, < X"},
      {"CHANGED( A ) OR (B > 1)", "TRUE, OR (B > 1)"},
      {"MIN( SIN( 0 ), 2 )", "0.0000"},
      {"max(1, 2)", "2.0000"},
      {"COS( 0 )", "1.0000"},
      {"SIN( 2^70 )", "0.0000"},
      {"MAX( 2^30*4, 1 )", "4.2949673E9"},
      {"GETMINVALUE( T )", "-100.0000"},
      {"GETMAXVALUE(T)", "100.0000"},
      {"GETMINWORKRANGE ( T )", "0.0000"},
      {"1 + MIN(3, MAX(1, 2)) * 2", "1 +  2.0000, * 2"},
      {"NOTHING HERE", "NOTHING HERE"},
      {"MIN", "MIN"},  // a name is a call only before a separator
      {"MAX( 1.5, -2 )", "1.5000"},
      // The whole character after ")" goes, however many bytes it has.
      {"COS( 0 )Ж < 2", "1.0000,  < 2"},
      {"COS( 0 )\u00a0< 2", "1.0000, < 2"},
      {"COS( 0 )\u20ac< 2", "1.0000, < 2"},
      {"COS( 0 )\U0001F600< 2", "1.0000, < 2"},
      {"COS( 0 )Ж", "1.0000"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(functions.ExpandCalls(text), 0) << c.text << ": " << functions.ErrorText;
    EXPECT_EQ(text, c.expanded) << c.text;
  }
}

// Parameters are split at commas, so "1,5" counts as two and a decimal comma cannot be used inside
// a call. "SIN()" fails as a malformed call with -8, whereas "SIN( )" is a call with an empty
// parameter, -10. For a bad numeric parameter the code is the one arithmetic returned, -2 or -4,
// under the same message, and the text before the function name includes what arithmetic left
// unread, such as the "2" of "1 % 2".
TEST_F(Evaluators, FunctionErrors) {
  const std::string num = "Ожидается числовой параметр функции.";
  const std::string nf = "Переменная с таким именем не найдена.";
  struct Case {
    const char* text;
    int code;
    std::string message;
  } cases[] = {
      {"MAX( 1, 2, 3 )", -11, "Max: Функция требует двух параметров."},
      {"MIN( 1 )", -11, "Min: Функция требует двух параметров."},
      {"BECOMEHIERTHAN( T, 1,5 )", -11, "BecomeHierThan: Функция требует двух параметров."},
      {"BECOMEINRANGE( T, 1 )", -11, "BecomeInRange: Функция требует трех параметров."},
      {"BECOMEOUTOFRANGE( T )", -11, "BecomeOutOfRange: Функция требует трех параметров."},
      {"BECOMELOWERTHAN( T )", -11, "BecomeLowerThan: Функция требует двух параметров."},
      {"SIN()", -8, "SIN: Ошибка декодировки параметров вызываемой функции."},
      {"MIN > 1", -8, "MIN: Ошибка декодировки параметров вызываемой функции."},
      {"COS( 1", -8, "COS: Ошибка декодировки параметров вызываемой функции."},
      {"SIN( )", -10, "Sin: Функция требует наличие параметров."},
      {"COS( )", -10, "Cos: Функция требует наличие параметров."},
      {"MIN( )", -10, "Min: Функция требует наличие параметров."},
      {"CHANGED( )", -10, "Changed: Функция требует наличие хотя бы одного параметра."},
      {"GETMINVALUE( )", -10, "Min: Функция требует наличие параметров."},
      {"GETMAXVALUE( )", -10, "Max: Функция требует наличие параметров."},
      {"GETMINWORKRANGE( )", -10, "GetMinWorkRange: Функция требует наличие параметра."},
      {"GETMAXWORKRANGE( )", -10, "GetMaxWorkRange: Функция требует наличие параметра."},
      {"BECOMEHIERTHAN( )", -10, "BecomeHierThan: Функция требует наличие параметров."},
      {"BECOMELOWERTHAN( )", -10, "BecomeLowerThan: Функция требует наличие параметров."},
      {"BECOMEINRANGE( )", -10, "BecomeInRange: Функция требует наличие параметров."},
      {"BECOMEOUTOFRANGE( )", -10, "BecomeOutOfRange: Функция требует наличие параметров."},
      {"BECOMEINRANGE( T, 10, 0 )", -12, "BecomeInRange: Нижнее значение диапазона больше верхнего."},
      {"BECOMEOUTOFRANGE( T, 1, 0 )", -12,
       "BecomeOutOfRange: Нижнее значение диапазона больше верхнего."},
      {"CHANGED( NOPE )", -1, "NOPE :Changed: " + nf},
      {"GETMINVALUE( nope )", -1, "NOPEMin: " + nf},
      {"GETMAXVALUE( NOPE )", -1, "NOPEMax: " + nf},
      {"GETMINWORKRANGE( NOPE )", -1, "NOPE: GetMinWorkRange: " + nf},
      {"GETMAXWORKRANGE( NOPE )", -1, "NOPE: GetMaxWorkRange: " + nf},
      {"BECOMEHIERTHAN( NOPE, 1 )", -1, "NOPE:BecomeHierThan: " + nf},
      {"BECOMELOWERTHAN( NOPE, 1 )", -1, "NOPE:BecomeLowerThan: " + nf},
      {"BECOMEINRANGE( NOPE, 1, 2 )", -1, "NOPE:BecomeInRange: " + nf},
      {"BECOMEOUTOFRANGE( NOPE, 1, 2 )", -1, "NOPE:BecomeOutOfRange: " + nf},
      {"BECOMEHIERTHAN( T, 1 2 )", -2, "T::BecomeHierThan: " + num},
      {"BECOMELOWERTHAN( T, 1 % 2 )", -2, "T:2:BecomeLowerThan: " + num},
      {"BECOMEINRANGE( T, 1 % 2, 5 )", -2, "T:2:BecomeInRange: " + num},
      {"BECOMEINRANGE( T, 0, 1 % 2 )", -2, "T:2::BecomeInRange: " + num},
      {"BECOMEOUTOFRANGE( T, 1/0, 5 )", -4, "T::BecomeOutOfRange: " + num},
      {"SIN( 2 3 )", -2, ":Sin: " + num},
      {"COS( Q + 1 )", -2, "+ 1:Cos: " + num},
      {"MIN(2,SIN(1))", -2, "(1):Min: " + num},  // "2,SIN" is one word: no inner call
      {"MAX( 1, 3000000000 )", -2, ":Max: " + num},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(functions.ExpandCalls(text), c.code) << c.text;
    EXPECT_EQ(functions.ErrorText, c.message) << c.text;
  }
}

// A is new, so it counts as changed before NOPE stops the walk. The text is rewritten to TRUE even
// though -1 is returned, so a caller has to test the code before using the text.
TEST_F(Evaluators, ChangedAfterAnEarlierChangeStillAnswersTrue) {
  std::string text = "CHANGED( A, NOPE, B )";
  EXPECT_EQ(functions.ExpandCalls(text), -1);
  EXPECT_EQ(text, "TRUE");
  // B was never examined: its reference is still 10 below its value.
  EXPECT_EQ(tags.Count(), 1);
}

TEST_F(Evaluators, CallsOverOneTagShareTheReference) {
  // Caches T while its value is 5. If the first lookup came after the change to 12, the reference
  // would start at 12 and both calls would be FALSE.
  ASSERT_NE(tags.GetTag("T"), nullptr);
  fake->SetValue("T", 12);
  std::string text = "BECOMEHIERTHAN( T, 10 ) BECOMEHIERTHAN( T, 10 )";
  EXPECT_EQ(functions.ExpandCalls(text), 0);
  // Calls are expanded from left to right: the first sees 5 to 12 and moves the reference, so the
  // second sees 12 to 12.
  EXPECT_EQ(text, "TRUE,  FALSE");
}

// Nested calls have their own limit, reported as -8 like other malformed calls, and not as the -2
// that arithmetic gives for deep parentheses.
TEST_F(Evaluators, CallNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "SIN(";
  deep += "0";
  deep += std::string(5000, ')');
  EXPECT_EQ(functions.ExpandCalls(deep), -8);
  std::string shallow = "SIN(SIN(SIN(0)))";
  EXPECT_EQ(functions.ExpandCalls(shallow), 0);
  EXPECT_EQ(shallow, "0.0000");
}

}  // namespace
