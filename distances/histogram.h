#pragma once

// The distribution of distances in a sample of objects, as TriGen looks at it: a histogram of
// sampled distances, the distance-distribution modifier built from it, and the lazily filled
// matrix of the sample's distances. The search itself uses none of this.
//
// Single-threaded unless a member says otherwise: the matrix fills its entries on read and the
// distribution modifier builds its table on first use.

#include <cstdint>
#include <vector>

#include "distances/sp_modifier.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"

namespace QEL::Index {

// A histogram of distances over [0, mRangeMax]. BuildHistogram (cDistanceMatrix) puts a value v
// into bin (int)(v / mRangeMax x (mBinCount - 1)), while the statistics, the quantile and the
// plot place bin i at the distance i x mRangeMax / mBinCount.
class cDistanceHistogram {
 public:
  // Stores both and allocates the bins (zeroed).
  void Init(std::uint32_t binCount, double rangeMax);
  void Free();
  // Opens the range again (mRangeMax -1.0) and empties every bin.
  void Clear();
  // Turns counts into shares of pairs, in single precision; nothing to divide for 0 pairs.
  void Normalize(std::uint32_t pairs);

  // The distance below which the share p of the histogram lies, interpolated inside its bin;
  // mRangeMax when no bin holds p.
  double GetQuantile(double p) const;
  double GetMean() const;
  double GetVariance() const;
  // mean^2 / (2 x variance).
  double GetIDim() const;

  // Writes "<path>.dat" (a "dist\tprop" table, one line per bin) and "<path>.r" (an R script
  // that plots it); without a path the table goes to standard output. Then prints the range and
  // the intrinsic dimensionality. False when a file could not be written (after the message
  // "File <path> has not been opened for writing").
  [[nodiscard]] bool WritePlot(const char* path) const;

  // Proportion (count while building) of distances per bin.
  std::vector<float> mBins;
  // Upper end of the range; -1.0 while the range is still open.
  double mRangeMax = -1.0;
  std::uint32_t mBinCount = 0;
};

}  // namespace QEL::Index

namespace QEL::Index::TriGen {

// The weight functions of the distribution modifier, for x in [0, 1).
double DDWeightConstant(double x);    // 1
double DDWeightLinear(double x);      // 1 - x
double DDWeightHyperbolic(double x);  // 1 / (x + 0.03)

// The distance-distribution modifier: normalises a distance by the histogram's range and, with a
// weight function (1 constant, 2 linear, 3 hyperbolic; 0 none), maps it through a table built
// from the histogram's quantiles, so that the sample's distances spread over [0, 1] by the
// running shares of the weight. Inverse computes the same as Modify (there is no inverse).
class cDDModifier : public cApproximatedModifier {
 public:
  static constexpr std::uint32_t kDefaultCount = 500;

  // Weight 0, 500 steps, table not valid, range 1.
  cDDModifier();
  cDDModifier(const cDDModifier&) = default;
  cDDModifier& operator=(const cDDModifier&) = default;

  // Takes the histogram's range and, unless weightFunction is 0, builds the destination and
  // sample tables from its quantiles. A weight function other than 0 to 3 ends the process with
  // exit code 1.
  void Build(const cDistanceHistogram& histogram, std::int32_t weightFunction);

  // min(1, x / range), through the table when a weight function is set. A range of 0 (every
  // sampled distance was 0) maps 0 to 0 and every positive distance to 1.
  double Modify(double x) const override;
  double Inverse(double y) const override { return Modify(y); }
  const char* GetName() const override { return "Distance Distribution Modifier"; }
  std::unique_ptr<cSPModifier> Clone() const override;
  // The table is built by Build, not from this function.
  double ModifyExact(double x) const override;

  // The position in [0, 1] at which the destination table, read as a piecewise-linear function
  // with entry k at (k + 1) / m and 0 at position 0, reaches x; -1 beyond its last entry.
  double InverseLookup(double x) const;

  // Writes "<path>.dat" (a "sourceDist\tdestDist" table of the samples) and "<path>.r" (its R
  // plot); without a path the table goes to standard output. False when a file could not be
  // written.
  [[nodiscard]] bool WritePlot(const char* path) const;

  // min(1, x / range) alone.
  double Normalize(double x) const;
  double GetRangeMax() const { return mRangeMax; }
  std::int32_t GetWeightFunction() const { return mWeightFunction; }
  const std::vector<double>& GetDestination() const { return mDestination; }
  const std::vector<double>& GetTable() const { return mTable; }

 private:
  // Entry i: the normalised distance at the i-th running share; the last entry is 1.
  std::vector<double> mDestination;
  double mRangeMax = 1.0;
  std::int32_t mWeightFunction = 0;
};

}  // namespace QEL::Index::TriGen

namespace QEL::Index {

// The n x n distances of a sample, computed lazily and kept for the life of the matrix.
//
// Layout of the values (row-major): for sample indices i != j with lo = min(i, j) and
// hi = max(i, j), the raw distance d(lo, hi) lives at (hi, lo), below the diagonal, and the
// distance modified by the distribution modifier and then the base modifier at (lo, hi), above
// it; -1.0 marks an entry not computed yet. The diagonal holds the raw d(i, i); its modified
// value is computed on every read (it has no cell of its own).
class cDistanceMatrix {
 public:
  cDistanceMatrix() = default;
  cDistanceMatrix(const cDistanceMatrix&) = delete;
  cDistanceMatrix& operator=(const cDistanceMatrix&) = delete;

  // n sample slots (null) and n x n values, every one marked not computed. Ends the process
  // with exit code 1 when the matrix does not fit in memory.
  void Init(std::uint32_t n);

  // The raw distance d(sample lo, sample hi), computed on the first read.
  double GetDistance(std::uint32_t i, std::uint32_t j);
  // mBase->Modify(mDDModifier.Modify(raw)), computed on the first read after ResetModified.
  double GetModifiedDistance(std::uint32_t i, std::uint32_t j);
  // Drops every modified entry (the base's weight changed); raw entries stay.
  void ResetModified();

  // Computes every raw entry below the diagonal that is not computed yet, the rows in parallel
  // (TBB) on clones of mDistance, each entry written by one task. The values are those that
  // GetDistance would compute one by one.
  void ComputeAllDistances();

  // Fills the histogram from pairs random pairs (seed 17; pairs may repeat and join an object
  // with itself), raw or modified; an open range (-1) becomes 1.1 times the largest value drawn,
  // a modified histogram has range 1. Prints its progress to standard output.
  void BuildHistogram(cDistanceHistogram& histogram, std::uint32_t pairs, bool modified);

  std::uint32_t GetSize() const { return mSize; }

  // The base modifier that modified entries use; null until TriGen sets it.
  TriGen::cSPModifier* mBase = nullptr;  // not owned
  // The distribution modifier of the sample.
  TriGen::cDDModifier mDDModifier;
  // The distance being studied.
  iDistance* mDistance = nullptr;  // not owned, outlives the matrix
  // The sampled objects.
  std::vector<const cDescriptorObject*> mSample;  // not owned: the caller's object array

 private:
  double& Cell(std::uint32_t row, std::uint32_t column) {
    return mValues[static_cast<std::size_t>(row) * mSize + column];
  }
  double ModifyRaw(double raw) const { return mBase->Modify(mDDModifier.Modify(raw)); }

  std::vector<double> mValues;
  std::uint32_t mSize = 0;
};

}  // namespace QEL::Index
