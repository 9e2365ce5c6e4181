#pragma once
// Numeric value of an arithmetic expression over numbers and tag values, computed while
// parsing (recursive descent over the token reader), all in single precision.
//
//   expression: term { (+|-) term }        term: power { (*|/) power }
//   power: signed [ ^ power ]              signed: [+|-] primary
//   primary: ( expression ) | name | number | nothing (0, the token is left alone)

#include <cstdint>
#include <string>
#include <string_view>

class TConditionsTagList;

class TArithmeticAnalizer {
 public:
  // Recursion through parentheses (two levels each) and "^" (one each) beyond this stops
  // with the syntax error instead of exhausting the stack.
  static constexpr int kMaxNesting = 512;

  explicit TArithmeticAnalizer(TConditionsTagList* tags) : Tags(tags) {}

  // 0 on success with value set. Otherwise -2 (syntax, unknown name, number out of
  // range, input left over), -4 (division by zero) or -5 (missing ")"), with ErrorText.
  // text is consumed: on return it holds what was not read.
  int32_t Evaluate(std::string& text, float& value);
  int32_t Evaluate(std::string_view& text, float& value);

  std::string ErrorText;
  std::string Token;
  uint8_t TokenKind = 0;  // 0 operator, 1 name, 2 number
  int32_t ErrorCode = 0;
  TConditionsTagList* Tags;  // not owned

 private:
  void ReadToken();
  float Expression();
  float Term();
  float Power();
  float Signed();
  float Primary();
  bool IsOperator(char op) const;
  void Fail(int32_t code, const char* text);

  std::string_view rest_;
  float number_ = 0;  // value of the current number token
  int depth_ = 0;
};
