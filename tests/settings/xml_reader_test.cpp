/*
 * Checks the reading side of the settings format, from raw file lines up to typed values.
 * ExtractNextElement cuts one element off the front of a text, ParseElement splits such an element
 * into name, attributes and inner text, and TXMLDataItem answers attribute queries with a fallback
 * value. The conversions turn text into booleans and integers and report failure through their
 * result. Most checks run from tables, and output variables often start with a marker value to
 * show whether a call wrote to them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/xml_data.h"

namespace {

// The escape words have no closing semicolon, and an ampersand is not escaped itself, so &amp;
// passes through both directions untouched. A carriage return becomes &cr and a line feed &fl.
TEST(XmlEscape, EscapesAndUnescapesInTheirOrder) {
  const struct {
    std::string plain;
    std::string escaped;
  } cases[] = {
      {"a<b\r\nc", "a&ltb&cr&flc"},
      {"say \"hi\" it's > 2", "say &quothi&quot it&bdquos &gt 2"},
      {"&amp; stays", "&amp; stays"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(XmlEscape(tc.plain), tc.escaped);
    EXPECT_EQ(XmlUnescape(tc.escaped), tc.plain);
  }
  // Reading only: the words stand for their characters wherever they occur, case-sensitive.
  const struct {
    std::string in;
    std::string out;
  } reads[] = {
      {"x &gt y", "x > y"}, {"&ldquoq&ldquo", "\"q\""}, {"&GT &Lt", "&GT &Lt"},
      {"&&ltlt", "&<lt"},   {"&crlf&fl", "\rlf\n"},
  };
  for (const auto& tc : reads) EXPECT_EQ(XmlUnescape(tc.in), tc.out) << tc.in;
}

// Leading blanks and closed comments are dropped, and nested elements of the same name are
// counted: <a><a>x</a></a>t is cut at the second closing tag, leaving t. If nothing can be cut,
// the text stays as it was, comments included.
TEST(ElementReader, ExtractNextElementCutsWholeElements) {
  const struct {
    std::string text;
    std::string element;
    std::string rest;
  } cases[] = {
      {"  <a>x</a>\r\n <b/> ", "<a>x</a>", "<b/>"},
      {"<!-- c --> <!--d--><a/> tail", "<a/>", "tail"},
      {"<!-- open <a/>", "", "<!-- open <a/>"},
      {"<a><a>x</a></a>t", "<a><a>x</a></a>", "t"},
      {"<a x=\"1\"><a y/><a/></a>t", "<a x=\"1\"><a y/><a/></a>", "t"},
      {"<a><b>x</b></a><a>y</a>", "<a><b>x</b></a>", "<a>y</a>"},
      {"<a><a>x</a>", "<a>", "<a>x</a>"},  // too few closings: a fragment
      {"<?xml version=\"1.0\"?><r/>", "", "<?xml version=\"1.0\"?><r/>"},
      {"text <a/>", "", "text <a/>"},
      {"<a", "", "<a"},
      {"<a>no close", "", "<a>no close"},
      {"< a>x</a>", "", "< a>x</a>"},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    std::string text = tc.text;
    // The old content must be cleared even when no element is found.
    std::string element = "stale";
    ExtractNextElement(text, element);
    EXPECT_EQ(element, tc.element) << tc.text;
    EXPECT_EQ(text, tc.rest) << tc.text;
  }
}

// Values come back in double quotes whichever quotes were used, and blanks around the equals sign
// disappear, so y='2' is stored as y="2". The closing tag must match the opening name in case as
// well, hence <A>v</a> fails.
TEST(ElementReader, ParseElementSplitsNameAttributesAndText) {
  const struct {
    std::string text;
    bool ok;
    std::string name;
    std::string inner;
    std::vector<std::string> attributes;
  } cases[] = {
      {"<a>  x y </a>", true, "a", "x y", {}},
      {"<a/>", true, "a", "", {}},
      {"<a x=\"1\" y='2'/>", true, "a", "", {"x=\"1\"", "y=\"2\""}},
      {"<a x = \"1 2\" >v</a>", true, "a", "v", {"x=\"1 2\""}},
      {"<a x=\"1\" junk>v</a>", true, "a", "v", {"x=\"1\""}},
      {"<a></a>", true, "a", "", {}},
      {"<a x=1>v</a>", false, "a", "", {}},
      {"<a x=\"1>v</a>", false, "a", "", {}},
      {"<a>v</b>", false, "a", "", {}},
      {"<A>v</a>", false, "A", "", {}},
      {"<a>", false, "a", "", {}},
      {"<>", false, "", "", {}},
      {"abc", false, "", "", {}},
      {"xab/x", false, "", "", {}},   // neither begins with < nor ends with >
      {"xab/>", true, "ab", "", {}},  // the first character is dropped unseen
  };
  for (const auto& tc : cases) {
    std::vector<std::string> attributes{"stale"};
    std::string name, inner;
    EXPECT_EQ(ParseElement(tc.text, attributes, name, inner), tc.ok) << tc.text;
    // After a failure the outputs are not compared, so the name and inner columns of the failing
    // rows have no effect.
    if (!tc.ok) continue;
    EXPECT_EQ(name, tc.name) << tc.text;
    EXPECT_EQ(inner, tc.inner) << tc.text;
    EXPECT_EQ(attributes, tc.attributes) << tc.text;
  }
}

// A trailing word without an equals sign is ignored, but once there is one, a name before it and a
// quoted value after it are required. A double quote inside single quotes is kept as it is.
TEST(ElementReader, ParseAttributesRules) {
  const struct {
    std::string text;
    bool ok;
    std::vector<std::string> attributes;
  } cases[] = {
      {"", true, {}},
      {"a=\"1\" b", true, {"a=\"1\""}},
      {"a='it\"s' b=\"\"", true, {"a=\"it\"s\"", "b=\"\""}},
      {"=\"1\"", false, {}},
      {"a=", false, {}},
      {"a=\"1", false, {}},
      {"a=1", false, {}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> attributes;
    EXPECT_EQ(ParseAttributes(tc.text, attributes), tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(attributes, tc.attributes) << tc.text;
    }
  }
}

TEST(ElementReader, IsSelfClosingAt) {
  const std::string text = "<a><b/><c x='1'></c>";
  const struct {
    size_t position;
    // Position 3 starts <b/> and 5 is its slash; both reach the > at 6, which follows a slash.
    // From 7 the next > is at 15, after a quote. The text has 20 characters, so 20 and 99 lie past
    // its end and must give false.
    bool expected;
  } cases[] = {{0, false}, {3, true}, {5, true}, {7, false}, {19, false}, {20, false}, {99, false}};
  for (const auto& tc : cases)
    EXPECT_EQ(IsSelfClosingAt(text, tc.position), tc.expected) << tc.position;
}

TEST(XMLDataItem, ParseAndAttributes) {
  TXMLDataItem item;
  ASSERT_TRUE(item.Parse("  <eventinfo id=\"7\" i='x' n=\"-12\" bad=\"z\"/>  "));
  EXPECT_EQ(item.Name, "eventinfo");
  EXPECT_EQ(item.GetAttribute("i", "none"), "x") << "i must not match id";
  EXPECT_EQ(item.GetAttribute("id", "none"), "7");
  EXPECT_EQ(item.GetAttribute("ID", "none"), "none");
  EXPECT_EQ(item.GetAttribute("missing", "dflt"), "dflt");
  EXPECT_EQ(item.GetAttributeInt("n", 0), -12);
  EXPECT_EQ(item.GetAttributeInt("bad", 5), 5);
  EXPECT_EQ(item.GetAttributeInt("missing", 6), 6);

  // Entries that fail the quote test are passed over.
  item.Attributes = {"id=x", "id=\"", "id=\"8\""};
  // The entry id=" holds one quote, which cannot both open and close a value, so the search goes
  // on to the third entry.
  EXPECT_EQ(item.GetAttribute("id", "none"), "8");

  // Blank text counts as a successful parse and must also clear the attributes set above.
  ASSERT_TRUE(item.Parse("   "));
  EXPECT_TRUE(item.Name.empty());
  EXPECT_TRUE(item.Attributes.empty());
  EXPECT_FALSE(item.Parse("<a x=1/>"));
}

TEST(Conversions, BooleansAndIntegers) {
  const struct {
    const char* text;
    bool converts;
    bool value;
  } bools[] = {{"True", true, true}, {" fAlSe ", true, false}, {"1", true, true},
               {"0", true, false},   {"-3", true, true},       {"0.0", true, false},
               {"0.5", true, true},  {"yes", false, false},    {"", false, false},
               {"1x", false, false}, {".", false, false}};
  for (const auto& tc : bools) {
    // Starting from the opposite value shows that a successful conversion really wrote its result.
    bool v = !tc.value;
    EXPECT_EQ(TryTextToBool(tc.text, v), tc.converts) << tc.text;
    if (tc.converts) {
      EXPECT_EQ(v, tc.value) << tc.text;
    }
  }
  const struct {
    const char* text;
    bool converts;
    int32_t value;
  } ints[] = {{"70000", true, 70000},
              {"-2147483648", true, INT32_MIN},
              {"2147483647", true, INT32_MAX},
              {"2147483648", false, 0},
              {"-2147483649", false, 0},
              {" +42 ", true, 42},
              {"4 2", false, 0},
              {"0x10", false, 0},
              {"-", false, 0},
              {"", false, 0}};
  for (const auto& tc : ints) {
    // A failed conversion must leave the variable alone, so -777 has to survive, for example for
    // 2147483648, which is one above the int32_t maximum.
    int32_t v = -777;
    EXPECT_EQ(TryTextToInt32(tc.text, v), tc.converts) << tc.text;
    EXPECT_EQ(v, tc.converts ? tc.value : -777) << tc.text;
  }
}

TEST(Conversions, SameTextAZFoldsOnlyLatinLetters) {
  EXPECT_TRUE(SameTextAZ("Pellmar_Video_SERVER", "pellmar_video_server"));
  EXPECT_FALSE(SameTextAZ("Ёж", "ёж"));
  EXPECT_FALSE(SameTextAZ("cam", "cam "));
  EXPECT_FALSE(SameTextAZ("[", "{"));  // 0x5B and 0x7B differ by 32 but are not letters
}

// A carriage return followed by a line feed is one line end, but the reverse order is two, so
// b\n\rc gives an empty line between b and c. A line end at the end of the file adds no empty
// line.
TEST(Conversions, ReadCp1251LinesSplitsEveryLineEnd) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test runs going on at the same time from sharing one file.
  const std::string path = (dir / ("pvs_lines_" + std::to_string(getpid()))).string();
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},     {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},         {"a\r\n\r\nb\n\rc", {"a", "", "b", "", "c"}},
      {"\xCF\xF0\xE8\x98", {"При?"}}, {"", {}},
  };
  for (const auto& tc : cases) {
    // Binary mode stops the line ends from being translated. The temporary stream closes at the
    // end of the statement, so the bytes are written out before the read.
    std::ofstream(path, std::ios::binary) << tc.bytes;
    std::vector<std::string> lines{"stale"};
    ASSERT_TRUE(ReadCp1251Lines(path, lines));
    EXPECT_EQ(lines, tc.lines);
  }
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  // The file has just been removed: a missing file gives false, unlike an empty one, which gives
  // true and no lines.
  EXPECT_FALSE(ReadCp1251Lines(path, lines));
}

}  // namespace
