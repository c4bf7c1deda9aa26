/*
 * Checks the bounded heap that collects query results, and the comparison of two result lists.
 * With false as first argument the kept item with the largest distance sits on top, and once the
 * limit is reached a newcomer must beat it to get in; with true the order is reversed. PopInto
 * empties such a heap into a list sorted by ascending distance, and Sift places an item at a given
 * array position and restores the heap order from there.
 */
#include "foundation/results.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QEL::Index::cResultHeap;
using QEL::Index::cResultItem;
using QEL::Index::cResultList;

cResultItem Item(int id, double distance) {
  cResultItem item;
  item.mObjectId = id;
  item.mDistance = distance;
  // The id doubles as a one-byte payload, cut to its low 8 bits.
  item.mObject = {static_cast<std::uint8_t>(id)};
  return item;
}

std::vector<int> Ids(const cResultHeap& heap) {
  std::vector<int> ids;
  for (const cResultItem& item : heap.Items()) ids.push_back(item.mObjectId);
  return ids;
}

std::vector<int> Ids(const cResultList& list) {
  std::vector<int> ids;
  for (const cResultItem& item : list) ids.push_back(item.mObjectId);
  return ids;
}

TEST(ResultHeap, KeepsTheKNearestAndPopsThemAscending) {
  cResultHeap heap(false, 3);
  const double distances[] = {5, 1, 4, 2, 3};
  // 5, 1 and 4 fill the heap; 2 then replaces 5 and 3 replaces 4, which leaves 1, 2 and 3.
  for (int i = 0; i < 5; ++i) heap.Add(Item(i, distances[i]));
  cResultList list;
  heap.PopInto(list);
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list[0].mDistance, 1);
  EXPECT_EQ(list[1].mDistance, 2);
  EXPECT_EQ(list[2].mDistance, 3);
  EXPECT_EQ(list[0].mObject, std::vector<std::uint8_t>{1});  // bytes travel with the item
  EXPECT_TRUE(heap.Empty());
}

// Which of several equal-distance objects a user sees is decided here: each row feeds a heap
// and checks the kept items in array order, or the popped list.
TEST(ResultHeap, TieRules) {
  {
    SCOPED_TRACE("an equal newcomer stays below its parent");
    cResultHeap heap(false, 4);
    heap.Add(Item(0, 1.0));
    heap.Add(Item(1, 1.0));
    EXPECT_EQ(Ids(heap), (std::vector<int>{0, 1}));
    EXPECT_EQ(heap.Moves(), 0u);
  }
  {
    SCOPED_TRACE("a full heap keeps the earlier of equal candidates");
    cResultHeap heap(false, 2);
    heap.Add(Item(0, 1.0));
    heap.Add(Item(1, 1.0));
    EXPECT_FALSE(heap.Add(Item(2, 1.0)));
    cResultList list;
    heap.PopInto(list);
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 0}));  // popping fills from the back
  }
  {
    SCOPED_TRACE("a top replaced by an item equal to both children stays on top");
    cResultHeap heap(false, 3);
    heap.Add(Item(0, 5.0));
    heap.Add(Item(1, 2.0));
    heap.Add(Item(2, 2.0));
    // Sift overwrites position 0, so item 0 is gone; 2.0 is not less than either child and stays
    // put.
    heap.Sift(Item(3, 2.0), 0);
    EXPECT_EQ(Ids(heap), (std::vector<int>{3, 1, 2}));
  }
  {
    SCOPED_TRACE("of two equal children the left one moves up");
    cResultHeap heap(false, 3);
    heap.Add(Item(0, 5.0));
    heap.Add(Item(1, 2.0));
    heap.Add(Item(2, 2.0));
    heap.Sift(Item(3, 1.0), 0);
    EXPECT_EQ(Ids(heap), (std::vector<int>{1, 3, 2}));
  }
  {
    SCOPED_TRACE("replacement needs a strict improvement");
    cResultHeap heap(false, 1);
    heap.Add(Item(0, 3.0));
    EXPECT_FALSE(heap.Add(Item(1, 3.0)));
    EXPECT_TRUE(heap.Add(Item(2, 2.5)));
    EXPECT_EQ(Ids(heap), (std::vector<int>{2}));
  }
}

TEST(ResultHeap, MinHeapKeepsTheKFarthest) {
  cResultHeap heap(true, 2);
  // 0 and 1 fill the heap; 2 replaces 0, 3 replaces 1 and 4 replaces 2.
  for (int i = 0; i < 5; ++i) heap.Add(Item(i, i));
  std::vector<double> kept;
  while (!heap.Empty()) kept.push_back(heap.Pop().mDistance);
  EXPECT_EQ(kept, (std::vector<double>{3, 4}));
}

TEST(ResultHeap, MinHeapPushOrderAndCounters) {
  cResultHeap heap(true, 3);
  heap.Add(Item(3, 3));
  heap.Add(Item(2, 2));
  heap.Add(Item(1, 1));
  // Item 2 moves 3 down, then item 1 moves 2 down to the right child: two moves, giving 1, 3, 2.
  EXPECT_EQ(Ids(heap), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(heap.Moves(), 2u);
  EXPECT_EQ(heap.LargestCount(), 3u);
}

TEST(ResultHeap, SiftAtAMiddlePosition) {
  cResultHeap heap(false, 7);
  for (double d : {10, 8, 9, 4, 3, 2, 1}) heap.Add(Item(static_cast<int>(d), d));
  EXPECT_EQ(Ids(heap), (std::vector<int>{10, 8, 9, 4, 3, 2, 1}));
  // The 8 is overwritten; 4, the larger child, moves up to position 1 and 0.5 lands at position 3,
  // which has no children.
  heap.Sift(Item(0, 0.5), 1);  // worse than both children: moves down
  EXPECT_EQ(Ids(heap), (std::vector<int>{10, 4, 9, 0, 3, 2, 1}));
  heap.Sift(Item(11, 11), 2);  // better than its parent: moves up
  EXPECT_EQ(Ids(heap), (std::vector<int>{11, 4, 10, 0, 3, 2, 1}));
}

// A NaN distance must not sit on top of a full heap as an unbeatable key.
TEST(ResultHeap, NaNCountsAsTheWorstDistance) {
  cResultHeap heap(false, 2);
  heap.Add(Item(0, std::nan("")));
  heap.Add(Item(1, 4.0));
  EXPECT_EQ(heap.Top().mObjectId, 0);
  // NaN ranks behind 9.0, so the full heap gives it up.
  EXPECT_TRUE(heap.Add(Item(2, 9.0)));
  cResultList list;
  heap.PopInto(list);
  EXPECT_EQ(Ids(list), (std::vector<int>{1, 2}));
}

TEST(ResultHeap, LimitZeroKeepsNothing) {
  cResultHeap heap(false, 0);
  EXPECT_FALSE(heap.Add(Item(0, 1.0)));
  EXPECT_TRUE(heap.Empty());
}

TEST(CompareResultLists, CountsSharedIds) {
  cResultList a;
  cResultList b;
  // Two empty lists give 0, not the NaN that 0 / 0 would.
  EXPECT_EQ(QEL::Index::CompareResultLists(a, b, false), 0.0);
  a.PushBack(Item(1, 0.1));
  a.PushBack(Item(2, 0.2));
  b.PushBack(Item(2, 0.5));
  // One id is shared and the longer list has two; the differing distances of id 2 do not count
  // here.
  EXPECT_DOUBLE_EQ(QEL::Index::CompareResultLists(a, b, false), 0.5);
}

}  // namespace
