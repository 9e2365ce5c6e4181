/*
 * Replaces the calls of built-in functions in a condition text by their values. ExpandAll takes
 * the next call from FindCall, expands its arguments by calling itself, then runs the evaluator
 * named in the call's kBuiltIns row. Evaluators get tags from Tags and numbers from Arithmetic; an
 * empty result stops the expansion, with ErrorCode and ErrorText telling why. CHANGED and the
 * BECOME functions compare a tag's value with a reference kept in its TConditionTag and then move
 * that reference, so expanding the same text twice can give different results.
 */
#include "conditions/function_analizer.h"

#include <algorithm>
#include <cmath>

#include "conditions/arithmetic_analizer.h"
#include "conditions/conditions_tags.h"
#include "conditions/conditions_text.h"
#include "conditions/number_format.h"

using namespace pvs::conditions;

namespace {

constexpr const char* kNotFound = "Переменная с таким именем не найдена.";
constexpr const char* kNumberExpected = "Ожидается числовой параметр функции.";
constexpr const char* kNeedsParameters = "Функция требует наличие параметров.";
constexpr const char* kNeedsParameter = "Функция требует наличие параметра.";
constexpr const char* kNeedsOneOrMore = "Функция требует наличие хотя бы одного параметра.";

// The -11 message by the count a function takes.
const char* CountText(int arity) {
  // Knows only the counts 2 and 3; a table row with another fixed count needs its own text here.
  return arity == 3 ? "Функция требует трех параметров." : "Функция требует двух параметров.";
}

// Ends a word while FindCall looks for function names. The comma is not in the set, so a name
// after a comma is recognised only with a blank between them: "1, MIN(2, 3)" yields the word MIN,
// but "1,MIN(2, 3)" yields "1,MIN".
bool IsCallSeparator(char c) {
  switch (c) {
    case '<': case '>': case '=': case '.': case '(': case ')': case '+':
    case '-': case '^': case '*': case '/': case '!': case ' ':
      return true;
    default:
      return false;
  }
}

// Splits at each comma without regard to parentheses, which works because nested calls have
// already been replaced by values. An empty text gives one empty parameter, and "T, 1,5" gives
// three, so numbers must be written with a point.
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

// One row of the function table: the evaluator holds the steps shared by a group of functions, and
// the function pointers hold what differs. The rows use designated initializers, which must follow
// the order of these fields.
struct TFunctionAnalizer::TBuiltIn {
  using TEvaluator = std::string (TFunctionAnalizer::*)(const TBuiltIn&, const std::string&);

  std::string_view Name;   // as a condition text (upper-cased) writes it
  std::string_view Shown;  // how its messages name it
  int Arity = 1;           // parameters it takes; 0: one or more tag names
  TEvaluator Evaluate = nullptr;
  const char* NoArgumentsText = kNeedsParameters;  // -10, after Shown and ": "
  const char* TagSeparator = "";  // -1: between the tag name and the not-found text
  // -2/-4/-5 of a range's upper bound: between the unread rest and Shown.
  const char* UpperBoundSeparator = ":";

  // What each evaluator leaves to the function (only the one its evaluator uses is set).
  double (*Limit)(const TTagInfoRecord& info) = nullptr;
  // Updates the tag's reference to v and says whether v crossed into the condition.
  bool (*Crossed)(TConditionTag& tag, double v, float lo, float hi) = nullptr;
  double (*Math)(double x) = nullptr;
  float (*Pick)(float a, float b) = nullptr;
};

const TFunctionAnalizer::TBuiltIn TFunctionAnalizer::kBuiltIns[] = {
    {.Name = "CHANGED", .Shown = "Changed", .Arity = 0, .Evaluate = &TFunctionAnalizer::Changed,
     .NoArgumentsText = kNeedsOneOrMore, .TagSeparator = " :Changed: "},
    // The messages of GETMINVALUE and GETMAXVALUE name them Min and Max.
    {.Name = "GETMINVALUE", .Shown = "Min", .Evaluate = &TFunctionAnalizer::GetLimit,
     .TagSeparator = "Min: ", .Limit = [](const TTagInfoRecord& i) { return i.MinValue; }},
    {.Name = "GETMAXVALUE", .Shown = "Max", .Evaluate = &TFunctionAnalizer::GetLimit,
     .TagSeparator = "Max: ", .Limit = [](const TTagInfoRecord& i) { return i.MaxValue; }},
    {.Name = "GETMINWORKRANGE", .Shown = "GetMinWorkRange",
     .Evaluate = &TFunctionAnalizer::GetLimit,
     .NoArgumentsText = kNeedsParameter, .TagSeparator = ": GetMinWorkRange: ",
     .Limit = [](const TTagInfoRecord& i) { return i.WorkLow; }},
    {.Name = "GETMAXWORKRANGE", .Shown = "GetMaxWorkRange",
     .Evaluate = &TFunctionAnalizer::GetLimit,
     .NoArgumentsText = kNeedsParameter, .TagSeparator = ": GetMaxWorkRange: ",
     .Limit = [](const TTagInfoRecord& i) { return i.WorkHigh; }},
    {.Name = "BECOMELOWERTHAN", .Shown = "BecomeLowerThan", .Arity = 2,
     .Evaluate = &TFunctionAnalizer::BecomeThreshold, .TagSeparator = ":BecomeLowerThan: ",
     .Crossed =
         [](TConditionTag& tag, double v, float threshold, float) {
           // Fires only on the step down to or below the threshold. With threshold 10, a reference
           // of 12 and a value of 10 fire; a following 9 does not, since the reference is then 10.
           // The reference must move after the comparison, and it moves whether or not the call
           // fired.
           const bool fired = v <= threshold && tag.LowerRef > threshold;
           tag.LowerRef = v;
           return fired;
         }},
    {.Name = "BECOMEHIERTHAN", .Shown = "BecomeHierThan", .Arity = 2,
     .Evaluate = &TFunctionAnalizer::BecomeThreshold, .TagSeparator = ":BecomeHierThan: ",
     .Crossed =
         [](TConditionTag& tag, double v, float threshold, float) {
           // The mirror case: with threshold 10, going from 8 to 10 fires and going on to 11 does
           // not. It has its own reference, so BECOMELOWERTHAN on the same tag does not disturb
           // it.
           const bool fired = v >= threshold && tag.HierRef < threshold;
           tag.HierRef = v;
           return fired;
         }},
    // Its upper bound's message carries one colon more.
    {.Name = "BECOMEINRANGE", .Shown = "BecomeInRange", .Arity = 3,
     .Evaluate = &TFunctionAnalizer::BecomeRange, .TagSeparator = ":BecomeInRange: ",
     .UpperBoundSeparator = "::",
     .Crossed =
         [](TConditionTag& tag, double v, float lo, float hi) {
           // Both bounds belong to the range: for 5 to 10, a step from 4 to 5 fires, and a step
           // from 5 to 7 does not.
           const bool fired = lo <= v && v <= hi && (tag.InRangeRef < lo || tag.InRangeRef > hi);
           tag.InRangeRef = v;
           return fired;
         }},
    {.Name = "BECOMEOUTOFRANGE", .Shown = "BecomeOutOfRange", .Arity = 3,
     .Evaluate = &TFunctionAnalizer::BecomeRange, .TagSeparator = ":BecomeOutOfRange: ",
     .Crossed =
         [](TConditionTag& tag, double v, float lo, float hi) {
           // The old value must lie strictly between the bounds: for 5 to 10, a step from 7 to 11
           // fires, but one from exactly 10 to 11 does not.
           const bool fired =
               (v < lo || v > hi) && lo < tag.OutOfRangeRef && tag.OutOfRangeRef < hi;
           tag.OutOfRangeRef = v;
           return fired;
         }},
    {.Name = "SIN", .Shown = "Sin", .Evaluate = &TFunctionAnalizer::Trigonometry,
     .Math = [](double x) { return std::sin(x); }},
    {.Name = "COS", .Shown = "Cos", .Evaluate = &TFunctionAnalizer::Trigonometry,
     .Math = [](double x) { return std::cos(x); }},
    {.Name = "MIN", .Shown = "Min", .Arity = 2, .Evaluate = &TFunctionAnalizer::MinMax,
     .Pick = [](float a, float b) { return b < a ? b : a; }},
    {.Name = "MAX", .Shown = "Max", .Arity = 2, .Evaluate = &TFunctionAnalizer::MinMax,
     .Pick = [](float a, float b) { return b > a ? b : a; }},
};

const TFunctionAnalizer::TBuiltIn* TFunctionAnalizer::FindBuiltIn(std::string_view word) {
  static constexpr size_t kLongestName = 16;  // BECOMEOUTOFRANGE
  // Cheap rejection before the table is searched, since most words are tags or numbers. Both
  // limits follow the table (SIN has 3 letters), so a shorter or longer name needs them changed.
  if (word.size() < 3 || word.size() > kLongestName) return nullptr;
  for (const TBuiltIn& fn : kBuiltIns) {
    if (word[0] == fn.Name[0] && word == fn.Name) return &fn;
  }
  return nullptr;
}

void TFunctionAnalizer::SetError(int32_t code, std::string text) {
  ErrorCode = code;
  ErrorText = std::move(text);
}

// Returns 0 on success, also for an empty text, else the error code. After a failure text may be
// partly expanded, so it should not be evaluated further.
int32_t TFunctionAnalizer::ExpandCalls(std::string& text) {
  ErrorCode = 0;
  ErrorText.clear();
  // Table names are matched exactly and in upper case. Tag names are raised along with them, so
  // the evaluators look tags up in upper case.
  text = UpperAnsi(TrimView(text));
  if (!text.empty()) ExpandAll(text, 0);
  return ErrorCode;
}

TFunctionAnalizer::TFind TFunctionAnalizer::FindCall(const std::string& text, size_t from,
                                                     TCall& call) {
  size_t wordStart = from;
  for (size_t i = from; i < text.size(); ++i) {
    // A word is examined only when a separator follows it, so a function name that ends the text
    // is left as it is, without an error.
    if (!IsCallSeparator(text[i])) continue;
    const std::string_view raw = std::string_view(text).substr(wordStart, i - wordStart);
    const std::string_view word = TrimView(raw);
    const TBuiltIn* fn = word.empty() ? nullptr : FindBuiltIn(word);
    if (fn == nullptr) {
      wordStart = i + 1;
      continue;
    }
    call.Function = fn;
    call.WordStart = wordStart;
    call.Start = wordStart + static_cast<size_t>(word.data() - raw.data());
    // The parameters: blanks, "(", then up to the ")" that closes it.
    size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    // At least two characters must follow the "(". A text ending in "SIN()" therefore fails here
    // with -8, while "SIN( )" passes with empty arguments and gets -10 from its evaluator.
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
    // The call goes up to and including the character right after its ")": the whole
    // character, so a multi-byte one leaves no stray byte behind.
    size_t end = close + 1;
    if (end < text.size()) {
      size_t n = 1;
      if (static_cast<unsigned char>(text[end]) >= 0xC0) {
        while (n < 4 && end + n < text.size() &&
               (static_cast<unsigned char>(text[end + n]) & 0xC0) == 0x80)
          ++n;
      }
      end += n;
    }
    call.Length = end - call.Start;
    return TFind::Found;
  }
  return TFind::None;
}

// Works from the inside out: a call's arguments are expanded before the call is evaluated. In
// "MIN(1,2),5" the call covers nine characters, including the comma after ")"; with the value
// written as 1 the text becomes " 1, 5", trimmed to "1, 5", which the outer function can split
// again.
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
    // Bounds the recursion: at the deepest level, arguments that still hold a "(" are refused,
    // even if it only groups an arithmetic expression.
    if (depth + 1 >= kMaxCallNesting && args.find('(') != std::string::npos) {
      SetError(-8, std::string(call.Function->Name) +
                       ": Ошибка декодировки параметров вызываемой функции.");
      return false;
    }
    if (!ExpandAll(args, depth + 1)) return false;
    args = Trim(args);
    DropTrailingComma(args);
    const std::string value = (this->*call.Function->Evaluate)(*call.Function, args);
    // Evaluators return a non-empty text on success, so empty serves as the failure sign; the
    // evaluator has already set the error.
    if (value.empty()) return false;
    // The ", " behind the value stands for the character removed after the ")".
    text.replace(call.Start, call.Length, " " + value + ", ");
    text = Trim(text);
    // A call at the end of the text leaves the added comma behind: " TRUE, " is trimmed to "TRUE,"
    // and ends as "TRUE".
    DropTrailingComma(text);
    // The text was trimmed before, so the trim can only shorten its front when the call
    // stood at position 0, and then the search starts there anyway.
    from = std::min(call.WordStart, text.size());
  }
}

bool TFunctionAnalizer::EvaluateParameter(const std::string& parameter, float& value,
                                          std::string& rest) {
  // Works on a copy, because Evaluate changes the text it is given; what remains goes into the
  // caller's message. Only ErrorCode is set here, so each caller must supply ErrorText on failure.
  rest = parameter;
  ErrorCode = Arithmetic->Evaluate(rest, value);
  return ErrorCode == 0;
}

// True means failure: the error is set and the caller has to return at once.
bool TFunctionAnalizer::NoArguments(const TBuiltIn& fn, const std::string& args) {
  if (!args.empty()) return false;
  SetError(-10, std::string(fn.Shown) + ": " + fn.NoArgumentsText);
  return true;
}

std::string TFunctionAnalizer::Changed(const TBuiltIn& fn, const std::string& args) {
  if (NoArguments(fn, args)) return {};
  std::string value;
  for (const std::string& name : SplitParameters(args)) {
    TConditionTag* tag = Tags->GetTag(name);
    if (tag == nullptr) {
      // An earlier changed tag still makes the call TRUE; the -1 stays.
      SetError(-1, name + fn.TagSeparator + kNotFound);
      return value;
    }
    // The loop goes on after the first change so that the references of the later tags move too;
    // otherwise they would report the same change again at the next evaluation.
    if (tag->Value != tag->ChangedRef) {
      value = "TRUE";
      tag->ChangedRef = tag->Value;
    }
  }
  return value.empty() ? "FALSE" : value;
}

std::string TFunctionAnalizer::GetLimit(const TBuiltIn& fn, const std::string& args) {
  if (NoArguments(fn, args)) return {};
  // The whole argument text is taken as one tag name; it is not split at commas.
  TConditionTag* tag = Tags->GetTag(args);
  if (tag == nullptr) {
    // The argument text may keep a blank before a dropped trailing comma.
    SetError(-1, UpperAnsi(TrimView(args)) + fn.TagSeparator + kNotFound);
    return {};
  }
  return FormatConditionNumber(fn.Limit(tag->Info));
}

// Common start of the BECOME functions. It checks for missing arguments (-10), the parameter count
// (-11) and the tag (-1) in that order; null means the error is already set. On success params
// holds exactly Arity entries, so callers may index them without checking.
TConditionTag* TFunctionAnalizer::CrossingTag(const TBuiltIn& fn, const std::string& args,
                                              std::vector<std::string>& params) {
  if (NoArguments(fn, args)) return nullptr;
  params = SplitParameters(args);
  if (params.size() != static_cast<size_t>(fn.Arity)) {
    SetError(-11, std::string(fn.Shown) + ": " + CountText(fn.Arity));
    return nullptr;
  }
  TConditionTag* tag = Tags->GetTag(params[0]);
  if (tag == nullptr) SetError(-1, params[0] + fn.TagSeparator + kNotFound);
  return tag;
}

std::string TFunctionAnalizer::BecomeThreshold(const TBuiltIn& fn, const std::string& args) {
  std::vector<std::string> params;
  TConditionTag* tag = CrossingTag(fn, args, params);
  if (tag == nullptr) return {};
  const std::string& name = params[0];
  float threshold = 0;
  std::string rest;
  if (!EvaluateParameter(params[1], threshold, rest)) {
    ErrorText = name + ":" + rest + ":" + std::string(fn.Shown) + ": " + kNumberExpected;
    return {};
  }
  // Runs last, so a bad parameter leaves the tag's reference untouched. The threshold is passed
  // twice only because Crossed takes two bounds.
  return fn.Crossed(*tag, tag->Value, threshold, threshold) ? "TRUE" : "FALSE";
}

std::string TFunctionAnalizer::BecomeRange(const TBuiltIn& fn, const std::string& args) {
  std::vector<std::string> params;
  TConditionTag* tag = CrossingTag(fn, args, params);
  if (tag == nullptr) return {};
  const std::string& name = params[0];
  float lo = 0;
  float hi = 0;
  std::string rest;
  if (!EvaluateParameter(params[1], lo, rest)) {
    ErrorText = name + ":" + rest + ":" + std::string(fn.Shown) + ": " + kNumberExpected;
    return {};
  }
  if (!EvaluateParameter(params[2], hi, rest)) {
    ErrorText = name + ":" + rest + fn.UpperBoundSeparator + std::string(fn.Shown) + ": " +
                kNumberExpected;
    return {};
  }
  // Equal bounds are accepted. Checked before Crossed, so a reversed range does not move the
  // reference.
  if (lo > hi) {
    SetError(-12, std::string(fn.Shown) + ": Нижнее значение диапазона больше верхнего.");
    return {};
  }
  return fn.Crossed(*tag, tag->Value, lo, hi) ? "TRUE" : "FALSE";
}

std::string TFunctionAnalizer::Trigonometry(const TBuiltIn& fn, const std::string& args) {
  if (NoArguments(fn, args)) return {};
  float x = 0;
  std::string rest;
  if (!EvaluateParameter(args, x, rest)) {
    ErrorText = rest + ":" + std::string(fn.Shown) + ": " + kNumberExpected;
    return {};
  }
  // Beyond 2^63 the processor's sine and cosine give up; the language answers 0.
  const double arg = x;
  double value = 0;
  // The negated comparison lets a NaN through to Math, which returns NaN, while infinities keep
  // the 0. Arguments are in radians.
  if (!(std::fabs(arg) >= 9223372036854775808.0)) value = fn.Math(arg);
  return FormatConditionNumber(ToSingle(value));
}

std::string TFunctionAnalizer::MinMax(const TBuiltIn& fn, const std::string& args) {
  if (NoArguments(fn, args)) return {};
  const std::vector<std::string> params = SplitParameters(args);
  if (params.size() != static_cast<size_t>(fn.Arity)) {
    SetError(-11, std::string(fn.Shown) + ": " + CountText(fn.Arity));
    return {};
  }
  float a = 0;
  float b = 0;
  std::string rest;
  // The second parameter is evaluated only if the first succeeded, so rest belongs to the one that
  // failed.
  if (!EvaluateParameter(params[0], a, rest) || !EvaluateParameter(params[1], b, rest)) {
    ErrorText = rest + ":" + std::string(fn.Shown) + ": " + kNumberExpected;
    return {};
  }
  return FormatConditionNumber(fn.Pick(a, b));
}
