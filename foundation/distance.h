#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"

namespace QEL::Index {

// The one abstraction through which indexes, query workers, clustering and TriGen measure the
// dissimilarity of two descriptor objects.
//
// A distance object keeps per-call scratch state and is used by one thread at a time: indexes
// and workers compute with clones (one per pool slot), never with a shared prototype.
class iDistance {
 public:
  iDistance() = default;
  virtual ~iDistance() = default;

  // The distance of the payloads of a and b.
  virtual double Compute(const cDescriptorObject& a, const cDescriptorObject& b) = 0;
  // A cheap lower bound of Compute(a, b) selected by boundType; 0.0 means no bound is known.
  virtual double ComputeLowerBound(const cDescriptorObject& a, const cDescriptorObject& b,
                                   std::uint32_t boundType) {
    (void)a;
    (void)b;
    (void)boundType;
    return 0.0;
  }
  // Whether this distance can compare the objects an index's metadata describes.
  virtual bool IsCompatible(const cDescriptorMetadata* metadata) const = 0;
  // Whether the object holds its parameters and buffers and may compute.
  virtual bool IsInitialized() const = 0;
  // The parameter record: Save appends the fields raw little-endian, Load reads them at the
  // cursor (and does not change the initialised state).
  virtual std::uint32_t GetParametersSize() const = 0;
  virtual void LoadParameters(cByteArray* buffer) = 0;
  virtual void SaveParameters(cByteArray* buffer) const = 0;
  // A new object of the same class with the same parameters, owned by the caller.
  virtual std::unique_ptr<iDistance> Clone() const = 0;

  // Divisor of the result for the distances that normalise.
  double mMaxDistance = 1.0;
  // Early-abandoning switch; only the time-warping distance reads it.
  bool mEarlyTermination = false;
  // Pruning threshold an index writes before each computation: -1.0 when no bound is known,
  // otherwise the current k-th best distance.
  double mThreshold = -1.0;

 protected:
  // Copies stay explicit through Clone; derived classes copy their own state.
  iDistance(const iDistance&) = default;
  iDistance& operator=(const iDistance&) = default;
};

// The limit a pruning bound must exceed to exclude an object. The bounds the metric indexes
// prune with are formed in double from distances (a difference |d(q,p) - d(o,p)|, a reach
// d(q,p) - R): in real numbers they never exceed the distance they bound, computed they may, by
// the rounding of the distances they are formed from. So an object lies beyond a limit only when
// its bound exceeds the limit by more than a few ulps of the largest distance involved
// (magnitude); an object exactly at a range query's radius is never dropped.
inline double PruningLimit(double limit, double magnitude) {
  constexpr double kRounding = 8 * std::numeric_limits<double>::epsilon();
  return limit + kRounding * (std::fabs(limit) + std::fabs(magnitude));
}

}  // namespace QEL::Index
