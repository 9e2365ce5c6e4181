#pragma once
// Number texts of the conditions language and of the stored event description.
//
// Fixed-point with exactly 4 digits after the separator, the value rounded once to
// whichever is coarser of 8 significant digits and 4 decimals. A value that rounds to
// zero is written without a sign. Magnitudes whose integer part would need more than
// 8 digits (10^8 and up) are written as a mantissa of 8 significant digits and an
// exponent without sign or leading zeros, "1.2345679E8"; that form is still one number
// token for the condition reader (a "+" would split it). Infinities and NaN are
// written INF, -INF and NAN.

#include <optional>
#include <string>
#include <string_view>

namespace pvs::conditions {

// The regional decimal separator ("." or ","); a process-wide value, "." until set.
char RegionalDecimalSeparator();
void SetRegionalDecimalSeparator(char separator);

// The number form above with the given separator.
std::string FormatFixedNumber(double value, char separator);
// Numbers written into condition texts: always ".".
inline std::string FormatConditionNumber(double value) { return FormatFixedNumber(value, '.'); }
// Numbers stored in the event description: the regional separator.
inline std::string FormatRangeNumber(double value) {
  return FormatFixedNumber(value, RegionalDecimalSeparator());
}

// Reads a number token of a condition text: digits, an optional "." and fraction, an
// optional E and digits; a leading or trailing point is accepted (".5", "5."), no sign.
// Empty result when the whole token is not such a number. Overflow gives infinity.
std::optional<double> ParseConditionNumber(std::string_view token);

// Reads a number typed with the given separator: optional blanks, optional sign,
// digits with one optional separator, optional exponent with optional sign. Empty result
// also for a value beyond the double range.
std::optional<double> ParseRegionalNumber(std::string_view text, char separator);

// Single precision as the language computes it: out-of-range doubles become infinities
// (never undefined behaviour), NaN stays NaN.
float ToSingle(double value);

}  // namespace pvs::conditions
