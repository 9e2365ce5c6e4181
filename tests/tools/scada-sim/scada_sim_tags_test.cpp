// The simulator's tag file.

#include <gtest/gtest.h>

#include <string>

#include "sim_tags.h"

namespace {

// The text mixes what real files contain: a byte order mark, both kinds of line end, tabs, an
// empty line, an inline comment and a last line without a newline. Missing limits become 0 and
// 100; missing working limits take the tag's own range, so PRESS gets -10 and 10.
TEST(TagFileTest, ReadsFieldsWithDefaults) {
  TSimTagStore store;
  std::string error;
  ASSERT_TRUE(store.Parse("\xEF\xBB\xBF# plant\r\n"
                          "TEMP_1 20\r\n"
                          "\r\n"
                          "   PRESS\t-1.5  -10 10   # inline comment\n"
                          "Уровень 3 0 5 1 4\n"
                          "LAST 7",
                          error))
      << error;
  struct Expected {
    const char* name;
    double value, minValue, maxValue, workLow, workHigh;
  } expected[] = {{"TEMP_1", 20, 0, 100, 0, 100},
                  {"PRESS", -1.5, -10, 10, -10, 10},
                  {"Уровень", 3, 0, 5, 1, 4},
                  {"LAST", 7, 0, 100, 0, 100}};
  // Fatal on purpose: the loop below indexes expected by the store's count.
  ASSERT_EQ(store.Count(), std::size(expected));
  for (size_t i = 0; i < store.Count(); ++i) {
    const TSimTag& t = store.At(i);
    const Expected& e = expected[i];
    EXPECT_EQ(t.Name, e.name);
    EXPECT_EQ(t.Value, e.value) << e.name;
    EXPECT_EQ(t.MinValue, e.minValue) << e.name;
    EXPECT_EQ(t.MaxValue, e.maxValue) << e.name;
    EXPECT_EQ(t.WorkLow, e.workLow) << e.name;
    EXPECT_EQ(t.WorkHigh, e.workHigh) << e.name;
  }
  // Find ignores case and returns the index, or -1. It matches whole names, so "TEMP" does not
  // find TEMP_1.
  EXPECT_EQ(store.Find("уРОВЕНЬ"), 2);
  EXPECT_EQ(store.Find("temp_1"), 0);
  EXPECT_EQ(store.Find("TEMP"), -1);
  // Four tags give indexes 0 to 3, so the identifier made for 4 is well formed but belongs to no
  // tag.
  EXPECT_EQ(store.IndexOfTagID(TSimTagStore::TagIDOf(3)), 3);
  EXPECT_EQ(store.IndexOfTagID(TSimTagStore::TagIDOf(4)), -1);
  EXPECT_EQ(store.IndexOfTagID(4), -1) << "a 32-bit truncated identifier must not match";
}

TEST(TagFileTest, MalformedLineNamesItsNumberAndChangesNothing) {
  struct Case {
    const char* text;
    const char* error;  // start of the message
  } cases[] = {
      {"A 1\nB 1 2\n", "line 2: expected NAME VALUE"},
      {"A 1\n\n# c\nB 1 0 10 2\n", "line 4: expected NAME VALUE"},
      {"A 1 0 10 2 3 4\n", "line 1: expected NAME VALUE"},
      {"A\n", "line 1: expected NAME VALUE"},
      {"A 1,5\n", "line 1: VALUE is not a number"},
      {"A 1 x 5\n", "line 1: MIN is not a number"},
      {"A 1 0 1e999\n", "line 1: MAX is not a number"},
      {"A nan\n", "line 1: VALUE is not a number"},
      {"A 1 0 10 5 z\n", "line 1: WORK_HIGH is not a number"},
      {"A 1 10 0\n", "line 1: MIN is above MAX"},
      {"A 1 0 10 8 2\n", "line 1: WORK_LOW is above WORK_HIGH"},
      {"Насос 1\nНАСОС 2\n", "line 2: tag НАСОС is already defined as Насос"},
      {"abc 1\nABC 2\n", "line 2: tag ABC is already defined"},
      {"A\xFF 1\n", "line 1: the name is not UTF-8"},
      {"A\x01 1\n", "line 1: the name holds a control character"},
  };
  for (const auto& c : cases) {
    TSimTagStore store;
    std::string error;
    // The store is filled first, so that a failed Parse can be seen to keep the old content: KEEP
    // must still be the sole tag.
    ASSERT_TRUE(store.Parse("KEEP 5\n", error));
    EXPECT_FALSE(store.Parse(c.text, error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
    ASSERT_EQ(store.Count(), 1u) << c.text;
    EXPECT_EQ(store.At(0).Name, "KEEP");
  }
  // The boundary for one-byte letters: 256 are refused, and substr(1) leaves 255, which are
  // accepted.
  std::string longName(256, 'N');
  TSimTagStore store;
  std::string error;
  EXPECT_FALSE(store.Parse(longName + " 1\n", error));
  EXPECT_TRUE(store.Parse(longName.substr(1) + " 1\n", error)) << error;
}

}  // namespace
