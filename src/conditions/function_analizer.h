#pragma once
// Built-in functions of the conditions language. ExpandCalls replaces every call in a
// text by its value ("TRUE", "FALSE" or a number with "."), innermost arguments first,
// so the Boolean stage sees only values. CHANGED and the BECOME... functions compare a
// tag's value with the one they saw at their previous evaluation; those references live
// per tag in the tag cache, so evaluating a call also moves them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TConditionsTagList;
struct TConditionTag;
class TArithmeticAnalizer;
class TBoolAnalizer;

class TFunctionAnalizer {
 public:
  // Calls nested deeper than this inside one another's arguments are refused with -8.
  static constexpr int kMaxCallNesting = 64;

  TFunctionAnalizer(TConditionsTagList* tags, TArithmeticAnalizer* arithmetic,
                    TBoolAnalizer* booleans)
      : Tags(tags), Arithmetic(arithmetic), Booleans(booleans) {}

  // text := text trimmed, upper-cased and expanded (partly expanded after an error).
  // 0, or -1 (unknown tag), -2/-4/-5 (a numeric parameter), -8 (unreadable call),
  // -10 (no parameters), -11 (parameter count), -12 (lower bound above upper).
  int32_t ExpandCalls(std::string& text);

  TConditionsTagList* Tags;         // not owned
  TArithmeticAnalizer* Arithmetic;  // not owned
  TBoolAnalizer* Booleans;          // not owned; the functions do not use it
  int32_t ErrorCode = 0;
  std::string ErrorText;

 private:
  // One entry of the table of built-in functions (function_analizer.cpp): name, parameter
  // count, evaluator and the texts of its messages.
  struct TBuiltIn;
  static const TBuiltIn kBuiltIns[];
  // The entry named exactly word, or null.
  static const TBuiltIn* FindBuiltIn(std::string_view word);

  struct TCall {
    const TBuiltIn* Function = nullptr;
    size_t WordStart = 0;  // where the word holding the name began (after a separator)
    size_t Start = 0;   // first letter of the name
    size_t Length = 0;  // name .. closing ")" and the one character after it
    std::string Args;
  };
  enum class TFind { None, Found, Failed };

  bool ExpandAll(std::string& text, int depth);
  // Reads from position from, which must start a word: the text before it holds no call.
  TFind FindCall(const std::string& text, size_t from, TCall& call);

  // The evaluators: the value of fn with these (expanded, trimmed) arguments, or "" with
  // the error set.
  std::string Changed(const TBuiltIn& fn, const std::string& args);
  std::string GetLimit(const TBuiltIn& fn, const std::string& args);
  std::string BecomeThreshold(const TBuiltIn& fn, const std::string& args);
  std::string BecomeRange(const TBuiltIn& fn, const std::string& args);
  std::string Trigonometry(const TBuiltIn& fn, const std::string& args);
  std::string MinMax(const TBuiltIn& fn, const std::string& args);

  // The common start of the crossing functions: arguments present, fn's count of them, the
  // first a known tag. Null with the error set otherwise.
  TConditionTag* CrossingTag(const TBuiltIn& fn, const std::string& args,
                             std::vector<std::string>& params);
  // Whether args is empty; sets fn's -10 error when it is.
  bool NoArguments(const TBuiltIn& fn, const std::string& args);

  void SetError(int32_t code, std::string text);
  // Evaluates one numeric parameter; stores the arithmetic code in ErrorCode and the
  // unread rest in rest.
  bool EvaluateParameter(const std::string& parameter, float& value, std::string& rest);
};
