#include "conditions/bool_analizer.h"

#include <cmath>

#include "conditions/arithmetic_analizer.h"
#include "conditions/conditions_text.h"

using namespace pvs::conditions;

namespace {

// Comparisons at this character position (1-based) or later are not looked for.
constexpr size_t kComparisonSearchLimit = 1000;

bool IsComparisonChar(char c) { return c == '<' || c == '>' || c == '='; }

bool IsKeyword(std::string_view t) {
  return t == "TRUE" || t == "FALSE" || t == "NOT" || t == "AND" || t == "OR";
}

bool IsTruth(const std::string& e) { return e == "TRUE" || e == "FALSE"; }

bool IsComparison(const std::string& e) {
  return e == "<" || e == ">" || e == "=" || e == "<>" || e == "<=" || e == ">=";
}

bool RoundedNonZero(float value) { return std::nearbyint(static_cast<double>(value)) != 0; }

}  // namespace

void TBoolAnalizer::SetError(int32_t code, const std::string& text) {
  ErrorCode = code;
  ErrorText = text;
}

bool TBoolAnalizer::EvaluateNumber(const std::string& operand, float& value) {
  std::string_view text(operand);
  const int32_t code = Arithmetic->Evaluate(text, value);
  if (code == 0) return true;
  SetError(code, Arithmetic->ErrorText);
  return false;
}

void TBoolAnalizer::ReadElement(std::string_view& sentence, std::string& element,
                                uint8_t& kind) {
  const std::string_view token = NextToken(sentence);
  kind = 1;
  element.assign(token);
  if (sentence.empty() || IsKeyword(token)) return;
  if (token.size() == 1 && IsComparisonChar(token[0])) {
    kind = 0;
    std::string_view ahead = sentence;
    const std::string_view next = NextToken(ahead);
    if (next == ">" || next == "=") {
      sentence = ahead;
      if ((token == "<" && next == ">") || (token == "<" && next == "=") ||
          (token == ">" && next == "=")) {
        element += next;
      }
    }
    return;
  }
  // An operand: tokens joined without blanks up to the next comparison character.
  while (!sentence.empty()) {
    std::string_view ahead = sentence;
    const std::string_view next = NextToken(ahead);
    if (next.size() == 1 && IsComparisonChar(next[0])) break;
    element += next;
    sentence = ahead;
  }
}

bool TBoolAnalizer::EvaluateSentence(std::string_view sentence) {
  if (sentence.empty()) return false;
  ReadElement(sentence, Element1, Kind1);
  ReadElement(sentence, Element2, Kind2);
  ReadElement(sentence, Element3, Kind3);

  auto logical = [&](bool& value) {
    if (!IsTruth(Element1) || !IsTruth(Element3) || (Element2 != "OR" && Element2 != "AND")) {
      return false;
    }
    const bool a = Element1 == "TRUE";
    const bool b = Element3 == "TRUE";
    value = Element2 == "OR" ? (a || b) : (a && b);
    return true;
  };

  if (!sentence.empty()) {
    // A chain: every step must be a logical form, the result so far carried in front.
    bool value = false;
    if (!logical(value)) {
      SetError(-2, kSyntaxErrorText);
      return false;
    }
    // Reading "TRUE " or "FALSE " in front of the rest gives that keyword as the first
    // element, so the carried value stands in for it without copying the text.
    while (!sentence.empty()) {
      Element1 = value ? "TRUE" : "FALSE";
      Kind1 = 1;
      ReadElement(sentence, Element2, Kind2);
      ReadElement(sentence, Element3, Kind3);
      if (!logical(value)) {
        SetError(-2, kSyntaxErrorText);
        return false;
      }
    }
    return value;
  }

  if (Element2.empty() && Element3.empty()) {
    if (Element1 == "TRUE") return true;
    if (Element1 == "FALSE") return false;
    float value = 0;
    return EvaluateNumber(Element1, value) && RoundedNonZero(value);
  }
  if (Element1 == "NOT" && !Element2.empty() && Element3.empty()) {
    if (Element2 == "TRUE") return false;
    if (Element2 == "FALSE") return true;
    float value = 0;
    return EvaluateNumber(Element2, value) && !RoundedNonZero(value);
  }
  if (!Element1.empty() && !Element3.empty() && IsComparison(Element2)) {
    float left = 0;
    float right = 0;
    if (!EvaluateNumber(Element1, left) || !EvaluateNumber(Element3, right)) return false;
    if (Element2 == "<") return left < right;
    if (Element2 == ">") return left > right;
    if (Element2 == "=") return left == right;
    if (Element2 == "<>") return left != right;
    if (Element2 == "<=") return left <= right;
    return left >= right;
  }
  bool value = false;
  if (logical(value)) return value;
  SetError(-2, kSyntaxErrorText);
  return false;
}

int32_t TBoolAnalizer::Evaluate(std::string_view source, bool& result) {
  ErrorText.clear();
  ErrorCode = 0;
  result = false;
  std::string text(source);
  // No ")" stands before this position: the text in front of a reduced plain group is
  // left as it was, so the next first ")" lies behind it.
  size_t parenFrom = 0;
  for (;;) {
    // Positions count characters, not the bytes of their UTF-8 form.
    size_t cmp = std::string::npos;
    size_t position = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
          ++position >= kComparisonSearchLimit)
        break;
      if (IsComparisonChar(text[i])) {
        cmp = i;
        break;
      }
    }
    if (cmp != std::string::npos) {
      int counter = 0;
      size_t open = std::string::npos;
      for (size_t i = cmp; i-- > 0;) {
        if (text[i] == ')') {
          ++counter;
        } else if (text[i] == '(') {
          if (counter > 0) {
            --counter;
          } else {
            open = i;
            break;
          }
        }
      }
      size_t close = std::string::npos;
      for (size_t i = cmp + 1; i < text.size(); ++i) {
        if (text[i] == '(') {
          ++counter;
        } else if (text[i] == ')') {
          if (counter > 0) {
            --counter;
          } else {
            close = i;
            break;
          }
        }
      }
      const size_t from = open == std::string::npos ? 0 : open;
      const size_t begin = open == std::string::npos ? 0 : open + 1;
      const size_t end = close == std::string::npos ? text.size() : close;
      const size_t to = close == std::string::npos ? text.size() : close + 1;
      const bool value = EvaluateSentence(std::string_view(text).substr(begin, end - begin));
      text.replace(from, to - from, value ? " TRUE " : " FALSE ");
      if (ErrorCode != 0) return ErrorCode;
      parenFrom = 0;
      continue;
    }
    const size_t close = text.find(')', parenFrom);
    if (close == std::string::npos && text.find('(') == std::string::npos) break;
    const size_t open = close == std::string::npos ? std::string::npos : text.rfind('(', close);
    if (close == std::string::npos || open == std::string::npos) {
      SetError(-5, kParenthesesErrorText);
      return ErrorCode;
    }
    const bool value =
        EvaluateSentence(TrimView(std::string_view(text).substr(open + 1, close - open - 1)));
    text.replace(open, close - open + 1, value ? " TRUE " : " FALSE ");
    if (ErrorCode != 0) return ErrorCode;
    parenFrom = open;
  }
  const std::string_view last = TrimView(text);
  if (last.empty()) {
    SetError(-2, kSyntaxErrorText);
    return ErrorCode;
  }
  result = EvaluateSentence(last);
  return ErrorCode;
}
