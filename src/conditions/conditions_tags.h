#pragma once
// The tag cache of the conditions language: resolves a tag name once through the SCADA
// runtime, keeps its information record and re-reads its value on every lookup. It also
// holds per tag the reference values of CHANGED and the crossing functions, which live
// until the owner empties the list. One list belongs to one thread; no locking.

#include <memory>
#include <string_view>
#include <vector>

struct TConditionTag;  // conditions/condition_tag.h

class TConditionsTagList {
 public:
  TConditionsTagList();
  ~TConditionsTagList();
  TConditionsTagList(const TConditionsTagList&) = delete;
  TConditionsTagList& operator=(const TConditionsTagList&) = delete;

  // The cached tag of that name (letter case of ASCII and Cyrillic ignored) with its
  // value read anew, or null: empty name, a name the runtime does not know or whose
  // first value read fails (nothing is cached then), a name longer than the runtime
  // record holds (255 bytes) or holding a NUL byte.
  TConditionTag* GetTag(std::string_view name);

  int Count() const;
  // Tags in name order; null when index is out of range.
  TConditionTag* GetItem(int index) const;
  // Frees every tag: the next lookups start with fresh reference values.
  void FreeAll();

 private:
  // Binary search by name; index = position found or insertion point.
  bool Search(std::string_view upperName, int& index) const;

  std::vector<TConditionTag*> items_;  // owned, ordered by upper-cased name
};
