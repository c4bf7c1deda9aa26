#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "foundation/fatal.h"

namespace QEL {

// The library's growable array.
//
// Unlike std::vector, the count is the caller's to manage: Resize only makes room (or releases
// everything when asked for 0), and SetCount moves the end freely within the capacity. Every slot
// up to the capacity always holds a constructed (value-initialised) element, so lowering the count
// destroys nothing and the items above it stay valid until overwritten; the heaps and the PM-tree
// rely on that.
//
// Growth is additive: the first request for n elements gets exactly n, later ones round up to a
// multiple of 16 (pushes grow the capacity 1, 16, 32, 48, ...). Sizes are 64-bit; an allocation
// that cannot be satisfied ends the process with a one-line message.
//
// Not synchronised: the owner of an array locks around it.
template <typename T>
class cArray {
 public:
  static constexpr std::size_t kGrowthStep = 16;

  cArray() = default;
  cArray(const cArray& other) { *this = other; }
  cArray(cArray&& other) noexcept { Swap(other); }
  ~cArray() = default;

  // Copies the first count elements into storage of the source's capacity.
  cArray& operator=(const cArray& other) {
    if (this == &other) {
      return *this;
    }
    Resize(0);
    Resize(other.mCapacity, /*keep=*/false);
    for (std::size_t i = 0; i < other.mCount; ++i) {
      mItems[i] = other.mItems[i];
    }
    mCount = other.mCount;
    return *this;
  }

  cArray& operator=(cArray&& other) noexcept {
    if (this != &other) {
      cArray moved(std::move(other));
      Swap(moved);
    }
    return *this;
  }

  void Swap(cArray& other) noexcept {
    std::swap(mItems, other.mItems);
    std::swap(mCapacity, other.mCapacity);
    std::swap(mCount, other.mCount);
  }

  // Makes room for at least n elements, keeping the first count elements when keep is set;
  // n = 0 releases the storage and sets count and capacity to 0. Never changes the count
  // otherwise.
  void Resize(std::size_t n, bool keep = true) {
    if (mCapacity >= n) {
      if (n == 0) {
        mItems.reset();
        mCapacity = 0;
        mCount = 0;
      }
      return;
    }
    std::size_t capacity = n;
    if (mCapacity != 0 && n % kGrowthStep != 0) {
      capacity = n + (kGrowthStep - n % kGrowthStep);
    }
    if (capacity < n || capacity > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      Fatal(Format("Out of memory: array of %zu elements refused.", n));
    }
    std::unique_ptr<T[]> items(new (std::nothrow) T[capacity]());
    if (!items) {
      Fatal(Format("Out of memory: array of %zu elements refused.", n));
    }
    if (keep) {
      for (std::size_t i = 0; i < mCount; ++i) {
        items[i] = std::move(mItems[i]);
      }
    }
    mItems = std::move(items);
    mCapacity = capacity;
  }

  // Makes room for at least n elements, at least doubling the capacity when it has to grow:
  // arrays filled one element at a time to an unknown size call it first, as Resize's additive
  // rule would copy them over and over (quadratic time).
  void Grow(std::size_t n) {
    if (mCapacity < n) {
      Resize(std::max(n, mCapacity <= std::numeric_limits<std::size_t>::max() / 2 ? 2 * mCapacity
                                                                                  : n));
    }
  }

  void Clear() { Resize(0); }
  void Free() { Resize(0); }

  void PushBack(const T& item) {
    if (mCount >= mCapacity) {
      Resize(mCount + 1, /*keep=*/true);
    }
    mItems[mCount++] = item;
  }

  void PushBack(T&& item) {
    if (mCount >= mCapacity) {
      Resize(mCount + 1, /*keep=*/true);
    }
    mItems[mCount++] = std::move(item);
  }

  // Appends copies of n elements.
  void Append(const T* items, std::size_t n) {
    if (n == 0) {
      return;
    }
    if (mCount + n < mCount) {
      Fatal(Format("Out of memory: array of %zu elements refused.", n));
    }
    if (mCount + n > mCapacity) {
      Resize(mCount + n, /*keep=*/true);
    }
    for (std::size_t i = 0; i < n; ++i) {
      mItems[mCount + i] = items[i];
    }
    mCount += n;
  }

  // Removes element i, moving the tail down; nothing when i is not below the count.
  void RemoveAt(std::size_t i) {
    if (i >= mCount) {
      return;
    }
    for (std::size_t j = i + 1; j < mCount; ++j) {
      mItems[j - 1] = std::move(mItems[j]);
    }
    --mCount;
  }

  std::size_t Count() const { return mCount; }
  // The caller keeps the count within the capacity.
  void SetCount(std::size_t count) {
    assert(count <= mCapacity);
    mCount = count;
  }
  std::size_t Capacity() const { return mCapacity; }
  bool Empty() const { return mCount == 0; }

  T* Items() { return mItems.get(); }
  const T* Items() const { return mItems.get(); }
  T& operator[](std::size_t i) {
    assert(i < mCapacity);
    return mItems[i];
  }
  const T& operator[](std::size_t i) const {
    assert(i < mCapacity);
    return mItems[i];
  }

  // Iteration covers the first count elements.
  T* begin() { return mItems.get(); }
  T* end() { return mItems.get() + mCount; }
  const T* begin() const { return mItems.get(); }
  const T* end() const { return mItems.get() + mCount; }

 private:
  std::unique_ptr<T[]> mItems;
  std::size_t mCapacity = 0;
  std::size_t mCount = 0;
};

// {key, value} pair of a cSortedArray.
struct cIntPair {
  int key = 0;
  int value = 0;
};

// Array of pairs kept ascending by key (signed); equal keys may occur.
template <typename T>
class cSortedArray;

template <>
class cSortedArray<cIntPair> : public cArray<cIntPair> {
 public:
  // Position of an element with this key, or -1.
  long long Find(int key) const {
    const std::size_t count = Count();
    if (count == 0 || key > (*this)[count - 1].key) {
      return -1;
    }
    bool found = false;
    const std::size_t at = Bisect(key, found);
    return found ? static_cast<long long>(at) : -1;
  }

  // Position at which the key belongs (an equal key met by the bisection, else the insertion
  // point).
  std::size_t LowerBound(int key) const {
    const std::size_t count = Count();
    if (count == 0) {
      return 0;
    }
    if (key > (*this)[count - 1].key) {
      return count;
    }
    bool found = false;
    return Bisect(key, found);
  }

  // Inserts keeping the order: at position, or at LowerBound when position is -1.
  void Insert(const cIntPair& pair, long long position = -1) {
    const std::size_t count = Count();
    if (count == 0 || pair.key > (*this)[count - 1].key) {
      PushBack(pair);
      return;
    }
    const std::size_t at =
        position < 0 ? LowerBound(pair.key) : static_cast<std::size_t>(position);
    assert(at <= count);
    if (count >= Capacity()) {
      Resize(count + 1, /*keep=*/true);
    }
    for (std::size_t i = count; i > at; --i) {
      (*this)[i] = (*this)[i - 1];
    }
    (*this)[at] = pair;
    SetCount(count + 1);
  }

 private:
  // Bisection over [0, count): the position of the first equal key it meets (found set), or the
  // final low bound.
  std::size_t Bisect(int key, bool& found) const {
    std::size_t low = 0;
    std::size_t high = Count();
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      const int middleKey = (*this)[middle].key;
      if (key == middleKey) {
        found = true;
        return middle;
      }
      if (key > middleKey) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    found = false;
    return low;
  }
};

// Makes out hold the positions 0..n-1 of values ordered so that their values ascend. Ties come
// out in the order of an exchange sort (k < j, exchanged on a strict less), which callers see.
void SortIndexesByDistance(const cArray<double>& values, cArray<unsigned int>& out);

}  // namespace QEL
