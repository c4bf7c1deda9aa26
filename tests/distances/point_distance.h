#pragma once

// A distance over points of the plane for the tests of the histogram and TriGen machinery: the
// payload is two doubles (x, y); the distance is Euclidean, or its square (which violates the
// triangle inequality), plus an offset (so that an object is not at distance 0 from itself), and
// every computation, by the object or its clones, is counted.

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/random.h"

namespace point_test {

using QEL::Index::cDescriptorObject;

inline cDescriptorObject Point(std::int32_t id, double x, double y) {
  const double xy[2] = {x, y};
  return cDescriptorObject(id, xy, sizeof xy);
}

// n points drawn uniformly from the unit square (seeded, so the same every run).
inline std::vector<cDescriptorObject> RandomPoints(std::uint32_t n, std::int32_t seed) {
  QEL::cUniformRandomGenerator random(seed);
  std::vector<cDescriptorObject> points;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double x = random.GetNext();
    points.push_back(Point(static_cast<std::int32_t>(i), x, random.GetNext()));
  }
  return points;
}

class cPointDistance : public QEL::Index::iDistance {
 public:
  explicit cPointDistance(bool squared = false, double offset = 0.0)
      : mSquared(squared), mOffset(offset), mCalls(std::make_shared<std::atomic<long>>(0)) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    mCalls->fetch_add(1, std::memory_order_relaxed);
    double pa[2];
    double pb[2];
    std::memcpy(pa, a.Data(), sizeof pa);
    std::memcpy(pb, b.Data(), sizeof pb);
    const double square = (pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[1] - pb[1]) * (pa[1] - pb[1]);
    return (mSquared ? square : std::sqrt(square)) + mOffset;
  }
  bool IsCompatible(const QEL::Index::cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(QEL::cByteArray*) override {}
  void SaveParameters(QEL::cByteArray*) const override {}
  // Clones count into the same counter.
  std::unique_ptr<QEL::Index::iDistance> Clone() const override {
    return std::make_unique<cPointDistance>(*this);
  }

  long Calls() const { return mCalls->load(); }

 private:
  bool mSquared;
  double mOffset;
  std::shared_ptr<std::atomic<long>> mCalls;
};

}  // namespace point_test
