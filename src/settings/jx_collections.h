#pragma once
// Ordered collections of item pointers, the one container family of the server.
//
// TJxCollection<T> keeps T* in insertion order. It owns its items only as far as FreeItem
// goes: FreeAt, FreeAll and destruction hand items to FreeItem, which does nothing here.
// RemoveAt, Remove and RemoveAll never free.
//
// A descendant that overrides FreeItem must call FreeAll() in its own destructor: by the
// time the base destructor runs, the override is gone (C++ calls the base FreeItem there).
//
// TJxSortedCollection<T, K> keeps its items in the order of Compare over KeyOf(item) and
// ignores an Insert whose key is already present. TSortedArray adds nothing (a named base).
//
// Invariants: Items().size() == Limit(); after every insertion Count() < Limit();
// slots at and beyond Count() hold nullptr. Not thread-safe: a collection is built on one
// thread; concurrent readers are fine once nobody changes it.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

template <typename T>
class TJxCollection {
 public:
  using ItemPtr = T*;

  // Default growth step of every collection of the server.
  static constexpr int32_t kDefaultDelta = 100;

  // InsertAt errors handed to Error().
  static constexpr int32_t kErrorIndexBelowZero = -1;
  static constexpr int32_t kErrorIndexBeyondCount = -2;
  static constexpr int32_t kErrorOutOfMemory = -3;

  TJxCollection() : TJxCollection(kDefaultDelta) {}
  // delta is the growth step and the capacity an emptied collection falls back to; a
  // value below 1 would make growth impossible and is taken as 1.
  explicit TJxCollection(int32_t delta) {
    if (delta < 1) delta = 1;
    delta_ = delta;
    limit_ = delta;
    items_.assign(static_cast<std::size_t>(delta), nullptr);
    count_ = 0;
  }
  TJxCollection(const TJxCollection&) = delete;
  TJxCollection& operator=(const TJxCollection&) = delete;

  virtual ~TJxCollection() { FreeAll(); }

  // The item at index; nullptr when index < 0 or index >= Count().
  virtual T* GetItem(int32_t index) const {
    if (index < 0 || index >= count_) return nullptr;
    return items_[static_cast<std::size_t>(index)];
  }

  // Removes without freeing; later items move down. Out-of-range index: nothing happens.
  // An emptied collection shrinks back to Delta slots.
  virtual void RemoveAt(int32_t index) {
    if (index < 0 || index >= count_) return;
    items_[static_cast<std::size_t>(index)] = nullptr;
    for (int32_t i = index; i < count_ - 1; ++i) {
      items_[static_cast<std::size_t>(i)] = items_[static_cast<std::size_t>(i) + 1];
    }
    --count_;
    if (count_ == 0 && limit_ > delta_) {
      limit_ = delta_;
      items_.resize(static_cast<std::size_t>(limit_));
      items_.shrink_to_fit();
    }
    items_[static_cast<std::size_t>(count_)] = nullptr;
  }

  // Out of range: nothing; otherwise removes the item and hands it to FreeItem.
  virtual void FreeAt(int32_t index) {
    if (index < 0 || index >= count_) return;
    T* item = GetItem(index);
    RemoveAt(index);
    FreeItem(item);
  }

  // Stores item at index (0 <= index <= Count()), moving later items up. Returns whether it
  // was stored; when not (bad index, no memory) Error() was called and the item stays with
  // the caller.
  virtual bool InsertAt(int32_t index, T* item) {
    if (index < 0) {
      Error(kErrorIndexBelowZero, 0);
      return false;
    }
    if (index > count_) {
      Error(kErrorIndexBeyondCount, 0);
      return false;
    }
    if (count_ + 1 >= limit_) {
      try {
        items_.resize(static_cast<std::size_t>(limit_) + static_cast<std::size_t>(delta_), nullptr);
      } catch (const std::bad_alloc&) {
        Error(kErrorOutOfMemory, 0);
        return false;
      }
      limit_ += delta_;
    }
    for (int32_t i = count_; i > index; --i) {
      items_[static_cast<std::size_t>(i)] = items_[static_cast<std::size_t>(i) - 1];
    }
    items_[static_cast<std::size_t>(index)] = item;
    ++count_;
    return true;
  }

  // RemoveAt(IndexOf(item)); an item not held changes nothing.
  virtual void Remove(T* item) { RemoveAt(IndexOf(item)); }

  // Count := 0, Limit := Delta; items are not freed.
  virtual void RemoveAll() {
    count_ = 0;
    limit_ = delta_;
    items_.assign(static_cast<std::size_t>(delta_), nullptr);
    items_.shrink_to_fit();
  }

  // Error hook (code, info); does nothing.
  virtual void Error(int32_t /*code*/, int32_t /*info*/) {}

  // FreeItem for every item in order, then RemoveAll. An empty collection is left alone.
  virtual void FreeAll() {
    if (count_ == 0) return;
    for (int32_t i = 0; i < count_; ++i) FreeItem(GetItem(i));
    RemoveAll();
  }

  // Frees one item; does nothing here.
  virtual void FreeItem(T* /*item*/) {}

  // -1 when empty or item is null; else the first index holding this very pointer, or -1.
  virtual int32_t IndexOf(T* item) {
    if (count_ == 0 || item == nullptr) return -1;
    for (int32_t i = 0; i < count_; ++i) {
      if (items_[static_cast<std::size_t>(i)] == item) return i;
    }
    return -1;
  }

  // Appends; returns whether the item was stored.
  virtual bool Insert(T* item) { return InsertAt(count_, item); }

  // Sets the growth step only; Limit and Items are not touched. Below 1 is taken as 1.
  virtual void SetDelta(int32_t delta) { delta_ = delta < 1 ? 1 : delta; }

  int32_t Count() const { return count_; }
  int32_t Limit() const { return limit_; }
  int32_t Delta() const { return delta_; }
  // All Limit() slots (items in 0 .. Count()-1, nullptr beyond).
  const std::vector<T*>& Items() const { return items_; }

  // Range over the held items, in order.
  T* const* begin() const { return items_.data(); }
  T* const* end() const { return items_.data() + count_; }

 protected:
  std::vector<T*> items_;
  int32_t limit_ = 0;
  int32_t delta_ = 0;
  int32_t count_ = 0;
};

// K is the key type; by default the key of an item is the item pointer itself and Compare
// decides by looking through it. A descendant choosing another K overrides KeyOf.
template <typename T, typename K = const T*>
class TJxSortedCollection : public TJxCollection<T> {
 public:
  using Key = K;
  using TJxCollection<T>::TJxCollection;

  // Negative, zero or positive as key1 orders before, equal to or after key2. 1 here, so an
  // unspecialised sorted collection puts every new item first and never finds a match.
  virtual int Compare(const K& /*key1*/, const K& /*key2*/) const { return 1; }

  // Ordering used by SearchLookup; Compare unless overridden.
  virtual int CompareLookup(const K& key1, const K& key2) const { return Compare(key1, key2); }

  virtual K KeyOf(T* item) const {
    if constexpr (std::is_convertible_v<T*, K>) {
      return item;
    } else {
      return K{};
    }
  }

  // Binary search. Found: index of the first item with an equal key. Not found: index where
  // the key would be inserted.
  virtual bool Search(const K& key, int32_t& index) const {
    return SearchWith(key, index, [this](const K& a, const K& b) { return Compare(a, b); });
  }

  virtual bool SearchLookup(const K& key, int32_t& index) const {
    return SearchWith(key, index, [this](const K& a, const K& b) { return CompareLookup(a, b); });
  }

  // Equality of keys, not identity: the index of the first item whose key equals item's.
  int32_t IndexOf(T* item) override {
    int32_t i = 0;
    if (Search(KeyOf(item), i) && i < this->count_) return i;
    return -1;
  }

  // Stores the item at its place; an item whose key is already present is not stored and
  // stays with the caller (returns false: free it yourself).
  bool Insert(T* item) override {
    int32_t i = 0;
    if (Search(KeyOf(item), i)) return false;
    return this->InsertAt(i, item);
  }

 private:
  template <typename Cmp>
  bool SearchWith(const K& key, int32_t& index, Cmp cmp) const {
    int32_t lo = 0;
    int32_t hi = this->count_ - 1;
    bool found = false;
    while (lo <= hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      const int c = cmp(KeyOf(this->items_[static_cast<std::size_t>(mid)]), key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        // Keep narrowing to the left on a match so that, among equal keys, the first wins.
        hi = mid - 1;
        if (c == 0) found = true;
      }
    }
    index = lo;
    return found;
  }
};

// A sorted collection that adds nothing; the named base of sorted lists such as tag caches.
template <typename T, typename K = const T*>
class TSortedArray : public TJxSortedCollection<T, K> {
 public:
  using TJxSortedCollection<T, K>::TJxSortedCollection;
};
