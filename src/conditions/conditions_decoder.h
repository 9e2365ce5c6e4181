#pragma once
// Entry point of the conditions language: a condition text in, true or false out.
//
// Decode(text) stores the text, normalises it (upper case, comments, line breaks,
// blanks), expands the built-in function calls and evaluates the result as a Boolean
// expression; ErrorCode / ErrorText / ResultText tell the outcome. Evaluate() redoes
// all of it on the stored text, reading every tag anew, and answers the current truth.
// Failures are values (negative codes with a Russian message), never exceptions.
// A decoder, its analysers and its tag cache belong to one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "conditions/conditions_tags.h"

class TArithmeticAnalizer;
class TBoolAnalizer;
class TFunctionAnalizer;

class TConditionsDecoder {
 public:
  // Texts longer than this many characters after normalisation are refused with -7 and the syntax
  // message: the reduction redoes work per step, so its cost grows with the square of
  // the length.
  static constexpr size_t kMaxNormalisedLength = 16384;

  // tags: the tag cache to read through; not owned, must outlive the decoder.
  explicit TConditionsDecoder(TConditionsTagList* tags);
  ~TConditionsDecoder();
  TConditionsDecoder(const TConditionsDecoder&) = delete;
  TConditionsDecoder& operator=(const TConditionsDecoder&) = delete;

  // Stores text and evaluates it once. Codes (ErrorCode):
  //   0 ok (ResultText "True"/"False"; empty for an empty or comment-only text),
  //  -1 unknown tag in a function, -2/-4/-5 a numeric function parameter failed,
  //  -7 the Boolean stage failed (ErrorText holds its detailed message),
  //  -8 unreadable call parentheses, -10 missing parameters, -11 wrong count,
  //  -12 lower bound above upper bound.
  void Decode(std::string_view text);

  // Evaluates the stored text anew and returns its current truth. False without any
  // work when the last Decode failed or got an empty text. A failure of this one
  // evaluation (say a division by zero while a tag is 0) returns false and sets
  // ErrorCode/ErrorText, but the decoder stays valid: the next call evaluates again.
  bool Evaluate();

  const std::string& ConditionsText() const { return ConditionsText_; }
  int32_t ErrorCode() const { return ErrorCode_; }
  const std::string& ErrorText() const { return ErrorText_; }
  const std::string& ResultText() const { return ResultText_; }
  TConditionsTagList* Tags() const { return Tags_; }

 private:
  std::string ConditionsText_;
  int32_t ErrorCode_ = 0;
  std::string ErrorText_;
  std::unique_ptr<TArithmeticAnalizer> Arithmetic_;
  std::unique_ptr<TBoolAnalizer> Booleans_;
  std::unique_ptr<TFunctionAnalizer> Functions_;
  std::string ResultText_;
  TConditionsTagList* Tags_;
};

// A decoder with its own tag cache (unless one is given), for checking a text before it
// is stored. Checking reads the tags from the runtime, so it needs the connection.
class TCondictionItem {
 public:
  explicit TCondictionItem(TConditionsTagList* tags = nullptr);
  ~TCondictionItem();
  TCondictionItem(const TCondictionItem&) = delete;
  TCondictionItem& operator=(const TCondictionItem&) = delete;

  // Decodes the trimmed text; 0 when it is valid, else the decoder's code.
  int32_t Check(std::string_view text);

  const std::string& Name() const { return Name_; }
  const std::string& Text() const { return Text_; }
  int32_t ErrorCode() const { return ErrorCode_; }
  const std::string& ErrorText() const { return ErrorText_; }
  TConditionsDecoder& Decoder() { return *Decoder_; }
  TConditionsTagList* Tags() const { return Tags_; }
  bool OwnsTags() const { return OwnsTags_; }

 private:
  TConditionsTagList* Tags_;
  std::string Name_ = "DEFAULT";
  std::unique_ptr<TConditionsDecoder> Decoder_;
  std::string Text_;
  int32_t ErrorCode_ = 0;
  std::string ErrorText_;
  bool OwnsTags_ = false;
  std::unique_ptr<TConditionsTagList> OwnedTags_;  // set when OwnsTags_
};
