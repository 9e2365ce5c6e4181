/*
 * Checks the life of a TEventInfoClass record: its condition text, its saved XML string, reading
 * that string back, and validation of its tag names. The tests build records with Make, and most
 * run them inside a SeparatorScope, because the decimal separator is state shared by the whole
 * process and the saved bounds depend on it. ExpectSame compares two records field by field. The
 * later tests go further out: one sends the saved string through the settings file, and the last
 * looks tag names up in the fake runtime that TRuntimeTest installs.
 */
#include <gtest/gtest.h>

#include <string>

#include "conditions/event_info.h"
#include "conditions/number_format.h"
#include "settings/pellmar_settings.h"
#include "settings/xml_data.h"
#include "runtime_fixture.h"

using pvs::conditions::RegionalDecimalSeparator;
using pvs::conditions::SetRegionalDecimalSeparator;

namespace {

// Runs with a regional separator and puts the previous one back.
class SeparatorScope {
 public:
  // The initialiser reads the current separator before the body replaces it. Restoring in the
  // destructor also covers a test that an ASSERT_ macro leaves early, so a comma cannot leak into
  // the next test.
  explicit SeparatorScope(char separator) : previous_(RegionalDecimalSeparator()) {
    SetRegionalDecimalSeparator(separator);
  }
  ~SeparatorScope() { SetRegionalDecimalSeparator(previous_); }

 private:
  char previous_;
};

// Arguments left out give zero bounds, unset flags and an empty identifier, so a table row names
// only what its case depends on. The flags are written explicitly because an attribute missing
// from a saved string reads as set.
TEventInfoClass Make(uint8_t kind, std::string data, double low = 0, double high = 0,
                     uint8_t useMin = 0, uint8_t useMax = 0, std::string id = "") {
  TEventInfoClass e;
  e.EventId = std::move(id);
  e.EventType = kind;
  e.DataStr = std::move(data);
  e.LowRange = low;
  e.HiRange = high;
  e.UseMinWorkRange = useMin;
  e.UseMaxWorkRange = useMax;
  return e;
}

// Uses EXPECT_ throughout, so one run reports all the fields that differ. EXPECT_DOUBLE_EQ allows
// a difference of a few units in the last place, which suits bounds that have been through text.
void ExpectSame(const TEventInfoClass& a, const TEventInfoClass& b, const std::string& what) {
  EXPECT_EQ(a.EventId, b.EventId) << what;
  EXPECT_EQ(a.EventType, b.EventType) << what;
  EXPECT_EQ(a.DataStr, b.DataStr) << what;
  EXPECT_DOUBLE_EQ(a.LowRange, b.LowRange) << what;
  EXPECT_DOUBLE_EQ(a.HiRange, b.HiRange) << what;
  EXPECT_EQ(a.UseMinWorkRange, b.UseMinWorkRange) << what;
  EXPECT_EQ(a.UseMaxWorkRange, b.UseMaxWorkRange) << what;
}

// The list for etChanged loses its final character, normally the closing semicolon: "A;B;C;"
// becomes "A, B, C", while "Тег" without one loses a letter. A set work-range flag replaces the
// number by a GET...WORKRANGE call and the bound is then ignored. Character 7 and line breaks in a
// user text become blanks, and an unknown kind such as 9 gives an empty text.
TEST(EventInfo, ConditionTexts) {
  struct Case {
    TEventInfoClass info;
    const char* text;
  } cases[] = {
      {Make(etChanged, "A;"), "CHANGED( A )"},
      {Make(etChanged, "A;B;C;"), "CHANGED( A, B, C )"},
      {Make(etChanged, " A;B; "), "CHANGED( A, B )"},
      {Make(etChanged, "Тег"), "CHANGED( Те )"},  // the last character, not the last byte
      {Make(etBecomeLower, "DG1_200", 12.5), "BECOMELOWERTHAN( DG1_200, 12.5000 )"},
      {Make(etBecomeLower, " T ", 0, 0, 1), "BECOMELOWERTHAN( T, GETMINWORKRANGE( T ))"},
      {Make(etBecomeHierThan, "T", 0, 100), "BECOMEHIERTHAN( T, 100.0000 )"},
      {Make(etBecomeHierThan, "T", 0, 0, 0, 1), "BECOMEHIERTHAN( T, GETMAXWORKRANGE( T ))"},
      {Make(etInRange, "DG1_200", 0, 100), "BECOMEINRANGE( DG1_200, 0.0000, 100.0000 )"},
      {Make(etInRange, "T", -2.5, 5, 1, 0), "BECOMEINRANGE( T, GETMINWORKRANGE( T ), 5.0000 )"},
      {Make(etOutOfRange, "DG1_200", 0, 0, 1, 1),
       "BECOMEOUTOFRANGE( DG1_200, GETMINWORKRANGE( DG1_200 ), GETMAXWORKRANGE( DG1_200 ) )"},
      {Make(etOutOfRange, "T", -2.5, 1e9), "BECOMEOUTOFRANGE( T, -2.5000, 1.0000000E9 )"},
      {Make(etUserDefine, "A > 1\x07" "AND B < 2"), "A > 1 AND B < 2"},
      {Make(etUserDefine, " (A > 1)\r\nOR (B > 1)\x07\x07 "), "(A > 1) OR (B > 1)"},
      {Make(etUserDefine, ""), ""},
      {Make(9, "T", 1, 2), ""},
  };
  // The expected texts hold a decimal point in both passes: the condition text does not follow the
  // regional separator, although the saved form does.
  for (char separator : {'.', ','}) {
    SeparatorScope scope(separator);
    for (const auto& c : cases) EXPECT_EQ(c.info.GetConditionText(), c.text) << separator;
  }
}

// Starts from a record with its fields all set, so a failed load that kept old values would show
// up. A text that is not an eventinfo element must return false and also clear the record.
TEST(EventInfo, DefaultConditionsValueReadsAsCleared) {
  for (char separator : {'.', ','}) {
    SeparatorScope scope(separator);
    TEventInfoClass e = Make(etInRange, "T", 1, 2, 1, 1, "id");
    EXPECT_FALSE(e.LoadFromString("False"));
    ExpectSame(e, TEventInfoClass(), "False");
    EXPECT_FALSE(e.LoadFromString("   "));
    EXPECT_FALSE(e.LoadFromString("<other a=\"1\" />"));
    EXPECT_EQ(e.GetConditionText(), "");
    const std::string zero = separator == '.' ? "0.0000" : "0,0000";
    // The cleared record is written in full, with kind 5, the user-defined one, and with bounds in
    // the regional separator.
    EXPECT_EQ(e.SaveToString(), "<eventinfo eventid=\"\" eventtype=\"5\" datastr=\"\" lowrange=\"" +
                                    zero + "\" hirange=\"" + zero +
                                    "\" useminworkrange=\"0\" usemaxworkrange=\"0\" />");
  }
}

// A user-defined text is stored as two hexadecimal digits per byte: "DG1" becomes 44 47 31.
TEST(EventInfo, SavedForm) {
  SeparatorScope scope(',');
  EXPECT_EQ(Make(etUserDefine, "DG1_200 > 100").SaveToString(),
            "<eventinfo eventid=\"\" eventtype=\"5\" datastr=\"4447315F323030203E20313030\" "
            "lowrange=\"0,0000\" hirange=\"0,0000\" useminworkrange=\"0\" "
            "usemaxworkrange=\"0\" />");
  // The other kinds keep their text readable and escape it without the closing semicolon: a double
  // quote becomes &quot, an apostrophe &bdquo.
  EXPECT_EQ(Make(etBecomeLower, "A\"<b>'", -12.5, 3, 1, 0, "id \"1\"").SaveToString(),
            "<eventinfo eventid=\"id &quot1&quot\" eventtype=\"1\" "
            "datastr=\"A&quot&ltb&gt&bdquo\" lowrange=\"-12,5000\" hirange=\"3,0000\" "
            "useminworkrange=\"1\" usemaxworkrange=\"0\" />");
  // A user text keeps its line break as character 7 and its letters in the code page of
  // the settings file.
  EXPECT_NE(Make(etUserDefine, "A > 1\x07" "AND B < 2").SaveToString().find("3E20310741"),
            std::string::npos);
  // In the Windows-1251 code page this letter is the single byte D2; its UTF-8 form would have
  // given the two bytes D0 A2.
  EXPECT_NE(Make(etUserDefine, "Т").SaveToString().find("datastr=\"D2\""), std::string::npos);
}

// Damaged attributes do not make the load fail; they fall back one at a time. A bound that is no
// number reads as 0, and a missing or unreadable kind as 5. Larger numbers keep their low 8 bits:
// 261 - 256 = 5 and 258 - 256 = 2. Hexadecimal data ends at the first bad or incomplete pair, so
// 414G42 gives "A" and 41424 gives "AB".
TEST(EventInfo, ReadingDefaultsAndDamage) {
  struct Case {
    const char* text;
    uint8_t kind;
    const char* data;
    double low, high;
    uint8_t useMin, useMax;
  } cases[] = {
      // Missing flags read as set, while Clear leaves them unset.
      {"<eventinfo eventtype=\"2\" datastr=\"T\" lowrange=\"1.5\" hirange=\"2,5\" />", 2, "T",
       1.5, 2.5, 1, 1},
      {"<eventinfo datastr=\"41\" />", 5, "A", 0, 0, 1, 1},  // missing kind: user-defined
      {"<eventinfo eventtype=\"x\" datastr=\"41\" />", 5, "A", 0, 0, 1, 1},
      {"<eventinfo eventtype=\"261\" datastr=\"4142\" />", 5, "AB", 0, 0, 1, 1},  // low 8 bits
      {"<eventinfo eventtype=\"1\" lowrange=\"abc\" hirange=\"\" useminworkrange=\"0\" "
       "usemaxworkrange=\"258\"/>", 1, "", 0, 0, 0, 2},
      {"<EventInfo eventtype=\"5\" datastr=\"414G42\" />", 5, "A", 0, 0, 1, 1},  // bad pair
      {"<eventinfo eventtype=\"5\" datastr=\"41424\" />", 5, "AB", 0, 0, 1, 1},  // odd length
      {"<eventinfo EventType=\"1\" eventtype=\"3\" />", 3, "", 0, 0, 1, 1},  // case as written
      {"<eventinfo eventtype='0' datastr='A;B;' lowrange='1,0000000E8' />", 0, "A;B;", 1e8, 0,
       1, 1},
      {"<eventinfo eventtype=\"5\" datastr=\"C0E1E2\" />", 5, "Абв", 0, 0, 1, 1},
      {"<eventinfo eventtype=\"5\" datastr=\"0041\" />", 5, "", 0, 0, 1, 1},
  };
  // The rows mix 1.5 with 2,5 and expect the same numbers in both passes, so a reader must accept
  // either separator whatever the regional one is.
  for (char separator : {'.', ','}) {
    SeparatorScope scope(separator);
    for (const auto& c : cases) {
      TEventInfoClass e;
      EXPECT_TRUE(e.LoadFromString(c.text)) << c.text;
      EXPECT_EQ(e.EventType, c.kind) << c.text;
      // This row decodes to a zero byte followed by 'A'. A plain C string in the table would end
      // at the zero, so the row is recognised by its text and compared with a string of explicit
      // length 2.
      if (std::string(c.text).find("0041") != std::string::npos) {
        EXPECT_EQ(e.DataStr, std::string("\0A", 2));
      } else {
        EXPECT_EQ(e.DataStr, c.data) << c.text;
      }
      EXPECT_DOUBLE_EQ(e.LowRange, c.low) << c.text;
      EXPECT_DOUBLE_EQ(e.HiRange, c.high) << c.text;
      EXPECT_EQ(e.UseMinWorkRange, c.useMin) << c.text;
      EXPECT_EQ(e.UseMaxWorkRange, c.useMax) << c.text;
    }
  }
  TEventInfoClass e;
  // Attribute names are matched by case, so eventid wins over EventId, and both &quot and &ldquo
  // read back as a double quote.
  EXPECT_TRUE(e.LoadFromString("<eventinfo EventId=\"x\" eventid=\"&quotq&ldquo\" />"));
  EXPECT_EQ(e.EventId, "\"q\"");
}

// Runs the four pairs of writing and reading separator, since a string saved with a comma must
// load where a point is set.
TEST(EventInfo, RoundTripsForEveryKindUnderBothSeparators) {
  const TEventInfoClass infos[] = {
      Make(etChanged, "A;B;Тег;", 0, 0, 0, 0, "changes"),
      Make(etBecomeLower, "DG1_200", 12.5, 0, 0, 0, "id \"q\" <x>"),
      Make(etBecomeLower, "T", 0, 0, 1, 0),
      Make(etBecomeHierThan, "T", -3.25, 123456.789, 0, 0),
      Make(etBecomeHierThan, "T", 0, 0, 0, 1),
      Make(etInRange, "T", -0.0001, 99999999, 1, 0),
      Make(etOutOfRange, "Тег 1", -1e12, 1e12, 0, 1),
      Make(etUserDefine, "(A > 1)\x07" "AND (Тег < 2) // 'quoted' \"x\" & <y>", 0, 0, 0, 0),
      Make(etUserDefine, ""),
  };
  for (char writer : {'.', ','}) {
    for (char reader : {'.', ','}) {
      for (const auto& info : infos) {
        std::string saved;
        {
          // The writer's scope ends with this block, before the reader's begins; only the saved
          // string passes between them.
          SeparatorScope scope(writer);
          saved = info.SaveToString();
        }
        SeparatorScope scope(reader);
        TEventInfoClass back;
        ASSERT_TRUE(back.LoadFromString(saved)) << saved;
        // Bounds survive to 4 decimals and 8 significant digits.
        TEventInfoClass expected;
        expected.Assign(info);
        // The expected bounds take the same trip through formatting and parsing, because a rounded
        // number would not equal the original. Both calls are given '.', which keeps them
        // independent of the reader's separator.
        expected.LowRange = *pvs::conditions::ParseRegionalNumber(
            pvs::conditions::FormatFixedNumber(info.LowRange, '.'), '.');
        expected.HiRange = *pvs::conditions::ParseRegionalNumber(
            pvs::conditions::FormatFixedNumber(info.HiRange, '.'), '.');
        ExpectSame(back, expected, saved + " " + writer + reader);
        // Compared with the original record, not the rounded one: the rounding done by saving must
        // not change the condition text.
        EXPECT_EQ(back.GetConditionText(), info.GetConditionText()) << saved;
      }
    }
  }
}

// The settings file escapes the stored description once more but never "&": identifiers
// with '"', '>' or '&' do not survive it, and are refused; the others do, and every
// stored form that does not come back whole is recognised.
TEST(EventInfo, IdentifiersThatTheSettingsFileCannotHold) {
  // survives: the identifier comes back from the file. A lone "&" does, but "&" followed by
  // an escape's name does not, so the rule refuses every "&".
  const struct {
    const char* id;
    // The verdict expected from CheckEventId, where an empty message means accepted. It may refuse
    // an identifier that would survive, but must not accept one that would not.
    bool storable;
    bool survives;
  } cases[] = {{"обычный", true, true},  {"a<b 'c'", true, true},  {"две\r\nстроки", true, true},
               {"a\"b", false, false},   {"a>b", false, false},     {"a&quotb", false, false},
               {"a&gtb", false, false},  {"a&crb", false, false},   {"a&b", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string message = TEventInfoClass::CheckEventId(c.id);
    EXPECT_EQ(message.empty(), c.storable) << message;
    if (!c.storable) {
      EXPECT_NE(message.find("Идентификатор"), std::string::npos);
    }

    // The saved string goes through a camera record, the file's lines and a second settings
    // object. That extra layer is what loses characters; a direct save and load keeps quotes and
    // angle brackets, as the round-trip test shows.
    TPellmarSettings settings;
    THikVisionCAMSettings cam;
    cam.name = "C";
    cam.conditions = Make(etBecomeHierThan, "T", 0, 60, 0, 0, c.id).SaveToString();
    settings.AddCamera(cam);
    TStringList lines;
    settings.WriteToStrings(lines);
    TPellmarSettings back;
    ASSERT_TRUE(back.ReadFromStrings(lines));
    ASSERT_EQ(back.Count(), 1);
    const std::string stored = XmlTrim(back.GetItem(0)->conditions);
    TEventInfoClass read;
    // ReadsBackWhole is asked first, so a form it rejects is not loaded at all.
    const bool whole = TEventInfoClass::ReadsBackWhole(stored) && read.LoadFromString(stored);
    EXPECT_EQ(whole && read.EventId == c.id && read.DataStr == "T", c.survives) << stored;
    // Also applies to rows that do not survive: an accepted form may carry a changed identifier,
    // but not damaged data after it.
    if (whole) {
      EXPECT_EQ(read.DataStr, "T") << "read whole, the rest is intact: " << stored;
    }
  }
  // The stored forms seen when an identifier held a quote or a '>'.
  EXPECT_FALSE(TEventInfoClass::ReadsBackWhole(
      "<eventinfo eventid=\"a\"b\" eventtype=\"2\" datastr=\"T\" lowrange=\"0.0000\" "
      "hirange=\"60.0000\" useminworkrange=\"0\" usemaxworkrange=\"0\" />"));
  EXPECT_FALSE(TEventInfoClass::ReadsBackWhole("<eventinfo eventid=\"a>b\" eventtype=\"2\" />"));
  EXPECT_FALSE(TEventInfoClass::ReadsBackWhole(""));
  EXPECT_FALSE(TEventInfoClass::ReadsBackWhole("False"));
  // Without an accepted example, a function that rejects everything would pass the checks above.
  EXPECT_TRUE(TEventInfoClass::ReadsBackWhole(Make(etChanged, "A;", 0, 0, 0, 0).SaveToString()));
}

using EventInfoValidate = TRuntimeTest;

// Validation reports the first fault only: "A;X1;Q;" names X1 and not Q. Letter case does not
// matter, so " t \t" and "тег1" pass for the tags T and Тег1. Kinds with a single tag ignore
// blanks around the name, while the etChanged list does not. User-defined texts and unknown kinds
// pass without a tag check.
TEST_F(EventInfoValidate, TagNamesAgainstTheProject) {
  const std::string unknown = " : Тег с таким именем не определен в проекте.";
  struct Case {
    TEventInfoClass info;
    std::string message;
  } cases[] = {
      {Make(etChanged, ""),
       "Вы должны указать в качестве параметра хотя бы один тег, зарегистрированный в проекте."},
      {Make(etChanged, "A;"), ""},
      {Make(etChanged, "A;B"), ""},
      {Make(etChanged, ";"), "Имя тега не может быть пустым."},
      {Make(etChanged, "A;;B;"), "Имя тега не может быть пустым."},
      {Make(etChanged, "A;X1;Q;"), "X1" + unknown},
      {Make(etChanged, "A; B;"), " B" + unknown},  // lines are taken as they stand
      {Make(etBecomeLower, "  "), "Имя тега не может быть пустым."},
      {Make(etBecomeHierThan, " t \t"), ""},
      {Make(etInRange, "тег1"), ""},
      {Make(etOutOfRange, "NOPE"), "NOPE" + unknown},
      {Make(etUserDefine, "NOPE > 1"), ""},
      {Make(7, "NOPE"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.Validate(), c.message) << c.info.DataStr;
}

}  // namespace
