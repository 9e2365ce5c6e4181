#pragma once
// Text helpers shared by the condition evaluators: trimming, the token reader and the
// normalisation applied before a condition text is evaluated. Texts are UTF-8; every
// delimiter is ASCII, so byte-wise scanning never splits a multi-byte character.

#include <string>
#include <string_view>

#include "base/text.h"

namespace pvs::conditions {

// Message of every syntax failure of the language.
inline constexpr const char* kSyntaxErrorText =
    "Синтаксическая ошибка в условии возникновения события.";
inline constexpr const char* kParenthesesErrorText = "Ожидаются парные круглые скобки.";
inline constexpr const char* kDivisionByZeroText = "Ошибка деления на нуль";

// The language's trim: every character with a code of 32 or less goes from both ends
// (stored condition texts are written and read with this rule).
inline std::string_view TrimView(std::string_view text) {
  return base::TrimView(text, base::IsBlankOrControl);
}
inline std::string Trim(std::string_view text) { return base::Trim(text, base::IsBlankOrControl); }

// Upper-case by the ANSI code page's rules: ASCII and Cyrillic letters.
std::string UpperAnsi(std::string_view text);

// Number of characters of a UTF-8 text (a Cyrillic letter is one, as in the single-byte
// code page the language's limits were set for).
size_t CharCount(std::string_view text);

// True for the 13 characters that end a token: < > : = / * ^ % + - ( ) and the blank.
bool IsTokenDelimiter(char c);

// Cuts the next token off the front of text: one delimiter character, or the run of
// characters before the next delimiter. Token and rest come back trimmed; an empty
// token means the text is used up. The view form never copies (linear over long texts).
std::string_view NextToken(std::string_view& text);
std::string NextToken(std::string& text);

// Replaces every occurrence of pattern by one blank (so a pattern of two blanks collapses
// every run of blanks), then trims. Nothing happens when pattern or text is empty.
void ReplaceByBlank(std::string_view pattern, std::string& text);

// Deletes every "REM" and then every "//" up to (not including) the next CR or LF.
// The letters match wherever they stand, also inside a longer word.
void StripComments(std::string& text);

}  // namespace pvs::conditions
