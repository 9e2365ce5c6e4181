#include "conditions/arithmetic_analizer.h"

#include <cmath>

#include "conditions/conditions_tags.h"
#include "conditions/conditions_text.h"
#include "conditions/number_format.h"

using namespace pvs::conditions;

namespace {

constexpr double kNumberLimit = 2147483647.0;

// Right operand <= 0 gives 1; else the left operand to the power of the right one
// rounded to the nearest integer (ties to even).
float IntegerPower(float base, float exponent) {
  if (exponent <= 0) return 1.0f;
  const double n = std::nearbyint(static_cast<double>(exponent));
  if (n == 0) return 1.0f;
  return ToSingle(std::pow(static_cast<double>(base), n));
}

}  // namespace

void TArithmeticAnalizer::Fail(int32_t code, const char* text) {
  ErrorCode = code;
  ErrorText = text;
}

bool TArithmeticAnalizer::IsOperator(char op) const {
  return TokenKind == 0 && Token.size() == 1 && Token[0] == op;
}

void TArithmeticAnalizer::ReadToken() {
  const std::string_view token = NextToken(rest_);
  Token.assign(token);
  TokenKind = 0;
  if (token.empty() || (token.size() == 1 && IsTokenDelimiter(token[0]))) return;
  std::optional<double> number = ParseConditionNumber(token);
  if (!number && token.find(',') != std::string_view::npos) {
    std::string pointed(token);
    for (char& c : pointed) {
      if (c == ',') c = '.';
    }
    number = ParseConditionNumber(pointed);
  }
  if (!number) {
    TokenKind = 1;
    return;
  }
  TokenKind = 2;
  number_ = ToSingle(*number);
  // The token stays current, so the caller's leftover report shows it.
  if (number_ < -kNumberLimit || number_ > kNumberLimit) Fail(-3, kSyntaxErrorText);
}

float TArithmeticAnalizer::Expression() {
  if (ErrorCode != 0) return 0;
  float value = Term();
  while (ErrorCode == 0 && (IsOperator('+') || IsOperator('-'))) {
    const char op = Token[0];
    ReadToken();
    if (ErrorCode != 0) break;
    const float right = Term();
    if (ErrorCode != 0) break;
    value = ToSingle(op == '+' ? static_cast<double>(value) + right
                               : static_cast<double>(value) - right);
  }
  return value;
}

float TArithmeticAnalizer::Term() {
  if (ErrorCode != 0) return 0;
  float value = Power();
  while (ErrorCode == 0 && (IsOperator('*') || IsOperator('/'))) {
    const char op = Token[0];
    ReadToken();
    if (ErrorCode != 0) break;
    const float right = Power();
    if (ErrorCode != 0) break;
    if (op == '*') {
      value = ToSingle(static_cast<double>(value) * right);
    } else if (right == 0) {
      Fail(-4, kDivisionByZeroText);
      break;
    } else {
      value = ToSingle(static_cast<double>(value) / right);
    }
  }
  return value;
}

float TArithmeticAnalizer::Power() {
  if (ErrorCode != 0) return 0;
  if (depth_ >= kMaxNesting) {
    Fail(-2, kSyntaxErrorText);
    return 0;
  }
  ++depth_;
  float value = Signed();
  if (ErrorCode == 0 && IsOperator('^')) {
    ReadToken();
    if (ErrorCode == 0) {
      const float exponent = Power();
      if (ErrorCode == 0) value = IntegerPower(value, exponent);
    }
  }
  --depth_;
  return value;
}

float TArithmeticAnalizer::Signed() {
  if (ErrorCode != 0) return 0;
  if (IsOperator('+') || IsOperator('-')) {
    const bool negate = Token[0] == '-';
    ReadToken();
    if (ErrorCode != 0) return 0;
    const float value = Primary();
    return negate ? -value : value;
  }
  return Primary();
}

float TArithmeticAnalizer::Primary() {
  if (ErrorCode != 0) return 0;
  if (IsOperator('(')) {
    if (depth_ >= kMaxNesting) {
      Fail(-2, kSyntaxErrorText);
      return 0;
    }
    ++depth_;
    ReadToken();
    const float value = Expression();
    --depth_;
    if (ErrorCode != 0) return value;
    if (!IsOperator(')')) {
      Fail(-5, kParenthesesErrorText);
      return value;
    }
    ReadToken();
    return value;
  }
  // A missing operand (end of input, or an operator left for the enclosing rule) is 0.
  if (Token.empty() || TokenKind == 0) return 0;
  if (TokenKind == 2) {
    const float value = number_;
    ReadToken();
    return value;
  }
  TConditionTag* tag = Tags != nullptr ? Tags->GetTag(Token) : nullptr;
  if (tag == nullptr) {
    // The name stays current: the leftover report shows it.
    Fail(-1, kSyntaxErrorText);
    return 0;
  }
  const float value = ToSingle(tag->Value);
  ReadToken();
  return value;
}

int32_t TArithmeticAnalizer::Evaluate(std::string_view& text, float& value) {
  ErrorCode = 0;
  ErrorText.clear();
  value = 0;
  depth_ = 0;
  rest_ = text;
  ReadToken();
  if (Token.empty()) {
    text = rest_;
    ErrorText = kSyntaxErrorText;
    return -2;
  }
  value = Expression();
  text = rest_;
  if (rest_.empty() && Token.empty()) return ErrorCode;
  ErrorCode = -2;
  ErrorText.assign(rest_);
  if (!Token.empty()) ErrorText += "(" + Token + ") ";
  ErrorText += kSyntaxErrorText;
  return -2;
}

int32_t TArithmeticAnalizer::Evaluate(std::string& text, float& value) {
  std::string_view view(text);
  const int32_t code = Evaluate(view, value);
  text = std::string(view);
  return code;
}
