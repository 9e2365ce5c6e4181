#include "conditions/conditions_decoder.h"

#include "conditions/arithmetic_analizer.h"
#include "conditions/bool_analizer.h"
#include "conditions/conditions_text.h"
#include "conditions/function_analizer.h"

using namespace pvs::conditions;

TConditionsDecoder::TConditionsDecoder(TConditionsTagList* tags)
    : Arithmetic_(std::make_unique<TArithmeticAnalizer>(tags)),
      Booleans_(std::make_unique<TBoolAnalizer>(tags, Arithmetic_.get())),
      Functions_(std::make_unique<TFunctionAnalizer>(tags, Arithmetic_.get(), Booleans_.get())),
      Tags_(tags) {}

TConditionsDecoder::~TConditionsDecoder() = default;

void TConditionsDecoder::Decode(std::string_view text) {
  ErrorCode_ = 0;
  ConditionsText_.assign(text);
  std::string work = UpperAnsi(TrimView(text));
  StripComments(work);
  ReplaceByBlank("\r\n", work);
  ReplaceByBlank("  ", work);
  ResultText_.clear();
  if (work.empty()) return;
  ErrorText_.clear();
  if (CharCount(work) > kMaxNormalisedLength) {
    ErrorCode_ = -7;
    ErrorText_ = kSyntaxErrorText;
    return;
  }
  ErrorCode_ = Functions_->ExpandCalls(work);
  if (ErrorCode_ != 0) {
    ErrorText_ = Functions_->ErrorText;
    return;
  }
  bool result = false;
  if (Booleans_->Evaluate(work, result) != 0) {
    ErrorCode_ = -7;
    ErrorText_ = Booleans_->ErrorText;
    return;
  }
  ResultText_ = result ? "True" : "False";
}

bool TConditionsDecoder::Evaluate() {
  ErrorCode_ = 0;
  if (ResultText_.empty()) return false;
  const std::string text = ConditionsText_;
  Decode(text);
  if (ErrorCode_ != 0) {
    // One failed evaluation (a division by zero for some tag values...) answers false
    // for this check only; the text stays armed for the next one.
    ResultText_ = "False";
    return false;
  }
  return ResultText_ == "True";
}

TCondictionItem::TCondictionItem(TConditionsTagList* tags) : Tags_(tags) {
  if (Tags_ == nullptr) {
    OwnedTags_ = std::make_unique<TConditionsTagList>();
    Tags_ = OwnedTags_.get();
    OwnsTags_ = true;
  }
  Decoder_ = std::make_unique<TConditionsDecoder>(Tags_);
}

TCondictionItem::~TCondictionItem() {
  Decoder_.reset();  // before the tags it reads through
}

int32_t TCondictionItem::Check(std::string_view text) {
  Text_ = Trim(text);
  ErrorCode_ = 0;
  Decoder_->Decode(Text_);
  ErrorCode_ = Decoder_->ErrorCode();
  ErrorText_ = Decoder_->ErrorText();
  return ErrorCode_;
}
