#pragma once
// The tag cache of the conditions language: resolves a tag name once through the SCADA
// runtime, keeps its information record and re-reads its value on every lookup. It also
// holds per tag the reference values of CHANGED and the crossing functions, which live
// until the owner empties the list (FreeAll). One list belongs to one thread; no locking.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "external/scada_runtime/qeb_runtime.h"
#include "settings/jx_collections.h"

// One cached tag; allocated and freed by the list.
struct TConditionTag {
  double Value = 0;          // current value, refreshed on every lookup
  uint8_t ValueExtra[8]{};   // bytes 20..27 of the first value record; not interpreted
  double ChangedRef = 0;     // CHANGED: value at its previous evaluation (starts Value - 10)
  double HierRef = 0;        // BECOMEHIERTHAN: previous value seen (starts Value)
  double LowerRef = 0;       // BECOMELOWERTHAN
  double InRangeRef = 0;     // BECOMEINRANGE
  double OutOfRangeRef = 0;  // BECOMEOUTOFRANGE
  TTagInfoRecord Info{};     // as the runtime returned it when the tag entered the list
  std::string Key;           // Info.Name upper-cased: the list's order, made once
};

class TConditionsTagList : public TSortedArray<TConditionTag> {
 public:
  TConditionsTagList() = default;
  ~TConditionsTagList() override { FreeAll(); }

  // The cached tag of that name (letter case of ASCII and Cyrillic ignored) with its
  // value read anew, or null: empty name, a name the runtime does not know or whose
  // first value read fails (nothing is cached then; the next lookup asks again), a name
  // longer than the runtime record holds (255 bytes) or holding a NUL byte. When a
  // cached tag's value cannot be read it shows the value of its information record.
  TConditionTag* GetTag(std::string_view name);

  // How many lookups of a new tag failed because the runtime gave no usable answer (time-out,
  // no link, or an answer that could not be read), as opposed to the runtime not knowing
  // the name; and how many of those were unreadable answers. Never reset.
  uint64_t UnansweredLookups() const { return unanswered_; }
  uint64_t UnreadableLookups() const { return unreadable_; }

  void FreeItem(TConditionTag* item) override;
  // Orders by the name fields, upper-cased, byte by byte.
  int Compare(const Key& key1, const Key& key2) const override;

 private:
  std::unique_ptr<TConditionTag> probe_ = std::make_unique<TConditionTag>();  // search key
  uint64_t unanswered_ = 0;
  uint64_t unreadable_ = 0;
};
