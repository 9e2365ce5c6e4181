#include "conditions/function_analizer.h"

#include <algorithm>
#include <cmath>

#include "conditions/arithmetic_analizer.h"
#include "conditions/conditions_tags.h"
#include "conditions/conditions_text.h"
#include "conditions/number_format.h"

using namespace pvs::conditions;

namespace {

enum : int {
  fnChanged, fnGetMinValue, fnGetMaxValue, fnGetMinWorkRange, fnGetMaxWorkRange,
  fnBecomeLowerThan, fnBecomeHierThan, fnBecomeInRange, fnBecomeOutOfRange,
  fnSin, fnCos, fnMin, fnMax
};

constexpr const char* kNotFound = "Переменная с таким именем не найдена.";
constexpr const char* kNumberExpected = "Ожидается числовой параметр функции.";

bool IsCallSeparator(char c) {
  switch (c) {
    case '<': case '>': case '=': case '.': case '(': case ')': case '+':
    case '-': case '^': case '*': case '/': case '!': case ' ':
      return true;
    default:
      return false;
  }
}

int FunctionIndex(std::string_view word) {
  static constexpr size_t kLongestName = 16;  // BECOMEOUTOFRANGE
  if (word.size() < 3 || word.size() > kLongestName) return -1;
  for (size_t i = 0; i < FunctionNames.size(); ++i) {
    if (word[0] == FunctionNames[i][0] && word == FunctionNames[i]) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> SplitParameters(const std::string& args) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = args.find(',', start);
    out.push_back(Trim(std::string_view(args).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void DropTrailingComma(std::string& text) {
  if (!text.empty() && text.back() == ',') text.pop_back();
}

}  // namespace

void TFunctionAnalizer::SetError(int32_t code, std::string text) {
  ErrorCode = code;
  ErrorText = std::move(text);
}

int32_t TFunctionAnalizer::ExpandCalls(std::string& text) {
  ErrorCode = 0;
  ErrorText.clear();
  text = UpperAnsi(TrimView(text));
  if (!text.empty()) ExpandAll(text, 0);
  return ErrorCode;
}

TFunctionAnalizer::TFind TFunctionAnalizer::FindCall(const std::string& text, size_t from,
                                                     TCall& call) {
  size_t wordStart = from;
  for (size_t i = from; i < text.size(); ++i) {
    if (!IsCallSeparator(text[i])) continue;
    const std::string_view raw = std::string_view(text).substr(wordStart, i - wordStart);
    const std::string_view word = TrimView(raw);
    const int index = word.empty() ? -1 : FunctionIndex(word);
    if (index < 0) {
      wordStart = i + 1;
      continue;
    }
    call.Index = index;
    call.WordStart = wordStart;
    call.Start = wordStart + static_cast<size_t>(word.data() - raw.data());
    // The parameters: blanks, "(", then up to the ")" that closes it.
    size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    bool ok = j < text.size() && text[j] == '(' && text.size() - (j + 1) >= 2;
    size_t close = std::string::npos;
    if (ok) {
      int depth = 0;
      for (size_t k = j + 1; k < text.size(); ++k) {
        if (text[k] == '(') {
          ++depth;
        } else if (text[k] == ')') {
          if (depth == 0) {
            close = k;
            break;
          }
          --depth;
        }
      }
      ok = close != std::string::npos;
    }
    if (!ok) {
      SetError(-8, std::string(word) + ": Ошибка декодировки параметров вызываемой функции.");
      return TFind::Failed;
    }
    call.Args = Trim(std::string_view(text).substr(j + 1, close - j - 1));
    // The call goes up to and including the character right after its ")".
    call.Length = std::min(close + 2, text.size()) - call.Start;
    return TFind::Found;
  }
  return TFind::None;
}

bool TFunctionAnalizer::ExpandAll(std::string& text, int depth) {
  // Each search goes on from the word of the call just replaced: the text before it is
  // unchanged and held no call, and a value is never a function name. Searching from the
  // start every time gives the same result at a cost that grows with the square.
  size_t from = 0;
  for (;;) {
    TCall call;
    const TFind found = FindCall(text, from, call);
    if (found == TFind::None) return true;
    if (found == TFind::Failed) return false;
    std::string args = Trim(call.Args);
    if (depth + 1 >= kMaxCallNesting && args.find('(') != std::string::npos) {
      SetError(-8, std::string(FunctionNames[static_cast<size_t>(call.Index)]) +
                       ": Ошибка декодировки параметров вызываемой функции.");
      return false;
    }
    if (!ExpandAll(args, depth + 1)) return false;
    args = Trim(args);
    DropTrailingComma(args);
    const std::string value = CallFunction(call.Index, args);
    if (value.empty()) return false;
    // The ", " behind the value stands for the character removed after the ")".
    text.replace(call.Start, call.Length, " " + value + ", ");
    text = Trim(text);
    DropTrailingComma(text);
    // The text was trimmed before, so the trim can only shorten its front when the call
    // stood at position 0, and then the search starts there anyway.
    from = std::min(call.WordStart, text.size());
  }
}

std::string TFunctionAnalizer::CallFunction(int index, const std::string& args) {
  switch (index) {
    case fnChanged: return Changed(args);
    case fnGetMinValue: case fnGetMaxValue: case fnGetMinWorkRange: case fnGetMaxWorkRange:
      return GetLimit(index, args);
    case fnBecomeLowerThan: case fnBecomeHierThan: return BecomeThreshold(index, args);
    case fnBecomeInRange: case fnBecomeOutOfRange: return BecomeRange(index, args);
    case fnSin: case fnCos: return SinCos(index, args);
    default: return MinMax(index, args);
  }
}

bool TFunctionAnalizer::EvaluateParameter(const std::string& parameter, float& value,
                                          std::string& rest) {
  rest = parameter;
  ErrorCode = Arithmetic->Evaluate(rest, value);
  return ErrorCode == 0;
}

std::string TFunctionAnalizer::Changed(const std::string& args) {
  if (args.empty()) {
    SetError(-10, "Changed: Функция требует наличие хотя бы одного параметра.");
    return {};
  }
  std::string value;
  for (const std::string& name : SplitParameters(args)) {
    TConditionTag* tag = Tags->GetTag(name);
    if (tag == nullptr) {
      // An earlier changed tag still makes the call TRUE; the -1 stays.
      SetError(-1, name + " :Changed: " + kNotFound);
      return value;
    }
    if (tag->Value != tag->ChangedRef) {
      value = "TRUE";
      tag->ChangedRef = tag->Value;
    }
  }
  return value.empty() ? "FALSE" : value;
}

std::string TFunctionAnalizer::GetLimit(int index, const std::string& args) {
  static constexpr const char* kMissing[] = {
      "", "Min: Функция требует наличие параметров.", "Max: Функция требует наличие параметров.",
      "GetMinWorkRange: Функция требует наличие параметра.",
      "GetMaxWorkRange: Функция требует наличие параметра."};
  static constexpr const char* kUnknown[] = {"", "Min: ", "Max: ", ": GetMinWorkRange: ",
                                             ": GetMaxWorkRange: "};
  if (args.empty()) {
    SetError(-10, kMissing[index]);
    return {};
  }
  TConditionTag* tag = Tags->GetTag(args);
  if (tag == nullptr) {
    // The argument text may keep a blank before a dropped trailing comma.
    SetError(-1, UpperAnsi(TrimView(args)) + kUnknown[index] + kNotFound);
    return {};
  }
  const TTagInfoRecord& info = tag->Info;
  const double limit = index == fnGetMinValue       ? info.MinValue
                       : index == fnGetMaxValue     ? info.MaxValue
                       : index == fnGetMinWorkRange ? info.WorkLow
                                                    : info.WorkHigh;
  return FormatConditionNumber(limit);
}

TConditionTag* TFunctionAnalizer::CrossingTag(const std::string& fn, const std::string& args,
                                              size_t count, const char* countText,
                                              std::vector<std::string>& params) {
  if (args.empty()) {
    SetError(-10, fn + ": Функция требует наличие параметров.");
    return nullptr;
  }
  params = SplitParameters(args);
  if (params.size() != count) {
    SetError(-11, fn + ": " + countText);
    return nullptr;
  }
  TConditionTag* tag = Tags->GetTag(params[0]);
  if (tag == nullptr) SetError(-1, params[0] + ":" + fn + ": " + kNotFound);
  return tag;
}

std::string TFunctionAnalizer::BecomeThreshold(int index, const std::string& args) {
  const std::string fn = index == fnBecomeHierThan ? "BecomeHierThan" : "BecomeLowerThan";
  std::vector<std::string> params;
  TConditionTag* tag = CrossingTag(fn, args, 2, "Функция требует двух параметров.", params);
  if (tag == nullptr) return {};
  const std::string& name = params[0];
  float threshold = 0;
  std::string rest;
  if (!EvaluateParameter(params[1], threshold, rest)) {
    ErrorText = name + ":" + rest + ":" + fn + ": " + kNumberExpected;
    return {};
  }
  const double v = tag->Value;
  bool fired;
  if (index == fnBecomeHierThan) {
    fired = v >= threshold && tag->HierRef < threshold;
    tag->HierRef = v;
  } else {
    fired = v <= threshold && tag->LowerRef > threshold;
    tag->LowerRef = v;
  }
  return fired ? "TRUE" : "FALSE";
}

std::string TFunctionAnalizer::BecomeRange(int index, const std::string& args) {
  const bool inRange = index == fnBecomeInRange;
  const std::string fn = inRange ? "BecomeInRange" : "BecomeOutOfRange";
  std::vector<std::string> params;
  TConditionTag* tag = CrossingTag(fn, args, 3, "Функция требует трех параметров.", params);
  if (tag == nullptr) return {};
  const std::string& name = params[0];
  float lo = 0;
  float hi = 0;
  std::string rest;
  if (!EvaluateParameter(params[1], lo, rest)) {
    ErrorText = name + ":" + rest + ":" + fn + ": " + kNumberExpected;
    return {};
  }
  if (!EvaluateParameter(params[2], hi, rest)) {
    // The upper bound's message carries one colon more in BecomeInRange.
    ErrorText = name + ":" + rest + ":" + (inRange ? ":" : "") + fn + ": " + kNumberExpected;
    return {};
  }
  if (lo > hi) {
    SetError(-12, fn + ": Нижнее значение диапазона больше верхнего.");
    return {};
  }
  const double v = tag->Value;
  bool fired;
  if (inRange) {
    fired = lo <= v && v <= hi && (tag->InRangeRef < lo || tag->InRangeRef > hi);
    tag->InRangeRef = v;
  } else {
    fired = (v < lo || v > hi) && lo < tag->OutOfRangeRef && tag->OutOfRangeRef < hi;
    tag->OutOfRangeRef = v;
  }
  return fired ? "TRUE" : "FALSE";
}

std::string TFunctionAnalizer::SinCos(int index, const std::string& args) {
  const std::string fn = index == fnSin ? "Sin: " : "Cos: ";
  if (args.empty()) {
    SetError(-10, fn + "Функция требует наличие параметров.");
    return {};
  }
  float x = 0;
  std::string rest;
  if (!EvaluateParameter(args, x, rest)) {
    ErrorText = rest + ":" + fn + kNumberExpected;
    return {};
  }
  // Beyond 2^63 the processor's sine and cosine give up; the language answers 0.
  const double arg = x;
  double value = 0;
  if (!(std::fabs(arg) >= 9223372036854775808.0)) {
    value = index == fnSin ? std::sin(arg) : std::cos(arg);
  }
  return FormatConditionNumber(ToSingle(value));
}

std::string TFunctionAnalizer::MinMax(int index, const std::string& args) {
  const std::string fn = index == fnMin ? "Min: " : "Max: ";
  if (args.empty()) {
    SetError(-10, fn + "Функция требует наличие параметров.");
    return {};
  }
  const std::vector<std::string> params = SplitParameters(args);
  if (params.size() != 2) {
    SetError(-11, fn + "Функция требует двух параметров.");
    return {};
  }
  float a = 0;
  float b = 0;
  std::string rest;
  if (!EvaluateParameter(params[0], a, rest) || !EvaluateParameter(params[1], b, rest)) {
    ErrorText = rest + ":" + fn + kNumberExpected;
    return {};
  }
  const float value = index == fnMin ? (b < a ? b : a) : (b > a ? b : a);
  return FormatConditionNumber(value);
}
