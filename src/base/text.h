#pragma once
// Text helpers every folder needs: trimming, comparing and replacing. Pure functions, any thread.
//
// Which characters count as blank is part of each caller's contract, so the rule is named
// at the call: camera access data and command lines use ASCII white space; the settings file
// and the conditions language strip every code up to 32 (that is how their texts are
// stored and read by the other tools of the family); HTTP headers strip blanks and tabs.

#include <string>
#include <string_view>

namespace pvs::base {

// ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Codes 0 to 32: the blank and every control character below it.
constexpr bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }
// HTTP's optional white space.
constexpr bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

using TBlankRule = bool (*)(char);

// c with an ASCII capital made small; every other byte as it is.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text without the leading and trailing characters for which isBlank is true.
std::string_view TrimView(std::string_view text, TBlankRule isBlank = IsAsciiSpace);
std::string Trim(std::string_view text, TBlankRule isBlank = IsAsciiSpace);

// a and b equal when ASCII letters are compared without regard to case (other bytes as
// they are): keywords of the settings file and HTTP's names and tokens.
bool SameTextAZ(std::string_view a, std::string_view b);

// text with every occurrence of from, left to right and not overlapping, replaced by to.
// An empty from changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace pvs::base
