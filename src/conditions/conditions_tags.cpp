#include "conditions/conditions_tags.h"

#include <cstring>
#include <memory>
#include <string>

#include "settings/text_codec.h"

namespace {

// The name field read as at most 256 characters up to the first NUL, upper-cased.
std::string UpperName(const TTagInfoRecord& info) {
  return AnsiUpperCase(std::string(info.Name, strnlen(info.Name, sizeof info.Name)));
}

}  // namespace

void TConditionsTagList::FreeItem(TConditionTag* item) { delete item; }

int TConditionsTagList::Compare(const Key& key1, const Key& key2) const {
  return key1->Key.compare(key2->Key);
}

TConditionTag* TConditionsTagList::GetTag(std::string_view name) {
  if (name.empty() || name.size() >= sizeof(TTagInfoRecord::Name) ||
      name.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  probe_->Key = AnsiUpperCase(std::string(name));
  int32_t index = 0;
  if (Search(probe_.get(), index)) {
    TConditionTag* tag = GetItem(index);
    TTagValueRecord value = MakeTagValueRecord();
    tag->Value = QEB_GetTagValueByGlobalIndex(tag->Info.GlobalIndex, &value) == 0
                     ? value.Value
                     : tag->Info.Value;
    return tag;
  }
  const std::string nameText(name);
  TTagInfoRecord info = MakeTagInfoRecord();
  int rc = QEB_GetTagInfoByName(nameText.c_str(), &info);
  TTagValueRecord value = MakeTagValueRecord();
  if (rc == 0) rc = QEB_GetTagValueByGlobalIndex(info.GlobalIndex, &value);
  if (rc != 0) {
    if (RuntimeGaveNoUsableAnswer(rc)) ++unanswered_;
    if (rc == QEB_ERR_PROTOCOL) ++unreadable_;
    return nullptr;
  }
  // The runtime's own spelling may differ in letter case only; it keys the entry.
  auto tag = std::make_unique<TConditionTag>();
  tag->Info = info;
  tag->Key = UpperName(info);
  tag->Value = value.Value;
  std::memcpy(tag->ValueExtra, value.Extra, sizeof tag->ValueExtra);
  tag->ChangedRef = tag->Value - 10.0;
  tag->HierRef = tag->LowerRef = tag->InRangeRef = tag->OutOfRangeRef = tag->Value;
  if (!Insert(tag.get())) {
    // The runtime answered with a name that differs from the one searched for (and is
    // already cached): keep the list unchanged and hand out the cached entry.
    int32_t existing = 0;
    if (!Search(tag.get(), existing)) return nullptr;
    TConditionTag* cached = GetItem(existing);
    cached->Value = tag->Value;
    return cached;
  }
  return tag.release();
}
