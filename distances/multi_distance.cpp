/*
 * Sums the differences of two payloads group by group in a single pass, adding each group's
 * normalised, weighted sum to the total when its boundary is reached. The constructor derives the
 * dimension from the group sizes, and Compute checks it and both payload sizes before reading
 * values. The base template supplies loading and saving but no formula.
 */
#include "distances/multi_distance.h"

#include <algorithm>
#include <cmath>

#include "distances/internal/payload.h"
#include "foundation/fatal.h"

namespace QEL::Index {

namespace {
constexpr const char* kComputeError = "[ ERROR ] cMultiDistance - Compute";
}  // namespace

template <typename T, typename TDistance>
double cMultiDistance<T, TDistance>::Compute(const cDescriptorObject&, const cDescriptorObject&) {
  Fatal(kComputeError);
}

template <typename T, typename TDistance>
void cMultiDistance<T, TDistance>::LoadParameters(cByteArray* buffer) {
  LoadValueTypeDim(buffer, mParameter, "cMultiDistance");
}

template <typename T, typename TDistance>
void cMultiDistance<T, TDistance>::SaveParameters(cByteArray* buffer) const {
  SaveValueTypeDim(buffer, mParameter);
}

template <typename T, typename TDistance>
cPelmorMultiDistance<T, TDistance>::cPelmorMultiDistance() {
  std::uint32_t dim = 0;
  for (const std::uint32_t size : mGroupSizes) {
    dim += size;
  }
  this->mDim = dim;
}

template <typename T, typename TDistance>
double cPelmorMultiDistance<T, TDistance>::Compute(const cDescriptorObject& a,
                                                   const cDescriptorObject& b) {
  const std::uint32_t dim = this->mDim;
  std::uint32_t layout = 0;
  for (const std::uint32_t size : mGroupSizes) {
    layout += size;
  }
  // A smaller dimension is accepted: 100 covers the first group and 36 values of the second, and
  // the later groups add nothing.
  if (dim > layout) {
    Fatal(kComputeError);
  }
  internal::RequirePayload("cPelmorMultiDistance", a, static_cast<std::size_t>(dim) * sizeof(T));
  internal::RequirePayload("cPelmorMultiDistance", b, static_cast<std::size_t>(dim) * sizeof(T));
  const internal::cValues<T> x(a);
  const internal::cValues<T> y(b);

  TDistance total = 0;
  TDistance groupSum = 0;
  int group = 0;
  std::uint32_t groupEnd = mGroupSizes[0];
  for (std::uint32_t i = 0; i < dim; ++i) {
    // The dimension is at most 282, so the last boundary is never reached here and group stays
    // below 5.
    if (i == groupEnd) {
      total += groupSum / mNorms[group] * mWeights[group];
      groupSum = 0;
      ++group;
      groupEnd += mGroupSizes[group];
    }
    // Converting before subtracting keeps far-apart ints from overflowing.
    const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
    groupSum += group == 2 ? d * d : std::fabs(d);
  }
  // The last open group has no boundary inside the loop. A sum of 300 in the first group would add
  // 300 / 3000 * 2.5 = 0.25.
  total += groupSum / mNorms[group] * mWeights[group];
  mLargest = std::max<double>(mLargest, total);
  return total;
}

template <typename T, typename TDistance>
std::unique_ptr<iDistance> cPelmorMultiDistance<T, TDistance>::Clone() const {
  auto clone = std::make_unique<cPelmorMultiDistance>();
  this->CopyVectorStateTo(*clone);
  clone->mParameter = this->mParameter;
  return clone;
}

// The template bodies are in this file, so another value type needs its own instantiation here.
template class cMultiDistance<int, double>;
template class cPelmorMultiDistance<int, double>;

}  // namespace QEL::Index
