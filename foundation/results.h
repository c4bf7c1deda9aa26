#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/lockable.h"

namespace QEL::Index {

// One query result: the id of the found object, its distance to the query and a copy of its
// payload bytes (not its id).
struct cResultItem {
  std::int32_t mObjectId = -1;
  double mDistance = 0.0;
  std::vector<std::uint8_t> mObject;
};

// The results of one query, ascending by distance; the caller owns it. Its lock guards appends
// from several threads (the parallel range queries).
class cResultList : public cArray<cResultItem>, public cLockableObject {};

// Heap key of a result item: its distance. NaN counts as the worst distance (+infinity), so a
// NaN never blocks the better candidates behind it.
inline double HeapKey(const cResultItem& item) {
  return std::isnan(item.mDistance) ? std::numeric_limits<double>::infinity() : item.mDistance;
}

// Bounded binary heap kept in a cArray; position 0 is the top, the children of i are 2i+1 and
// 2i+2. Orientation false is a max-heap (largest key on top: the worst of the k nearest), true a
// min-heap (smallest key on top).
//
// Tie rules, which decide which of several equal-distance objects a user sees: an item never
// moves past an item with an equal key; of two children with equal keys the left one is taken;
// Add replaces a full heap's top only on a strict improvement.
//
// The key of an item is HeapKey(item), found by argument-dependent lookup. A heap belongs to one
// query and one thread.
template <typename T>
class cHeap : public cLockableObject {
 public:
  // Sift position of a new last item (the caller has already raised the count).
  static constexpr std::size_t kNewLast = static_cast<std::size_t>(-1);

  // Room for the first items is taken at once, up to kReserved: a limit far beyond what a
  // search finds (k above the objects indexed) costs only what it holds.
  static constexpr std::size_t kReserved = 4096;

  cHeap(bool orientation, std::size_t limit) : mLimit(limit), mOrientation(orientation) {
    mItems.Resize(std::min(limit, kReserved), /*keep=*/true);
  }

  // Places a copy of item starting at position: kNewLast for a new last item, 0 to replace the
  // top, any other position below the count to replace the item there.
  void Sift(const T& item, std::size_t position) {
    const std::size_t count = mItems.Count();
    if (position == kNewLast) {
      SiftUp(item, count - 1);
    } else if (position == 0) {
      SiftDown(item, 0);
    } else {
      const std::size_t child = BetterChild(position);
      if (child < count && Better(mItems[child], item)) {
        SiftDown(item, position);
      } else {
        SiftUp(item, position);
      }
    }
    if (count > mLargestCount) {
      mLargestCount = count;
    }
  }

  // Unbounded push: grows the array when it is full, raises the count and sifts up.
  void Push(const T& item) {
    const std::size_t count = mItems.Count();
    mItems.Grow(count + 1);
    mItems.SetCount(count + 1);
    Sift(item, kNewLast);
  }

  // Bounded add of the k-nearest (max-heap) or k-farthest (min-heap) searches: below the limit
  // the item is pushed; a full heap replaces its top only when the item is strictly better for
  // the search (smaller for a max-heap, larger for a min-heap). Returns whether it was kept.
  bool Add(const T& item) {
    const std::size_t count = mItems.Count();
    if (count < mLimit) {
      Push(item);
      return true;
    }
    if (count != 0 && ReplacesTop(item)) {
      Sift(item, 0);
      return true;
    }
    return false;
  }

  // Removes and returns the top.
  T Pop() {
    assert(mItems.Count() > 0);
    T top = std::move(mItems[0]);
    const std::size_t count = mItems.Count();
    if (count > 1) {
      T last = std::move(mItems[count - 1]);
      mItems.SetCount(count - 1);
      Sift(last, 0);
    } else {
      mItems.SetCount(0);
    }
    return top;
  }

  // Empties the heap into list, writing from the back: a max-heap gives the ascending order.
  template <typename List>
  void PopInto(List& list) {
    const std::size_t n = mItems.Count();
    list.Resize(n, /*keep=*/false);
    list.SetCount(n);
    for (std::size_t i = n; i > 0; --i) {
      list[i - 1] = Pop();
    }
  }

  const T& Top() const { return mItems[0]; }
  std::size_t Count() const { return mItems.Count(); }
  bool Empty() const { return mItems.Count() == 0; }
  bool Full() const { return mItems.Count() >= mLimit; }
  std::size_t Limit() const { return mLimit; }
  std::size_t LargestCount() const { return mLargestCount; }
  std::size_t Moves() const { return mMoves; }
  bool Orientation() const { return mOrientation; }
  cArray<T>& Items() { return mItems; }
  const cArray<T>& Items() const { return mItems; }
  void Clear() { mItems.SetCount(0); }

 private:
  bool Better(const T& a, const T& b) const {
    return mOrientation ? HeapKey(a) < HeapKey(b) : HeapKey(a) > HeapKey(b);
  }
  bool ReplacesTop(const T& item) const {
    return mOrientation ? HeapKey(item) > HeapKey(mItems[0]) : HeapKey(item) < HeapKey(mItems[0]);
  }
  // The better child of i (the left one when their keys are equal), or a position at or past the
  // count when i has none.
  std::size_t BetterChild(std::size_t i) const {
    const std::size_t left = 2 * i + 1;
    const std::size_t right = left + 1;
    if (right < mItems.Count() && HeapKey(mItems[right]) != HeapKey(mItems[left]) &&
        Better(mItems[right], mItems[left])) {
      return right;
    }
    return left;
  }

  void SiftUp(const T& item, std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (HeapKey(mItems[parent]) == HeapKey(item) || !Better(item, mItems[parent])) {
        break;
      }
      mItems[i] = std::move(mItems[parent]);
      ++mMoves;
      i = parent;
    }
    mItems[i] = item;
  }

  void SiftDown(const T& item, std::size_t i) {
    for (;;) {
      const std::size_t child = BetterChild(i);
      if (child >= mItems.Count()) {
        break;
      }
      if (HeapKey(mItems[child]) == HeapKey(item) || !Better(mItems[child], item)) {
        break;
      }
      mItems[i] = std::move(mItems[child]);
      ++mMoves;
      i = child;
    }
    mItems[i] = item;
  }

  cArray<T> mItems;
  std::size_t mLimit;
  std::size_t mLargestCount = 0;
  std::size_t mMoves = 0;
  bool mOrientation;
};

using cResultHeap = cHeap<cResultItem>;

// 1 - matches / max(|a|, |b|): matches counts the items of a for which b holds one with the same
// object id (with byDistance: a distance within 1e-6). 0 when both are empty.
double CompareResultLists(const cResultList& a, const cResultList& b, bool byDistance);

}  // namespace QEL::Index
