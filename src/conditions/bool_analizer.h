#pragma once
// Truth of a condition text whose function calls are already expanded. The text is
// reduced step by step: the parenthesised group around the first comparison, else the
// innermost plain group, is evaluated and replaced by " TRUE " or " FALSE ", until one
// sentence without comparisons and parentheses decides. So a comparison combined with
// others needs its own parentheses, and AND / OR have equal rank, left to right.

#include <cstdint>
#include <string>
#include <string_view>

class TConditionsTagList;
class TArithmeticAnalizer;

class TBoolAnalizer {
 public:
  TBoolAnalizer(TConditionsTagList* tags, TArithmeticAnalizer* arithmetic)
      : Tags(tags), Arithmetic(arithmetic) {}

  // 0 with result set; else -2 (syntax), -5 (unpaired parentheses) or the code of a
  // failed arithmetic operand (-2, -4, -5), with ErrorText.
  int32_t Evaluate(std::string_view text, bool& result);

  bool EvaluateSentence(std::string_view sentence);
  // Cuts one element (keyword, comparison operator or operand) off the front of sentence.
  void ReadElement(std::string_view& sentence, std::string& element, uint8_t& kind);

  std::string ErrorText;
  int32_t ErrorCode = 0;
  TConditionsTagList* Tags;          // not owned
  TArithmeticAnalizer* Arithmetic;   // not owned
  std::string Element1, Element2, Element3;
  uint8_t Kind1 = 1, Kind2 = 1, Kind3 = 1;  // 0 comparison operator, 1 anything else

 private:
  void SetError(int32_t code, const std::string& text);
  // Arithmetic value of an operand rounded half to even; false (with the error taken
  // over) when it does not evaluate.
  bool EvaluateNumber(const std::string& operand, float& value);
};
