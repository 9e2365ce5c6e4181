/*
 * Turns doubles into the number texts of the conditions language and reads such texts back. Both
 * readers check the syntax by hand and give ConvertDecimal only a plain digit string, so
 * from_chars never meets a regional separator, a blank or a leading plus. The one piece of shared
 * state is the process-wide separator, which the functions below take as an argument instead of
 * reading it.
 */
#include "conditions/number_format.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "conditions/conditions_text.h"

namespace pvs::conditions {

namespace {

std::atomic<char> g_separator{'.'};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Converts a validated plain decimal form (digits, optional '.', optional exponent with
// optional sign) to double; out-of-range values become infinity or zero.
double ConvertDecimal(const std::string& plain) {
  double value = 0;
  // On an out-of-range result from_chars leaves value untouched, so the code below works out from
  // the digits which way the number went.
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (ec == std::errc()) return value;
  // Out of range: decide overflow or underflow from the decimal order of magnitude.
  size_t i = 0;
  long long intDigits = 0;
  long long firstNonZero = -1;  // index among mantissa digits
  long long digitIndex = 0;
  bool negative = false;
  if (i < plain.size() && (plain[i] == '-' || plain[i] == '+')) negative = plain[i++] == '-';
  bool afterPoint = false;
  for (; i < plain.size() && plain[i] != 'e' && plain[i] != 'E'; ++i) {
    if (plain[i] == '.') {
      afterPoint = true;
      continue;
    }
    if (firstNonZero < 0 && plain[i] != '0') firstNonZero = digitIndex;
    if (!afterPoint) ++intDigits;
    ++digitIndex;
  }
  long long exponent = 0;
  if (i < plain.size()) {
    ++i;
    bool expNegative = false;
    if (i < plain.size() && (plain[i] == '-' || plain[i] == '+')) expNegative = plain[i++] == '-';
    for (; i < plain.size(); ++i) {
      // Stops growing once it reaches 10^9, so an exponent of any length cannot overflow.
      if (exponent < 1000000000) exponent = exponent * 10 + (plain[i] - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (firstNonZero < 0) return negative ? -0.0 : 0.0;
  // Power of ten of the first non-zero digit: 123e400 gives 3 - 0 - 1 + 400 = 402 and so infinity,
  // 0.001e-400 gives 1 - 3 - 1 - 400 = -403 and so zero.
  long long order = intDigits - firstNonZero - 1 + exponent;
  double magnitude = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

char RegionalDecimalSeparator() { return g_separator.load(std::memory_order_relaxed); }

void SetRegionalDecimalSeparator(char separator) {
  g_separator.store(separator, std::memory_order_relaxed);
}

std::string FormatFixedNumber(double value, char separator) {
  // These two must leave early: their texts have no exponent, and stoi below would throw.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // The decimal exponent after rounding to 8 significant digits.
  std::string sci = fmt::format("{:.7e}", value);
  size_t ePos = sci.find('e');
  // Taken from the rounded text, so 99999999.6, which rounds to 1.0000000e+08, counts as exponent
  // 8 and gets the mantissa form.
  int exponent = std::stoi(sci.substr(ePos + 1));
  std::string out;
  if (exponent >= 8) {
    out = sci.substr(0, ePos) + "E" + std::to_string(exponent);
  } else {
    // 123456.789 has exponent 5, so 2 decimals are kept and two zeros appended: 123456.7900. With
    // exponent 7 no decimals remain and the point is added by hand.
    int decimals = exponent < 0 ? 4 : std::min(4, 7 - exponent);
    out = fmt::format("{:.{}f}", value, decimals);
    if (decimals == 0) out += '.';
    out.append(static_cast<size_t>(4 - decimals), '0');
    // -0.00001 comes out as -0.0000 and loses its sign here.
    if (out[0] == '-' && out.find_first_of("123456789") == std::string::npos) out.erase(0, 1);
  }
  for (char& c : out) {
    if (c == '.') c = separator;
  }
  return out;
}

// An exponent with a sign is refused, 1E-5 for example; FormatFixedNumber writes none.
std::optional<double> ParseConditionNumber(std::string_view token) {
  size_t i = 0;
  size_t mantissaDigits = 0;
  while (i < token.size() && IsDigit(token[i])) ++i, ++mantissaDigits;
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && IsDigit(token[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < token.size() && (token[i] == 'E' || token[i] == 'e')) {
    ++i;
    size_t expDigits = 0;
    while (i < token.size() && IsDigit(token[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != token.size()) return std::nullopt;
  return ConvertDecimal(std::string(token));
}

std::optional<double> ParseRegionalNumber(std::string_view text, char separator) {
  text = TrimView(text);
  std::string plain;
  plain.reserve(text.size());
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain.push_back(text[i++]);
  size_t mantissaDigits = 0;
  while (i < text.size() && IsDigit(text[i])) plain.push_back(text[i++]), ++mantissaDigits;
  // Only the given separator passes: with a comma, 1.5 stops at the point and is refused by the
  // length check at the end.
  if (i < text.size() && text[i] == separator) {
    plain.push_back('.');
    ++i;
    while (i < text.size() && IsDigit(text[i])) plain.push_back(text[i++]), ++mantissaDigits;
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    plain.push_back('e');
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain.push_back(text[i++]);
    size_t expDigits = 0;
    while (i < text.size() && IsDigit(text[i])) plain.push_back(text[i++]), ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars takes no leading '+'.
  if (plain[0] == '+') plain.erase(0, 1);
  const double value = ConvertDecimal(plain);
  // Underflow is no failure: 1e-400 returns zero.
  if (std::isinf(value)) return std::nullopt;  // overflow is a conversion failure
  return value;
}

float ToSingle(double value) { return static_cast<float>(value); }

}  // namespace pvs::conditions
