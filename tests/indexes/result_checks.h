#pragma once

// Comparisons of result lists shared by the index tests: item for item, or with the freedom a
// search has among equal distances.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/results.h"

namespace index_harness {

using QEL::Index::cResultItem;
using QEL::Index::cResultList;

inline std::string Describe(const cResultList& list) {
  std::string text;
  for (const cResultItem& item : list) {
    text += std::to_string(item.mObjectId) + ":" + std::to_string(item.mDistance) + " ";
  }
  return text;
}

// exactTies: item for item (id, distance, payload). Otherwise the same distances, and inside
// each run of equal distances that does not reach the end of the list, the same ids (each id
// once: the front of a list longer than the index repeats one of the nearest).
inline void ExpectSameResults(const cResultList& actual, const cResultList& expected,
                              bool exactTies) {
  ASSERT_EQ(actual.Count(), expected.Count())
      << "actual " << Describe(actual) << "\nexpected " << Describe(expected);
  for (std::size_t i = 0; i < actual.Count(); ++i) {
    ASSERT_EQ(actual[i].mDistance, expected[i].mDistance)
        << "position " << i << "\nactual " << Describe(actual) << "\nexpected "
        << Describe(expected);
    if (exactTies) {
      ASSERT_EQ(actual[i].mObjectId, expected[i].mObjectId)
          << "position " << i << "\nactual " << Describe(actual) << "\nexpected "
          << Describe(expected);
      ASSERT_EQ(actual[i].mObject, expected[i].mObject) << "position " << i;
    }
  }
  if (exactTies) {
    return;
  }
  for (std::size_t begin = 0; begin < actual.Count();) {
    std::size_t end = begin;
    while (end < actual.Count() && actual[end].mDistance == actual[begin].mDistance) {
      ++end;
    }
    if (end < actual.Count()) {
      std::vector<std::int32_t> a;
      std::vector<std::int32_t> b;
      for (std::size_t i = begin; i < end; ++i) {
        a.push_back(actual[i].mObjectId);
        b.push_back(expected[i].mObjectId);
      }
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      a.erase(std::unique(a.begin(), a.end()), a.end());
      b.erase(std::unique(b.begin(), b.end()), b.end());
      ASSERT_EQ(a, b) << "equal distances from position " << begin;
    }
    begin = end;
  }
}

inline void ExpectIdentical(const cResultList& a, const cResultList& b) {
  ExpectSameResults(a, b, /*exactTies=*/true);
}

}  // namespace index_harness
