#pragma once
// Code page conversions. Strings are UTF-8 in memory; files shared with other tools of the
// SCADA family are Windows-1251.
//
// Characters Windows-1251 cannot hold (and bytes that are not valid UTF-8) are written as
// one '?' each, so the output is always valid Windows-1251. The one byte Windows-1251 leaves
// undefined (0x98) reads back as '?'. All functions are thread-safe.

#include <string>

// UTF-8 -> Windows-1251; unmappable or invalid input becomes '?'.
std::string Utf8ToCp1251(const std::string& utf8);
// Windows-1251 -> UTF-8; the undefined byte 0x98 becomes '?'.
std::string Cp1251ToUtf8(const std::string& cp1251);
// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& text);

// Upper case by the Windows-1251 code page's rules: ASCII a-z and the Cyrillic letters of
// that code page (а-я, ё, ђ, ѓ, є, ѕ, і, ї, ј, љ, њ, ћ, ќ, ў, џ, ґ). Everything else, and
// bytes that are not valid UTF-8, stay as they are.
std::string AnsiUpperCase(std::string utf8);
