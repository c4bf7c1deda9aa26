/*
 * Checks how the growable array sizes, copies and edits its storage, how the sorted array finds
 * and inserts keys, and how positions are ordered by value. Capacity and count are tested
 * separately, because slots above the count remain usable. Exact capacities are expected, so a
 * change of growth policy fails here even if the contents stay right. Each test builds its own
 * containers and depends on no other.
 */
#include "foundation/array.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using QEL::cArray;

TEST(Array, GrowthRule) {
  cArray<int> a;
  a.Resize(20);
  EXPECT_EQ(a.Capacity(), 20u);
  a.Resize(21);
  // A non-empty array rounds a larger request up to a multiple of 16, so 21 becomes 32, while the
  // first allocation above stayed at exactly 20.
  EXPECT_EQ(a.Capacity(), 32u);
  a.Resize(10);
  EXPECT_EQ(a.Capacity(), 32u);
  a.Resize(48);
  EXPECT_EQ(a.Capacity(), 48u);  // already a multiple of the step
  // Gives the array a nonzero count, so the checks below show that Resize(0) resets the count as
  // well as the storage.
  a.SetCount(5);
  a.Resize(0);
  EXPECT_EQ(a.Capacity(), 0u);
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_EQ(a.Items(), nullptr);
}

TEST(Array, PushBackGrowsOneThenBySixteen) {
  cArray<int> a;
  std::vector<std::size_t> capacities;
  for (int i = 0; i < 17; ++i) {
    a.PushBack(i);
    capacities.push_back(a.Capacity());
  }
  EXPECT_EQ(capacities[0], 1u);
  EXPECT_EQ(capacities[1], 16u);
  EXPECT_EQ(capacities[15], 16u);
  EXPECT_EQ(capacities[16], 32u);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(a[i], i);
  }
}

// Pushes alone copied a protein's peptide list once every 16 peptides: one 50 M-residue protein
// took minutes to digest.
TEST(Array, GrowAtLeastDoublesSoAppendsCostConstantTime) {
  cArray<int> a;
  std::vector<std::size_t> capacities;
  for (int i = 0; i < 100; ++i) {
    // Growing from 32 for a 33rd element gives 64, where PushBack alone would step to 48.
    a.Grow(a.Count() + 1);
    a.PushBack(i);
    if (capacities.empty() || capacities.back() != a.Capacity()) {
      capacities.push_back(a.Capacity());
    }
  }
  EXPECT_EQ(capacities, (std::vector<std::size_t>{1, 16, 32, 64, 128}));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a[i], i);
  }
  a.Grow(10);  // room enough: untouched
  EXPECT_EQ(a.Capacity(), 128u);
}

// The heaps and the PM-tree lower the count and later reuse the slots above it.
TEST(Array, ItemsAboveTheCountStayConstructed) {
  cArray<std::string> a;
  a.Resize(4);
  for (std::size_t i = 0; i < a.Capacity(); ++i) {
    EXPECT_TRUE(a[i].empty());  // every slot is a live element
  }
  a.SetCount(3);
  a[0] = "x";
  a[1] = "y";
  a[2] = "z";
  a.SetCount(1);
  EXPECT_EQ(a[2], "z");
  a.Resize(40);  // keeps only the first count elements
  EXPECT_EQ(a[0], "x");
  EXPECT_TRUE(a[2].empty());
}

TEST(Array, AssignmentCopiesCountAndCapacity) {
  cArray<int> source;
  source.Resize(20);
  source.SetCount(2);
  source[0] = 7;
  source[1] = 8;
  cArray<int> target;
  target.PushBack(1);
  target = source;
  EXPECT_EQ(target.Count(), 2u);
  // The capacity is copied as it is: growing the target from 1 to 20 by the Resize rule would give
  // 32.
  EXPECT_EQ(target.Capacity(), 20u);
  EXPECT_EQ(target[1], 8);

  cArray<int> empty;
  target = empty;
  EXPECT_EQ(target.Capacity(), 0u);
  EXPECT_EQ(target.Count(), 0u);
}

TEST(Array, AppendAndRemoveAt) {
  cArray<int> a;
  const int values[] = {1, 2, 3, 4};
  a.Append(values, 4);
  a.RemoveAt(1);
  a.RemoveAt(9);  // out of range: nothing
  ASSERT_EQ(a.Count(), 3u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 3);
  EXPECT_EQ(a[2], 4);
}

TEST(SortedArray, FindLowerBoundInsert) {
  QEL::cSortedArray<QEL::cIntPair> s;
  EXPECT_EQ(s.Find(3), -1);
  EXPECT_EQ(s.LowerBound(3), 0u);
  for (int key : {1, 3, 3, 7}) {
    s.Insert({key, key * 10});
  }
  // Keys are 1, 3, 3, 7: Find lands on the second 3, while a lower bound would be index 1.
  EXPECT_EQ(s.Find(3), 2);
  EXPECT_EQ(s.Find(4), -1);
  EXPECT_EQ(s.Find(8), -1);
  EXPECT_EQ(s.LowerBound(5), 3u);
  EXPECT_EQ(s.LowerBound(9), 4u);
  s.Insert({0, 0});
  EXPECT_EQ(s[0].key, 0);
  s.Insert({5, 50});
  std::vector<int> keys;
  for (const auto& pair : s) keys.push_back(pair.key);
  EXPECT_EQ(keys, (std::vector<int>{0, 1, 3, 3, 5, 7}));
}

TEST(SortIndexesByDistance, OrdersPositionsByValue) {
  struct Case {
    std::vector<double> values;
    std::vector<unsigned> expected;
  };
  const Case cases[] = {
      {{0.5, 0.1, 0.3}, {1, 2, 0}},
      {{}, {}},
      // Ties follow the exchange order, not the input order.
      {{2, 1, 1, 0}, {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    cArray<double> values;
    // For the empty case data() may be null, with a count of 0.
    values.Append(c.values.data(), c.values.size());
    cArray<unsigned int> out;
    QEL::SortIndexesByDistance(values, out);
    EXPECT_EQ(std::vector<unsigned>(out.begin(), out.end()), c.expected);
  }
}

}  // namespace
