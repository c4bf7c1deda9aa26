// The analysis operations of the pivot table over its stored pivot distances: histograms, pivot
// statistics, range-cardinality estimates, the nearest pivot, the exclusion test and the dump.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "foundation/fatal.h"
#include "indexes/pivot_table.h"

namespace QEL::Index::PivotTable {
namespace {

// The histogram bin of a normalised distance: floor(d x bins), distances of 1 or more in the
// last bin; false for NaN.
bool BinOf(double d, std::uint32_t bins, std::uint32_t& bin) {
  // NaN has no bin, and with zero bins the unsigned bins - 1 below would wrap to 4294967295.
  if (std::isnan(d) || bins == 0) {
    return false;
  }
  const double scaled = std::floor(d * bins);
  // The clamping is done on the double, before the cast, because casting a negative or too large
  // double to an unsigned integer is undefined. With 10 bins, 0.37 gives bin 3, 1.0 gives 10 and
  // is pulled back to 9, and a negative distance lands in bin 0.
  bin = scaled <= 0.0 ? 0 : scaled >= bins - 1 ? bins - 1 : static_cast<std::uint32_t>(scaled);
  return true;
}

// The bins a query ring [q - r, q + r] (within [0, 1]) touches, with how much of each it covers.
class cRing {
 public:
  // bins: the counters available; ring bins beyond them hold nothing and are left out.
  cRing(double q, double radius, double width, std::uint32_t bins) {
    if (!(width > 0.0) || bins == 0) {
      return;
    }
    // The slack widens the ring a little, so that a ring edge rounded to the wrong side of a bin
    // boundary still reaches the neighbouring bin. The extra bin then gets a weight near zero.
    const double h = radius + 1e-8;
    mLow = std::max(0.0, q - h);
    mHigh = std::min(1.0, q + h);
    mWidth = width;
    const double first = std::floor(mLow / width);
    const double last = std::floor(mHigh / width);
    // Written as negations so that a NaN from the divisions fails too. A ring wholly above 1 ends
    // here: q = 1.5 with radius 0.2 gives low 1.3 and high 1.0, so first lies past last. The
    // object then stays invalid, with First and Last both 0.
    if (!(first <= last) || !(first < bins)) {
      return;
    }
    mFirst = static_cast<std::uint32_t>(std::max(0.0, first));
    mLast = static_cast<std::uint32_t>(std::min(last, static_cast<double>(bins - 1)));
    // Kept apart from mLast so that Weight can tell a real ring end from the end of the counters.
    // With 10 counters of width 0.1 and mHigh = 1.0, last is 10, mLast 9 and mLastRing 10, so bin
    // 9 counts in full rather than as a partly covered edge.
    mLastRing = static_cast<std::uint32_t>(std::min(last, static_cast<double>(bins)));
    mValid = true;
  }

  bool Valid() const { return mValid; }
  std::uint32_t First() const { return mFirst; }
  std::uint32_t Last() const { return mLast; }

  // The weight is the covered share of the bin's width, which treats distances as evenly spread
  // inside a bin. For a ring from 0.27 to 0.73 and width 0.1, bins 2 and 7 weigh about 0.3 each
  // and bins 3 to 6 weigh 1.
  double Weight(std::uint32_t j) const {
    const double low = 1.0 - std::fmod(mLow, mWidth) / mWidth;
    const double high = std::min(1.0, std::fmod(mHigh, mWidth) / mWidth);
    if (mFirst == mLastRing) {
      const double u = low == 1.0 ? 0.0 : low;
      return std::min(1.0, u + std::fmod(mHigh, mWidth) / mWidth);
    }
    if (j == mFirst) {
      return low;
    }
    if (j == mLastRing) {
      return high;
    }
    return 1.0;
  }

 private:
  double mLow = 0.0;
  double mHigh = 0.0;
  double mWidth = 1.0;
  std::uint32_t mFirst = 0;
  std::uint32_t mLast = 0;      // the last bin counted
  std::uint32_t mLastRing = 0;  // the last bin of the ring (may lie one past the counters)
  bool mValid = false;
};

// Ring mass of row `row` of `stride` counters starting at `offset`.
double RingMass(const std::vector<std::uint32_t>& histograms, std::size_t offset,
                std::uint32_t stride, double q, double radius, double width) {
  // A row that does not fit in the histogram has no mass, instead of being read past its end.
  if (offset + stride > histograms.size()) {
    return 0.0;
  }
  const cRing ring(q, radius, width, stride);
  double mass = 0.0;
  if (!ring.Valid()) {
    return mass;
  }
  // Both ends are inclusive. Counters 4, 10 and 6 with weights 0.5, 1 and 0.25 give 2 + 10 + 1.5 =
  // 13.5 objects.
  for (std::uint32_t j = ring.First(); j <= ring.Last(); ++j) {
    mass += histograms[offset + j] * ring.Weight(j);
  }
  return mass;
}

}  // namespace

using FlatIndex::PrintText;

// Returns -1 when the list is empty or holds only NaN. The strict comparison keeps the lowest
// index on ties, and testing nearest < 0 first avoids indexing with -1.
std::int32_t cPivotTable::GetNearestPivot(const std::vector<double>& queryPivotDistances) {
  std::int32_t nearest = -1;
  for (std::size_t i = 0; i < queryPivotDistances.size(); ++i) {
    const double d = queryPivotDistances[i];
    if (!std::isnan(d) && (nearest < 0 || d < queryPivotDistances[nearest])) {
      nearest = static_cast<std::int32_t>(i);
    }
  }
  return nearest;
}

void cPivotTable::ComputePivotHistograms(std::vector<std::uint32_t>& histograms,
                                         std::uint32_t bins) {
  cScopedLock lock(Mutex(), /*write=*/false);
  histograms.clear();
  // The output was cleared above, so a closed table yields an empty histogram and not stale
  // counters.
  if (!IsOpened()) {
    return;
  }
  const std::uint32_t p = TableMetadata()->PivotCount();
  // One row of bins per pivot, then row p, which sums them all. With p = 3 and 10 bins there are
  // 40 counters, and a distance of 0.37 to pivot 1 raises counters 13 and 33.
  histograms.assign(std::size_t{p + 1} * bins, 0);
  ForEachBlock([&](std::uint32_t, const cPivotTableBlock& block) {
    for (std::uint32_t e = 0; e < block.Count(); ++e) {
      const cPivotTableEntry entry = block.Entry(e);
      for (std::uint32_t i = 0; i < p && entry.mDistances != nullptr; ++i) {
        std::uint32_t bin = 0;
        if (BinOf(entry.mDistances[i], bins, bin)) {
          ++histograms[std::size_t{i} * bins + bin];
          ++histograms[std::size_t{p} * bins + bin];
        }
      }
    }
    return true;
  });
}

// Finds for each pivot the partner it correlates with least, then counts pairs of distances to the
// two. Means, deviations, correlations and counts each need their own walk over the blocks, in
// that order, since each uses the result of the one before. One lock spans them all, so they
// describe the same entries.
void cPivotTable::ComputePivotStatistics(std::vector<std::uint32_t>& histograms2D,
                                         std::uint32_t bins, std::vector<std::uint32_t>& partners) {
  cScopedLock lock(Mutex(), /*write=*/false);
  histograms2D.clear();
  partners.clear();
  if (!IsOpened()) {
    return;
  }
  const std::uint32_t p = TableMetadata()->PivotCount();
  const auto forEachEntry = [&](auto visit) {
    ForEachBlock([&](std::uint32_t, const cPivotTableBlock& block) {
      for (std::uint32_t e = 0; e < block.Count(); ++e) {
        const cPivotTableEntry entry = block.Entry(e);
        if (entry.mDistances != nullptr) {
          visit(entry.mDistances);
        }
      }
      return true;
    });
  };

  std::uint64_t n = 0;
  std::vector<double> mean(p, 0.0);
  forEachEntry([&](const double* d) {
    ++n;
    for (std::uint32_t i = 0; i < p; ++i) {
      mean[i] += d[i];
    }
  });
  for (double& m : mean) {
    m = n == 0 ? 0.0 : m / static_cast<double>(n);
  }
  std::vector<double> deviation(p, 0.0);
  forEachEntry([&](const double* d) {
    for (std::uint32_t i = 0; i < p; ++i) {
      deviation[i] += (d[i] - mean[i]) * (d[i] - mean[i]);
    }
  });
  for (double& s : deviation) {
    s = n == 0 ? 0.0 : std::sqrt(s / static_cast<double>(n));
  }
  // A pivot whose distances are all equal has no deviation and correlates with none.
  std::vector<double> correlation(std::size_t{p} * p, 0.0);
  // With fewer than two entries n - 1 would be zero or wrap, so all correlations stay 0.
  if (n >= 2) {
    forEachEntry([&](const double* d) {
      for (std::uint32_t i = 0; i < p; ++i) {
        if (deviation[i] == 0.0) {
          continue;
        }
        const double zi = (d[i] - mean[i]) / deviation[i];
        for (std::uint32_t j = 0; j < p; ++j) {
          if (j != i && deviation[j] != 0.0) {
            correlation[std::size_t{i} * p + j] +=
                zi * ((d[j] - mean[j]) / deviation[j]) / static_cast<double>(n - 1);
          }
        }
      }
    });
  }
  partners.assign(p, 0);
  for (std::uint32_t i = 0; i < p; ++i) {
    double best = 1.0;
    partners[i] = i;
    for (std::uint32_t j = 0; j < p; ++j) {
      const double value = std::fabs(correlation[std::size_t{i} * p + j]);
      // The absolute value makes strong negative correlation as unwelcome as positive: of 0.8, 0.1
      // and -0.3, the pivot with 0.1 wins. On ties the last pivot wins, a NaN correlation is never
      // chosen, and a lone pivot remains its own partner.
      if (j != i && value <= best) {
        best = value;
        partners[i] = j;
      }
    }
  }
  // One bins x bins plane per pivot, own bin as row and partner's bin as column, then plane p with
  // the sums. With 10 bins, pivot 1, row 3 and column 7 is counter (10 + 3) * 10 + 7 = 137.
  histograms2D.assign(std::size_t{p + 1} * bins * bins, 0);
  forEachEntry([&](const double* d) {
    for (std::uint32_t i = 0; i < p; ++i) {
      std::uint32_t row = 0;
      std::uint32_t column = 0;
      if (BinOf(d[i], bins, row) && BinOf(d[partners[i]], bins, column)) {
        ++histograms2D[(std::size_t{i} * bins + row) * bins + column];
        ++histograms2D[(std::size_t{p} * bins + row) * bins + column];
      }
    }
  });
}

// By the triangle inequality a result object lies in the ring of every pivot, so the emptiest ring
// gives the tightest estimate: masses 120, 45 and 80 give 45. Radius and binWidth must be on the
// scale of the binned distances. Without query distances the result is the largest double.
double cPivotTable::EstimateRangeCardinality(const std::vector<double>& queryPivotDistances,
                                             const std::vector<std::uint32_t>& histograms,
                                             std::uint32_t rowStride, double radius,
                                             double binWidth) {
  double smallest = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < queryPivotDistances.size(); ++i) {
    smallest = std::min(smallest, RingMass(histograms, i * rowStride, rowStride,
                                           queryPivotDistances[i], radius, binWidth));
  }
  return smallest;
}

double cPivotTable::EstimateRangeCardinality2D(const std::vector<double>& queryPivotDistances,
                                               const std::vector<std::uint32_t>& histograms2D,
                                               std::uint32_t bins,
                                               const std::vector<std::uint32_t>& partners,
                                               double radius, double binWidth) {
  const std::size_t p = queryPivotDistances.size();
  double smallest = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < p; ++i) {
    double sum = 0.0;
    const std::size_t plane = i * bins * bins;
    // A pivot whose partner or plane is absent keeps a sum of 0, which then becomes the minimum,
    // so pass partners and planes for all query distances.
    if (i < partners.size() && partners[i] < p &&
        plane + std::size_t{bins} * bins <= histograms2D.size()) {
      const cRing own(queryPivotDistances[i], radius, binWidth, bins);
      const cRing partner(queryPivotDistances[partners[i]], radius, binWidth, bins);
      // Validity is tested in the loop condition because an invalid ring reports bins 0 to 0, and
      // bin 0 would be counted.
      for (std::uint32_t j = own.First(); own.Valid() && partner.Valid() && j <= own.Last(); ++j) {
        for (std::uint32_t k = partner.First(); k <= partner.Last(); ++k) {
          // The two weights multiply to the covered share of the cell's area: 0.5 by 0.4 takes 4
          // of 20 objects.
          sum +=
              histograms2D[plane + std::size_t{j} * bins + k] * own.Weight(j) * partner.Weight(k);
        }
      }
    }
    smallest = std::min(smallest, sum);
  }
  return smallest;
}

// Adds up the chance that an object lies in at least one ring, treating pivots as independent. For
// 100 objects and masses 50 and 40 the probability goes from 0.5 to 0.5 + 0.4 * 0.5 = 0.7, an
// estimate of 70.
double cPivotTable::EstimateRangeCardinalityCombined(const std::vector<double>& queryPivotDistances,
                                                     const std::vector<std::uint32_t>& histograms,
                                                     std::uint32_t rowStride,
                                                     std::uint32_t objectCount, double radius,
                                                     double binWidth) {
  if (objectCount == 0) {
    return 0.0;
  }
  double probability = 0.0;
  double factor = 1.0;
  for (std::size_t i = 0; i < queryPivotDistances.size(); ++i) {
    const double mass =
        RingMass(histograms, i * rowStride, rowStride, queryPivotDistances[i], radius, binWidth);
    probability += mass / objectCount * factor;
    factor = 1.0 - probability;
  }
  return objectCount * probability;
}

// The difference of two distances to the same pivot is a lower bound on the distance between
// object and query, so one pivot above the radius is enough: 0.9 against 0.3 excludes at radius
// 0.5. False only means not ruled out. With a modifier, the radius must be on the modified scale.
bool cPivotTable::IsExcludedByPivots(const cPivotTableEntry& entry,
                                     const std::vector<double>& queryPivotDistances,
                                     std::uint32_t p, const TriGen::cSPModifier* modifier,
                                     double radius) {
  if (entry.mDistances == nullptr) {
    return false;
  }
  p = std::min<std::uint32_t>(p, static_cast<std::uint32_t>(queryPivotDistances.size()));
  for (std::uint32_t i = 0; i < p; ++i) {
    const double e = entry.mDistances[i];
    const double q = queryPivotDistances[i];
    const double t = modifier != nullptr ? std::fabs(modifier->Modify(e) - modifier->Modify(q))
                                         : std::fabs(e - q);
    // Strict, so an object whose bound equals the radius is kept. A NaN distance also fails the
    // test and excludes nothing.
    if (t > radius) {
      return true;
    }
  }
  return false;
}

// Three-way order as a sort callback expects. Returning the difference as an int would truncate
// 0.3 - 0.1 to 0. NaN compares equal to everything, so sorted input should hold none.
int cPivotTable::CompareDoubles(const double* a, const double* b) {
  if (*a < *b) {
    return -1;
  }
  return *b < *a ? 1 : 0;
}

void cPivotTable::PrintContent(bool withEntries) {
  cScopedLock lock(Mutex(), /*write=*/false);
  if (!IsOpened()) {
    return;
  }
  const cPivotTableMetadata& metadata = *TableMetadata();
  std::string text = FlatIndex::ContentHead("PivotTableFile", Multifile(), metadata.BlockCount(),
                                            metadata.BlockSize(), metadata.EntrySize(),
                                            metadata.GetBlockCapacity());
  PrintText(text);
  const std::uint32_t p = metadata.PivotCount();
  ForEachBlock([&](std::uint32_t, const cPivotTableBlock& block) {
    // Text is gathered and printed block by block, so the dump never holds more than one block's
    // lines. Without withEntries only the block line appears.
    std::string lines = FlatIndex::BlockLine(block.BlockId(), BlockHash());
    for (std::uint32_t e = 0; withEntries && e < block.Count(); ++e) {
      const cPivotTableEntry entry = block.Entry(e);
      lines += Format("%i", entry.mObjectId);
      for (std::uint32_t i = 0; i < p && entry.mDistances != nullptr; ++i) {
        lines += Format(", %.2f", entry.mDistances[i]);
      }
      for (std::uint32_t i = 0; i < p && entry.mPermutation != nullptr; ++i) {
        lines += Format(", %u", entry.mPermutation[i]);
      }
      lines += "\n";
    }
    PrintText(lines);
    return true;
  });
  text = "\n";
  // Prints the first column and first row of the pivot distance matrix side by side, so a
  // symmetric matrix shows equal pairs.
  for (std::uint32_t i = 0; i < p; ++i) {
    text += Format("%f, %f, ", metadata.PivotDistance(i, 0), metadata.PivotDistance(0, i));
  }
  PrintText(text + "\n");
}

}  // namespace QEL::Index::PivotTable
