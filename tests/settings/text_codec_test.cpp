/*
 * Checks the conversions between UTF-8 and Windows-1251 and the upper-casing of UTF-8 text.
 * Conversion in either direction puts a question mark in place of what it cannot map and does not
 * fail, so a round trip is exact only for characters of the code page.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/text_codec.h"

namespace {

TEST(TextCodec, Windows1251RoundTripAndUnmappableCharacters) {
  // Some literals are split after a \x escape because a following hex digit, such as the 1 after
  // \xB9, would join the escape. The explicit length 3 keeps the embedded zero byte.
  const struct {
    std::string utf8;
    std::string cp1251;
    std::string back;  // what reading cp1251 gives
  } cases[] = {
      {"Камера №1 ёЁ",
       "\xCA\xE0\xEC\xE5\xF0\xE0 \xB9"
       "1 \xB8\xA8",
       "Камера №1 ёЁ"},
      {"€‰«»", "\x88\x89\xAB\xBB", "€‰«»"},
      {"café 😀!", "caf? ?!", "caf? ?!"},
      {"a\xFF"
       "b\xC3",
       "a?b?", "a?b?"},                   // bytes that are not UTF-8
      {"\xE0\x80\x80x", "???x", "???x"},  // overlong form: every byte rejected
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Utf8ToCp1251(tc.utf8), tc.cp1251) << tc.utf8;
    EXPECT_EQ(Cp1251ToUtf8(tc.cp1251), tc.back) << tc.utf8;
  }
  EXPECT_EQ(Cp1251ToUtf8("\x97\x98\x99"), "—?™") << "0x98 has no character";
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string utf8 = Cp1251ToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(utf8));
  std::string expectedBack = all;
  // The list starts at byte 1, so byte c sits at c - 1. Decoding turned 0x98 into a question mark,
  // which then encodes as itself.
  expectedBack[0x98 - 1] = '?';
  EXPECT_EQ(Utf8ToCp1251(utf8), expectedBack);
}

TEST(TextCodec, LongInputCrossesConversionBuffers) {
  std::string utf8;
  // Each pair takes 2 + 4 = 6 bytes, 30000 in total. It becomes two code page bytes, then 2 + 1 =
  // 3 bytes when read back.
  for (int i = 0; i < 5000; ++i) utf8 += "Ж😀";
  const std::string cp = Utf8ToCp1251(utf8);
  ASSERT_EQ(cp.size(), 10000u);
  EXPECT_EQ(cp.substr(0, 4), "\xC6?\xC6?");
  EXPECT_EQ(Cp1251ToUtf8(cp).size(), 15000u);
}

TEST(TextCodec, AnsiUpperCaseFollowsWindows1251Letters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc xyz 09_", "ABC XYZ 09_"},
      {"привет, ёжик", "ПРИВЕТ, ЁЖИК"},
      {"ђѓєѕіїјљњћќўџґ", "ЂЃЄЅІЇЈЉЊЋЌЎЏҐ"},
      {"АБВ ЁЖ", "АБВ ЁЖ"},
      {"éßѝ", "éßѝ"},  // not letters of the code page
      {"a\xFFz", "A\xFFZ"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(AnsiUpperCase(tc.in), tc.out) << tc.in;
}

}  // namespace
