/*
 * Drives the pointer list and its sorted variant with items that the tests themselves own, while
 * recording subclasses log what the hooks receive. Items enter through Insert or InsertAt; the
 * Remove calls just forget them, whereas the Free calls also pass them to FreeItem. Growth,
 * shrinking and the null tail are checked through Count, Limit and Items. The sorted tests then
 * replace Compare, CompareLookup or KeyOf and look at the position Search hands back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/jx_collections.h"

namespace {

struct TItem {
  int key;
};

// Records what the hooks see, so the tests can tell freeing from removing.
class TRecordingCollection : public TJxCollection<TItem> {
 public:
  using TJxCollection<TItem>::TJxCollection;
  // FreeAll has to run here: once the base destructor starts, virtual calls no longer reach this
  // class's FreeItem, and the freed vector is already gone.
  ~TRecordingCollection() override { FreeAll(); }
  void FreeItem(TItem* item) override { freed.push_back(item); }
  void Error(int32_t code, int32_t info) override { errors.push_back({code, info}); }
  std::vector<TItem*> freed;
  std::vector<std::pair<int32_t, int32_t>> errors;
};

class TIntSorted : public TSortedArray<TItem> {
 public:
  int Compare(const Key& a, const Key& b) const override {
    // Compares instead of subtracting, since a->key - b->key can overflow for keys far apart.
    return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0);
  }
};

// At least one slot stays spare: Count is strictly below Limit, and the slots from Count up hold
// null. The size check is an ASSERT because the loop indexes Items up to Limit; it leaves this
// helper only, so the calling test goes on.
void ExpectInvariants(const TJxCollection<TItem>& c) {
  ASSERT_EQ(static_cast<int32_t>(c.Items().size()), c.Limit());
  EXPECT_LT(c.Count(), c.Limit());
  for (int32_t i = c.Count(); i < c.Limit(); ++i) EXPECT_EQ(c.Items()[i], nullptr) << i;
}

TEST(JxCollection, NewCollectionIsEmptyWithDefaultStep) {
  TJxCollection<TItem> c;
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Limit(), 100);
  EXPECT_EQ(c.Delta(), 100);
  EXPECT_EQ(c.GetItem(0), nullptr);
  EXPECT_EQ(c.GetItem(-1), nullptr);
  TJxCollection<TItem> small(7);
  EXPECT_EQ(small.Limit(), 7);
  EXPECT_EQ(small.Delta(), 7);
}

TEST(JxCollection, GrowsWhenTheInsertWouldLeaveNoSpareSlot) {
  // With 99 items the limit of 100 still leaves one spare slot; the 100th append would use it up,
  // so the limit goes up by one step to 200. The same happens at 200 and 300.
  const struct {
    int appends;
    int32_t limit;
  } cases[] = {{1, 100}, {99, 100}, {100, 200}, {199, 200}, {200, 300}, {299, 300}, {300, 400}};
  for (const auto& tc : cases) {
    std::vector<TItem> items(static_cast<size_t>(tc.appends));
    TJxCollection<TItem> c;
    for (auto& it : items) ASSERT_TRUE(c.Insert(&it));
    EXPECT_EQ(c.Limit(), tc.limit) << tc.appends << " appends";
    EXPECT_EQ(c.Count(), tc.appends);
    ExpectInvariants(c);
    for (int i = 0; i < tc.appends; ++i) ASSERT_EQ(c.GetItem(i), &items[static_cast<size_t>(i)]);
  }
}

TEST(JxCollection, ShrinksOnlyWhenEmptied) {
  std::vector<TItem> items(250);
  TJxCollection<TItem> c;
  for (auto& it : items) c.Insert(&it);
  ASSERT_EQ(c.Limit(), 300);
  while (c.Count() > 1) {
    c.RemoveAt(0);
    ASSERT_EQ(c.Limit(), 300) << "shrunk with " << c.Count() << " items left";
  }
  EXPECT_EQ(c.GetItem(0), &items.back());
  ExpectInvariants(c);
  c.RemoveAt(0);
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Limit(), 100);
  ExpectInvariants(c);
}

TEST(JxCollection, RemoveShiftsDownAndClearsTheVacatedSlot) {
  TItem a{1}, b{2}, x{3};
  TRecordingCollection c;
  c.Insert(&a);
  c.Insert(&b);
  c.InsertAt(1, &x);  // a x b
  ASSERT_EQ(c.GetItem(1), &x);
  ASSERT_EQ(c.GetItem(2), &b);
  c.RemoveAt(0);  // x b
  EXPECT_EQ(c.GetItem(0), &x);
  EXPECT_EQ(c.GetItem(1), &b);
  ExpectInvariants(c);
  c.RemoveAt(5);
  c.RemoveAt(-1);
  c.Remove(&a);  // not held
  EXPECT_EQ(c.Count(), 2);
  c.Remove(&b);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_TRUE(c.freed.empty()) << "removing must never free";
  c.RemoveAll();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_TRUE(c.freed.empty());
}

TEST(JxCollection, FreeingHandsItemsToFreeItemInOrder) {
  TItem a{1}, b{2}, d{3};
  TRecordingCollection c(5);
  c.FreeAll();
  EXPECT_EQ(c.Limit(), 5);
  // The fifth insert would fill the limit of 5, hence 10. The same pointer may be held twice:
  // FreeAt(1) takes out the first b alone, and FreeAll then hands over a, d, a, b, with a
  // appearing twice.
  for (TItem* it : {&a, &b, &d, &a, &b}) c.Insert(it);
  ASSERT_EQ(c.Limit(), 10);
  c.FreeAt(7);  // out of range
  EXPECT_TRUE(c.freed.empty());
  c.FreeAt(1);
  ASSERT_EQ(c.freed, std::vector<TItem*>{&b});
  c.freed.clear();
  c.FreeAll();
  EXPECT_EQ(c.freed, (std::vector<TItem*>{&a, &d, &a, &b}));
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Limit(), 5);
}

TEST(JxCollection, DestructionFreesWhatIsLeft) {
  std::vector<TItem*> freed;
  TItem a{1}, b{2};
  {
    class TCol : public TJxCollection<TItem> {
     public:
      explicit TCol(std::vector<TItem*>& out) : out_(out) {}
      ~TCol() override { FreeAll(); }
      void FreeItem(TItem* item) override { out_.push_back(item); }
      std::vector<TItem*>& out_;
    } c(freed);
    c.Insert(&a);
    c.Insert(&b);
  }
  EXPECT_EQ(freed, (std::vector<TItem*>{&a, &b}));
}

TEST(JxCollection, BadInsertIndexReportsAndStoresNothing) {
  TItem a{1}, b{2};
  TRecordingCollection c;
  c.Insert(&a);
  // Valid positions run from 0 to Count inclusive. With one item held, 1 appends and 2 is refused;
  // index -1 is reported as code -1 and index 2 as code -2.
  EXPECT_FALSE(c.InsertAt(-1, &b));
  EXPECT_FALSE(c.InsertAt(2, &b));
  EXPECT_TRUE(c.InsertAt(1, &b));
  EXPECT_EQ(c.errors, (std::vector<std::pair<int32_t, int32_t>>{{-1, 0}, {-2, 0}}));
  EXPECT_EQ(c.Count(), 2);
}

TEST(JxCollection, IndexOfIsIdentityAndNeverMatchesNull) {
  TItem a{1}, b{1};
  TJxCollection<TItem> c;
  EXPECT_EQ(c.IndexOf(&a), -1);
  c.Insert(&a);
  c.RemoveAt(0);
  c.Insert(&a);
  EXPECT_EQ(c.IndexOf(nullptr), -1);  // vacated slots hold null, yet null is not "held"
  EXPECT_EQ(c.IndexOf(&b), -1);       // same contents, other pointer
  c.Insert(&b);
  c.Insert(&a);
  EXPECT_EQ(c.IndexOf(&a), 0);
  EXPECT_EQ(c.IndexOf(&b), 1);
}

TEST(JxCollection, SetDeltaChangesOnlyTheStep) {
  std::vector<TItem> items(100);
  TJxCollection<TItem> c;
  c.SetDelta(10);
  EXPECT_EQ(c.Limit(), 100);
  EXPECT_EQ(c.Delta(), 10);
  for (int i = 0; i < 99; ++i) c.Insert(&items[static_cast<size_t>(i)]);
  EXPECT_EQ(c.Limit(), 100);
  c.Insert(&items[99]);
  EXPECT_EQ(c.Limit(), 110);
  c.RemoveAll();
  EXPECT_EQ(c.Limit(), 10);
  ExpectInvariants(c);
}

TEST(JxSortedCollection, DefaultCompareInsertsNewestFirstAndNeverFinds) {
  TItem a{1}, b{2}, d{3};
  TJxSortedCollection<TItem> c;
  // A start value Search would not produce, so the 0 below proves that it writes the index even
  // for an empty collection.
  int32_t index = -7;
  EXPECT_FALSE(c.Search(&a, index));
  EXPECT_EQ(index, 0);
  for (TItem* it : {&a, &b, &d}) EXPECT_TRUE(c.Insert(it));
  EXPECT_EQ(c.GetItem(0), &d);
  EXPECT_EQ(c.GetItem(1), &b);
  EXPECT_EQ(c.GetItem(2), &a);
  EXPECT_FALSE(c.Search(&a, index));
  EXPECT_EQ(c.IndexOf(&a), -1);
}

TEST(JxSortedCollection, KeepsOrderAndIgnoresDuplicateKeys) {
  TItem items[] = {{30}, {10}, {20}, {40}, {0}};
  TIntSorted c;
  for (auto& it : items) ASSERT_TRUE(c.Insert(&it));
  std::vector<int> keys;
  for (TItem* it : c) keys.push_back(it->key);
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20, 30, 40}));

  TItem dup{20};
  EXPECT_FALSE(c.Insert(&dup));
  EXPECT_EQ(c.Count(), 5);
  EXPECT_EQ(c.GetItem(2), &items[2]) << "the first item with the key stays";
  EXPECT_EQ(c.IndexOf(&dup), 2) << "sorted IndexOf compares keys, not pointers";
  // Remove goes by key here too: dup was refused, yet its key 20 takes out items[2], and 30 moves
  // down to position 2.
  c.Remove(&dup);
  EXPECT_EQ(c.Count(), 4);
  EXPECT_EQ(c.GetItem(2), &items[0]);
}

TEST(JxSortedCollection, SearchGivesMatchOrInsertPosition) {
  TItem items[] = {{10}, {20}, {30}};
  TIntSorted c;
  for (auto& it : items) c.Insert(&it);
  const struct {
    int key;
    bool found;
    int32_t index;
  } cases[] = {{5, false, 0}, {10, true, 0}, {15, false, 1},
               {20, true, 1}, {30, true, 2}, {35, false, 3}};
  for (const auto& tc : cases) {
    TItem probe{tc.key};
    int32_t index = -1;
    EXPECT_EQ(c.Search(&probe, index), tc.found) << tc.key;
    EXPECT_EQ(index, tc.index) << tc.key;
  }
}

TEST(JxSortedCollection, SearchFindsTheFirstOfEqualKeys) {
  // Equal keys can only get in through InsertAt; Search must still land on the first.
  TItem items[] = {{1}, {5}, {5}, {5}, {5}, {9}};
  TIntSorted c;
  for (int i = 0; i < 6; ++i) c.InsertAt(i, &items[i]);
  TItem probe{5};
  int32_t index = -1;
  // The middle of six items is index 2 or 3, already a 5, so a search that stopped at the first
  // match it met could miss index 1.
  ASSERT_TRUE(c.Search(&probe, index));
  EXPECT_EQ(index, 1);
}

TEST(JxSortedCollection, SearchLookupUsesItsOwnOrdering) {
  // Ordered by key; the lookup ordering only looks at the tens.
  class TTens : public TIntSorted {
   public:
    int CompareLookup(const Key& a, const Key& b) const override {
      // Dividing by ten keeps the order of these keys, so the items are sorted for this lookup as
      // well. 25 and 27 both become 2, so probe 20 matches nothing by key but finds 25 at index 1
      // by tens.
      return a->key / 10 - b->key / 10;
    }
  } c;
  TItem items[] = {{11}, {25}, {27}, {33}};
  for (auto& it : items) c.Insert(&it);
  TItem probe{20};
  int32_t index = -1;
  EXPECT_FALSE(c.Search(&probe, index));
  EXPECT_TRUE(c.SearchLookup(&probe, index));
  EXPECT_EQ(index, 1);
}

TEST(JxSortedCollection, KeyOfOtherKeyType) {
  class TByName : public TSortedArray<std::string, std::string> {
   public:
    std::string KeyOf(std::string* item) const override { return *item; }
    int Compare(const std::string& a, const std::string& b) const override { return a.compare(b); }
  } c;
  std::string b = "b", a = "a", a2 = "a";
  c.Insert(&b);
  c.Insert(&a);
  EXPECT_FALSE(c.Insert(&a2));
  int32_t index = -1;
  // Search takes a key, here made from the literal, whereas IndexOf takes an item and goes by its
  // key; a2 therefore finds a at 0.
  EXPECT_TRUE(c.Search("b", index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(c.IndexOf(&a2), 0);
}

}  // namespace
