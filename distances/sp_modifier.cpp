/*
 * Evaluates modifiers of a distance in three ways: directly with powers, by a truncated lookup in
 * two tables, and by linear interpolation between samples. The tabulated forms replace repeated
 * exact evaluation by table reads. The lookup form fills its tables during construction; the
 * interpolating one fills its table on demand, guarded by a flag that SetWeight clears.
 */
#include "distances/sp_modifier.h"

#include <cmath>
#include <new>

#include "foundation/fatal.h"

namespace QEL::Index::TriGen {

// Weight 1 turns 0.25 into 0.25^(1/2) = 0.5, and weight -1 turns 0.5 into 0.5^2 = 0.25.
double cFractionalPowerModifier::Modify(double x) const {
  if (mWeight == 0.0) {
    return x;
  }
  // A weight that is not a number falls to the convex branch.
  return mWeight > 0.0 ? std::pow(x, 1.0 / (1.0 + mWeight)) : std::pow(x, 1.0 - mWeight);
}

double cFractionalPowerModifier::Inverse(double y) const {
  if (mWeight == 0.0) {
    return y;
  }
  return mWeight > 0.0 ? std::pow(y, 1.0 + mWeight) : std::pow(y, 1.0 / (1.0 - mWeight));
}

std::unique_ptr<cSPModifier> cFractionalPowerModifier::Clone() const {
  return std::make_unique<cFractionalPowerModifier>(mWeight);
}

cPrecomputedModifier::cPrecomputedModifier(const cSPModifier* modifier, std::int32_t precision) {
  // Returning here leaves the tables empty and mWrapped null, the state Lookup treats as the
  // identity.
  if (precision <= 0 || modifier == nullptr) {
    return;
  }
  if (precision > kMaxPrecision) {
    Fatal(Format("Precomputed modifier precision %d is out of range (1 to %d).", precision,
                 kMaxPrecision));
  }
  mWrapped = modifier->Clone();
  mPrecision = precision;
  mResolution = std::pow(10.0, precision);
  Precompute();
}

void cPrecomputedModifier::Precompute() {
  if (!mWrapped) {
    return;
  }
  const int last = static_cast<int>(mResolution);
  // One entry more than there are steps, so that 1.0 has its own: precision 2 gives 101.
  const std::size_t entries = static_cast<std::size_t>(last) + 1;
  try {
    mModifyTable.assign(entries, 0.0);
    mInverseTable.assign(entries, 0.0);
  } catch (const std::bad_alloc&) {
    OutOfMemory(Format("the precomputed modifier of precision %d needs two tables of %zu bytes.",
                       mPrecision, entries * sizeof(double)));
  }
  for (int i = 0; i <= last; ++i) {
    const double x = i / mResolution;
    mModifyTable[i] = mWrapped->Modify(x);
    mInverseTable[i] = mWrapped->Inverse(x);
  }
}

double cPrecomputedModifier::Lookup(const std::vector<double>& table, double x) const {
  // Without a wrapped modifier there is nothing to stand for: the identity, as for weight 0.
  if (!mWrapped || mWrapped->mWeight == 0.0) {
    return x;
  }
  // NaN passes both clamps below, and casting it to int would be undefined.
  if (std::isnan(x)) {
    return x;
  }
  if (x > 1.0) {
    x = 1.0;
  } else if (x < 0.0) {
    x = 0.0;
  }
  // With precision 2, 0.237 scales to 23.7 and reads entry 23, the sample at 0.23.
  return table[static_cast<std::size_t>(static_cast<int>(x * mResolution))];
}

double cPrecomputedModifier::Modify(double x) const { return Lookup(mModifyTable, x); }

double cPrecomputedModifier::Inverse(double y) const { return Lookup(mInverseTable, y); }

std::unique_ptr<cSPModifier> cPrecomputedModifier::Clone() const {
  return std::make_unique<cPrecomputedModifier>(mWrapped.get(), mWrapped ? mPrecision : 0);
}

cApproximatedModifier::cApproximatedModifier(std::uint32_t count)
    : mTable(static_cast<std::size_t>(count) + 1, 0.0), mCount(count) {}

void cApproximatedModifier::SetWeight(double weight) {
  mWeight = weight;
  mTableValid = false;
}

void cApproximatedModifier::BuildTable(std::uint32_t n) { FillTable(n); }

void cApproximatedModifier::FillTable(std::uint32_t n) const {
  // A table of 10 steps asked for 4 keeps its 11 samples; asked for 20 it is replaced by one of
  // 21.
  if (mCount < n || mTable.size() != static_cast<std::size_t>(mCount) + 1) {
    mCount = mCount < n ? n : mCount;
    mTable.assign(static_cast<std::size_t>(mCount) + 1, 0.0);
  }
  if (mCount == 0) {
    // No step to sample: Modify evaluates the exact function.
    mTable[0] = ModifyExact(0.0);
  } else {
    for (std::uint32_t i = 0; i <= mCount; ++i) {
      mTable[i] = ModifyExact(static_cast<double>(i) / mCount);
    }
  }
  mTableValid = true;
}

double cApproximatedModifier::Modify(double x) const {
  if (!mTableValid) {
    FillTable(mCount);
  }
  if (x > 1.0) {
    return 1.0;
  }
  const std::uint32_t m = mCount;
  if (m == 0) {
    return ModifyExact(x);
  }
  // The index comes from m - 1 steps while the positions use m steps, so the line through the
  // samples i / m and (i + 1) / m is evaluated up to one step beyond its right end. Below 0 the
  // first segment is extended instead of reading before the table.
  const double scaled = (m - 1) * x;
  // With 10 steps, 0.95 scales to 8.55 and uses the segment from 0.8 to 0.9, extended by half a
  // step. An x of 1 gives index 9, so i + 1 is at most the last entry.
  const std::uint32_t i = scaled > 0.0 ? static_cast<std::uint32_t>(scaled) : 0;
  const double left = static_cast<double>(i) / m;
  const double right = static_cast<double>(i + 1) / m;
  return mTable[i] + (mTable[i + 1] - mTable[i]) * (x - left) / (right - left);
}

bool cApproximatedModifier::IsIncreasing() const {
  for (std::uint32_t i = 0; i < mCount; ++i) {
    // Samples are read as they stand, so the table has to be built before this check means
    // anything.
    if (mTable[i + 1] < mTable[i] - 0.0001) {
      return false;
    }
  }
  return true;
}

bool cApproximatedModifier::IsConcave() const {
  for (std::uint32_t i = 0; i + 1 < mCount; ++i) {
    // Each inner sample must reach the mean of its neighbours, within the slack; fewer than two
    // steps leave nothing to test.
    if (2.0 * mTable[i + 1] < mTable[i] + mTable[i + 2] - 0.0002) {
      return false;
    }
  }
  return true;
}

bool IsAlmostEqual(double a, double b) { return a - 0.000001 <= b && b <= a + 0.000001; }

}  // namespace QEL::Index::TriGen
