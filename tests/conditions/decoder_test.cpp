// The tag cache, the decoder and the condition item over the fake runtime: normalisation,
// codes, the reference values of CHANGED and the crossing functions across evaluations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conditions/conditions_decoder.h"
#include "conditions/conditions_tags.h"
#include "conditions/conditions_text.h"
#include "runtime_fixture.h"

using pvs::conditions::kSyntaxErrorText;

namespace {

using TagList = TRuntimeTest;

// Four spellings name two tags, so the information record is fetched twice in all. The same
// pointer comes back for each spelling, Cyrillic letters included.
TEST_F(TagList, LooksUpOnceAndIgnoresLetterCase) {
  TConditionsTagList tags;
  TConditionTag* a = tags.GetTag("TAG1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tags.GetTag("Tag1"), a);
  EXPECT_EQ(tags.GetTag("тег1"), tags.GetTag("ТЕГ1"));
  EXPECT_EQ(tags.Count(), 2);
  EXPECT_EQ(fake->CallCount(TFakeScadaRuntime::TCall::TagInfo), 2);
  // Every lookup reads the value anew.
  const int reads = fake->CallCount(TFakeScadaRuntime::TCall::TagValue);
  fake->SetValue("TAG1", 7);
  EXPECT_EQ(tags.GetTag("tag1")->Value, 7);
  EXPECT_EQ(fake->CallCount(TFakeScadaRuntime::TCall::TagValue), reads + 1);
}

// ChangedRef starts 10 below the first value (5 - 10 = -5), which makes the first CHANGED over a
// new tag TRUE. The crossing references start at the value itself, so those functions need a real
// move before they answer TRUE.
TEST_F(TagList, NewTagReferences) {
  TConditionsTagList tags;
  TConditionTag* t = tags.GetTag("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Value, 5);
  EXPECT_EQ(t->ChangedRef, -5);
  EXPECT_EQ(t->HierRef, 5);
  EXPECT_EQ(t->LowerRef, 5);
  EXPECT_EQ(t->InRangeRef, 5);
  EXPECT_EQ(t->OutOfRangeRef, 5);
  const double workHigh = t->Info.WorkHigh;  // packed field: no reference to it
  EXPECT_EQ(workHigh, 10);
}

// A failed lookup leaves no trace in the cache. The name is therefore asked for again next time,
// and a tag that appears later is found without clearing the list.
TEST_F(TagList, UnknownNamesAreNotCached) {
  TConditionsTagList tags;
  const std::string longName(300, 'Z');
  // The explicit length keeps the part after the NUL; built from the literal alone, the name would
  // end at "A".
  const std::string nulName("A\0B", 3);
  for (const std::string& name : {std::string("NEW"), std::string(""), longName, nulName}) {
    EXPECT_EQ(tags.GetTag(name), nullptr) << name.size();
  }
  EXPECT_EQ(tags.Count(), 0);
  fake->AddTag("NEW", 3);
  ASSERT_NE(tags.GetTag("new"), nullptr);
  EXPECT_EQ(tags.Count(), 1);
}

TEST_F(TagList, FailedReads) {
  TConditionsTagList tags;
  // A first value read that fails: null, nothing cached.
  fake->SetFailure(TFakeScadaRuntime::TCall::TagValue, QEB_ERR_TIMEOUT);
  EXPECT_EQ(tags.GetTag("A"), nullptr);
  EXPECT_EQ(tags.Count(), 0);
  fake->SetFailure(TFakeScadaRuntime::TCall::TagValue, 0);
  ASSERT_NE(tags.GetTag("A"), nullptr);
  // Moves the live value away from the 5 in the information record, so that the check after the
  // next failure can tell which of the two is used.
  fake->SetValue("A", 8);
  EXPECT_EQ(tags.GetTag("A")->Value, 8);
  // A cached tag falls back to the value of its information record, not the last read.
  fake->SetFailure(TFakeScadaRuntime::TCall::TagValue, QEB_ERR_TIMEOUT);
  EXPECT_EQ(tags.GetTag("A")->Value, 5);
}

// Decode has already evaluated once and moved the reference, hence FALSE on the next call. After
// FreeAll the decoder still has its text and fetches the tag again, with a new reference 10 below
// the value, so CHANGED is TRUE once more.
TEST_F(TagList, FreeAllStartsTheReferencesAfresh) {
  TConditionsTagList tags;
  TConditionsDecoder decoder(&tags);
  decoder.Decode("CHANGED( A )");
  EXPECT_EQ(decoder.ResultText(), "True");
  EXPECT_FALSE(decoder.Evaluate());
  tags.FreeAll();
  EXPECT_EQ(tags.Count(), 0);
  EXPECT_TRUE(decoder.Evaluate());
}

// The decoder is given the address of the tag list, so the list is declared first: it is built
// before the decoder and destroyed after it. Tests reach into the same list to clear it or to
// inspect references.
class Decoder : public TRuntimeTest {
 protected:
  TConditionsTagList tags;
  TConditionsDecoder decoder{&tags};
};

// Upper-casing has to precede comment removal, or "rem nothing" would not be recognised. Comments
// must go before line breaks turn into blanks, otherwise "// first" would swallow the second line
// of its case. A text with nothing left counts as success with an empty result, which is distinct
// from "False".
TEST_F(Decoder, Results) {
  struct Case {
    std::string text;
    const char* result;
  } cases[] = {
      {"", ""},
      {"   \r\n  ", ""},
      {"// nothing", ""},
      {"rem nothing", ""},
      {"TRUE", "True"},
      {"false", "False"},
      {"a > 1", "True"},
      {"(a > 1)\r\nand (b < 2)", "True"},
      {"(A > 1)    AND\t(B < 2)", "True"},
      {"PREMIUM > 1", "True"},       // only "P" is left: P = 1
      {"тег1 > 4", "True"},          // Cyrillic letters upper-cased
      {"BECOMEHIERTHAN( T, 10 ) REM alarm", "False"},
      {"(A > 1) // first\r\nAND (B = 1)", "True"},
      {"X > GETMAXWORKRANGE( X )", "True"},
      {"(X > GETMAXWORKRANGE( X ))", "True"},  // the ")" after a call is dropped with it
      {"1 = MIN( A, B )", "True"},
      {"0 = SIN( 0 )", "True"},
  };
  for (const auto& c : cases) {
    decoder.Decode(c.text);
    EXPECT_EQ(decoder.ErrorCode(), 0) << c.text << ": " << decoder.ErrorText();
    EXPECT_EQ(decoder.ResultText(), c.result) << c.text;
    // The decoder hands back the text as it was given, with its comments, line breaks and letter
    // case, although it evaluates a normalised form.
    EXPECT_EQ(decoder.ConditionsText(), c.text);
  }
}

// Errors from the Boolean and arithmetic stages all surface as -7 and can be told apart by their
// message alone; function errors keep their own codes. The "glued comma" comes from call
// expansion: "CHANGED( A ) OR (B > 1)" turns into "TRUE, OR (B > 1)", the group becomes FALSE, and
// the words join into "TRUE,ORFALSE", which is no operand.
TEST_F(Decoder, Codes) {
  const std::string syntax = kSyntaxErrorText;
  struct Case {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"A > 1 AND B < 2", -7, syntax},
      {"GETMAXWORKRANGE( X ) < X", -7, "(12.3400,) " + syntax},
      {"CHANGED( A ) OR (B > 1)", -7, "(TRUE,ORFALSE) " + syntax},  // the glued comma
      {"(TRUE", -7, "Ожидаются парные круглые скобки."},
      {"1/0 > 1", -7, "Ошибка деления на нуль"},
      {"BECOMEINRANGE( T, 10, 0 )", -12, "BecomeInRange: Нижнее значение диапазона больше верхнего."},
      {"BECOMEHIERTHAN( NOPE, 1 )", -1, "NOPE:BecomeHierThan: Переменная с таким именем не найдена."},
      // The tag name in the message is trimmed, also before a dropped trailing comma.
      {"1 < GETMINVALUE( nosuch ,)", -1, "NOSUCHMin: Переменная с таким именем не найдена."},
      {"1 < GETMAXWORKRANGE(  нет  )", -1,
       "НЕТ: GetMaxWorkRange: Переменная с таким именем не найдена."},
      {"MIN( 1, Q )", -2, ":Min: Ожидается числовой параметр функции."},
      {"SIN()", -8, "SIN: Ошибка декодировки параметров вызываемой функции."},
      {"MIN > 1", -8, "MIN: Ошибка декодировки параметров вызываемой функции."},
      {"MAX( 1, 2, 3 )", -11, "Max: Функция требует двух параметров."},
      {"CHANGED( )", -10, "Changed: Функция требует наличие хотя бы одного параметра."},
  };
  for (const auto& c : cases) {
    decoder.Decode(c.text);
    EXPECT_EQ(decoder.ErrorCode(), c.code) << c.text;
    EXPECT_EQ(decoder.ErrorText(), c.message) << c.text;
    // A failed text leaves no result at all, so a caller cannot mistake it for a valid "False".
    EXPECT_EQ(decoder.ResultText(), "") << c.text;
  }
}

// Decoding a new text does not reset the tags. The first call moved the reference of A, so the
// second, naming the same tag in other letters, sees no change.
TEST_F(Decoder, LetterCaseDoesNotMatter) {
  decoder.Decode("changed( a )");
  EXPECT_EQ(decoder.ResultText(), "True");
  decoder.Decode("CHANGED( A )");  // the same tag reference: nothing changed since
  EXPECT_EQ(decoder.ResultText(), "False");
}

TEST_F(Decoder, EmptyOrFailedTextEvaluatesFalseWithoutTouchingTheRuntime) {
  for (const char* text : {"", "// nothing", "A > 1 AND B < 2"}) {
    decoder.Decode(text);
    // Counted after Decode, which may read tags itself, so that the comparison below covers
    // Evaluate alone.
    const int reads = fake->CallCount(TFakeScadaRuntime::TCall::TagValue);
    EXPECT_FALSE(decoder.Evaluate()) << text;
    EXPECT_EQ(fake->CallCount(TFakeScadaRuntime::TCall::TagValue), reads) << text;
  }
}

// A text that decoded well stays in use when a later evaluation fails. With A = 5 and B = 0 the
// division fails and the code is -7; with B = 2 the next call computes 2.5 > 1 and clears the
// code. The last step gives 0.5 > 1, a plain FALSE with code 0, so callers must read the code to
// tell the two kinds of FALSE apart.
TEST_F(Decoder, FailedEvaluationAnswersFalseOnceAndStaysArmed) {
  decoder.Decode("(A / B) > 1");
  ASSERT_EQ(decoder.ErrorCode(), 0);
  EXPECT_TRUE(decoder.Evaluate());
  fake->SetValue("B", 0);
  EXPECT_FALSE(decoder.Evaluate());
  EXPECT_EQ(decoder.ErrorCode(), -7);
  EXPECT_FALSE(decoder.ErrorText().empty());
  fake->SetValue("B", 2);
  EXPECT_TRUE(decoder.Evaluate());
  EXPECT_EQ(decoder.ErrorCode(), 0);
  fake->SetValue("A", 1);
  EXPECT_FALSE(decoder.Evaluate());
  EXPECT_EQ(decoder.ErrorCode(), 0);
}

// One value per evaluation: the first Decode, then Evaluate for each further value.
std::vector<bool> RunSequence(TFakeScadaRuntime& fake, TConditionsDecoder& decoder,
                      const std::string& text, const std::string& tag,
                      const std::vector<double>& values) {
  std::vector<bool> out;
  for (size_t i = 0; i < values.size(); ++i) {
    // Set before Decode, because the first lookup of the tag takes its starting reference from the
    // value of that moment.
    fake.SetValue(tag, values[i]);
    if (i == 0) {
      // Decode evaluates the text itself. An extra Evaluate on the first value would be a second
      // evaluation and could use up a crossing.
      decoder.Decode(text);
      EXPECT_EQ(decoder.ErrorCode(), 0) << decoder.ErrorText();
      out.push_back(decoder.ResultText() == "True");
    } else {
      out.push_back(decoder.Evaluate());
    }
  }
  return out;
}

// A crossing compares the reference with the new value and then moves the reference. For
// BECOMEHIERTHAN with limit 10, 5 to 10 is TRUE since reaching the limit counts, 10 to 12 is FALSE
// since it was already there, and 9 to 11 is TRUE again. Both range bounds count as inside for
// BECOMEINRANGE. For BECOMEOUTOFRANGE the step from the bound 0 to -1 gives FALSE. The last two
// rows take their limit from a nested call.
TEST_F(Decoder, CrossingSequences) {
  struct Case {
    const char* text;
    std::vector<double> values;
    std::vector<bool> results;
  } cases[] = {
      {"BECOMEHIERTHAN( T, 10 )", {5, 10, 12, 9, 11}, {false, true, false, false, true}},
      {"BECOMELOWERTHAN( T, 10 )", {15, 10, 8}, {false, true, false}},
      {"BECOMEINRANGE( T, 0, 10 )", {-5, 0, 5, 11, 10}, {false, true, false, false, true}},
      {"BECOMEOUTOFRANGE( T, 0, 10 )", {5, 11, 10, 0, -1}, {false, true, false, false, false}},
      {"BECOMELOWERTHAN( T, GETMINWORKRANGE( T ))", {5, 1, 0, -1, 3, 0},
       {false, false, true, false, false, true}},
      {"BECOMEHIERTHAN( T, GETMAXWORKRANGE( T ))", {5, 10, 10, 9, 10.5},
       {false, true, false, false, true}},
  };
  for (const auto& c : cases) {
    // All rows use tag T, so without this the reference left by one row would decide the first
    // answer of the next.
    tags.FreeAll();
    EXPECT_EQ(RunSequence(*fake, decoder, c.text, "T", c.values), c.results) << c.text;
  }
}

// An evaluation that answers TRUE also moves the references, which is why the same call without a
// new value is FALSE right after it.
TEST_F(Decoder, ChangedSequence) {
  decoder.Decode("CHANGED( A, B )");
  EXPECT_EQ(decoder.ResultText(), "True");  // new tags start 10 below their value
  EXPECT_FALSE(decoder.Evaluate());
  fake->SetValue("B", 4);
  EXPECT_TRUE(decoder.Evaluate());
  EXPECT_FALSE(decoder.Evaluate());
  fake->SetValue("A", 6);
  fake->SetValue("B", 5);
  EXPECT_TRUE(decoder.Evaluate());
  // Both references moved although A alone made the call TRUE.
  EXPECT_FALSE(decoder.Evaluate());
}

// T is looked up first, at 5, so that the references exist before the value moves to 7. A call
// refused for its bounds must leave InRangeRef at 5, or a crossing that happened meanwhile would
// be lost; the valid call then moves it to 7.
TEST_F(Decoder, BoundsErrorLeavesTheReferenceAlone) {
  TConditionTag* t = tags.GetTag("T");
  ASSERT_NE(t, nullptr);
  fake->SetValue("T", 7);
  decoder.Decode("BECOMEINRANGE( T, 10, 0 )");
  EXPECT_EQ(decoder.ErrorCode(), -12);
  EXPECT_EQ(t->InRangeRef, 5);
  decoder.Decode("BECOMEINRANGE( T, 0, 10 )");
  EXPECT_EQ(t->InRangeRef, 7);
}

// Very large or deeply nested texts must return a code instead of exhausting the stack. The
// commented text is over a million characters long yet succeeds, because the length limit applies
// to what remains after comments and surplus blanks are removed.
TEST_F(Decoder, HostileTextsEndInACode) {
  std::string nested = std::string(200000, '(') + "TRUE" + std::string(200000, ')');
  std::string unbalanced(1 << 20, '(');
  std::string calls;
  for (int i = 0; i < 100000; ++i) calls += "CHANGED(A) ";
  std::string comments;
  for (int i = 0; i < 100000; ++i) comments += "REM xxxxxxxx\r\n";
  comments += "TRUE";
  std::string bytes;
  // The step 7 is odd, so the sequence runs through all 256 byte values, among them NUL and bytes
  // that form no valid UTF-8.
  for (int i = 0; i < 1 << 16; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  struct Case {
    const std::string* text;
    // The rows point to the strings to avoid copying them, and the failure message below shows
    // just the first 16 bytes for the same reason of size.
    int code;
  } cases[] = {{&nested, -7}, {&unbalanced, -7}, {&calls, -7}, {&comments, 0}, {&bytes, -7}};
  for (const auto& c : cases) {
    decoder.Decode(*c.text);
    EXPECT_EQ(decoder.ErrorCode(), c.code) << c.text->substr(0, 16);
  }
  // Within the limit, moderately deep nesting still works.
  decoder.Decode(std::string(100, '(') + "A > 1" + std::string(100, ')'));
  EXPECT_EQ(decoder.ErrorCode(), 0) << decoder.ErrorText();
  EXPECT_EQ(decoder.ResultText(), "True");
}

// The limits count characters, not UTF-8 bytes: a Cyrillic text (two bytes a letter) just
// under each limit works, one character more does not.
TEST_F(Decoder, LimitsCountCharactersNotBytes) {
  // Sum of `terms` times Тег1 (5 each) plus a number of `zeros` zeros.
  auto sum = [](int terms, int zeros) {
    std::string s = "Тег1";
    for (int i = 1; i < terms; ++i) s += "+Тег1";
    // The length is 5 * terms + zeros characters: the first term has no "+", but the one before
    // the zeros makes up for it. The zeros read as the number 0, so they tune the length without
    // changing the sum.
    return s + "+" + std::string(static_cast<size_t>(zeros), '0');
  };
  // The comparison at character 999 is found, so the parentheses stay arithmetic; at 1000 it
  // is not looked for, the group becomes a truth value and the text fails.
  const std::string at999 = "(" + sum(198, 4) + ")*1>4";
  // The opening parenthesis, 198 * 5 + 4 characters of sum and ")*1" make 998, which puts ">" at
  // 999; one more zero moves it to 1000.
  const std::string at1000 = "(" + sum(198, 5) + ")*1>4";
  ASSERT_EQ(pvs::conditions::CharCount(at999.substr(0, at999.find('>') + 1)), 999u);
  ASSERT_GT(at999.find('>'), 1000u) << "the Cyrillic text is longer in bytes";
  // The normalised text: 16384 characters is the longest accepted.
  const std::string longest = sum(3276, 2) + ">4";
  // 3276 * 5 + 2 characters of sum and the two of ">4" make 16384, so the extra zero here exceeds
  // the limit by one.
  const std::string tooLong = sum(3276, 3) + ">4";
  ASSERT_EQ(pvs::conditions::CharCount(longest), 16384u);
  struct Case {
    const char* label;
    const std::string* text;
    int code;
  } cases[] = {{"comparison at 999", &at999, 0},
               {"comparison at 1000", &at1000, -7},
               {"16384 characters", &longest, 0},
               {"16385 characters", &tooLong, -7}};
  for (const auto& c : cases) {
    decoder.Decode(*c.text);
    EXPECT_EQ(decoder.ErrorCode(), c.code) << c.label << ": " << decoder.ErrorText();
    EXPECT_EQ(decoder.ResultText(), c.code == 0 ? "True" : "") << c.label;
  }
}

// Check trims the text, decodes it and returns the decoder's code, with 0 for an accepted
// condition. One item can be checked again and again: an error does not carry over to the next
// text, while the tags gathered by earlier checks stay in its list.
TEST_F(Decoder, ConditionItemChecksWithItsOwnTags) {
  TCondictionItem item;
  EXPECT_EQ(item.Name(), "DEFAULT");
  EXPECT_TRUE(item.OwnsTags());
  EXPECT_EQ(item.Check("  A > 1 AND B < 2\r\n"), -7);
  EXPECT_EQ(item.Text(), "A > 1 AND B < 2");
  EXPECT_EQ(item.ErrorText(), kSyntaxErrorText);
  EXPECT_EQ(item.Check("BECOMEINRANGE( T, 10, 0 )"), -12);
  EXPECT_EQ(item.Check("(A > 1) AND (B < 2)"), 0);
  EXPECT_EQ(item.ErrorCode(), 0);
  EXPECT_EQ(item.Decoder().ResultText(), "True");
  EXPECT_EQ(item.Tags()->Count(), 3);  // T, A and B

  // An item given a list uses it without owning it. The count of 1 below also shows that the first
  // item put its three tags elsewhere.
  TCondictionItem shared(&tags);
  EXPECT_FALSE(shared.OwnsTags());
  EXPECT_EQ(shared.Check("CHANGED( C )"), 0);
  EXPECT_EQ(tags.Count(), 1);
}

}  // namespace
