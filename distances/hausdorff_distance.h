#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/distance.h"

// Hausdorff distances of point lists: 2-D integer polygons and 6-D float point clouds, with
// their k-median variants (the k-th smallest nearest-point distance in place of the largest).
//
// Polygon payload: points of two int32 (x, y); the list ends at the first point whose x is -1,
// or after payload size / 8 points. Cloud payload: points of six float coordinates; the list
// ends at the first point whose first coordinate is -1.0, or after payload size / 24 points.
//
// The result is max(h(B, A), h(A, B)) of the directed passes, divided by sqrt(2) mSide when
// mNormalize is set, then by mMaxDistance. In a directed pass an empty passing side gives 0 and
// an empty other side gives the largest finite double for every point.
namespace QEL::Index {

namespace internal {

// State and interface operations the four Hausdorff distances share.
class cHausdorffBase : public iDistance {
 public:
  // Initialised and the descriptor type of the class (0 polygons, 4 clouds); no size check.
  bool IsCompatible(const cDescriptorMetadata* metadata) const override;
  bool IsInitialized() const override { return mInitialized; }
  // Reports 26 bytes; the record operations write and read nothing.
  std::uint32_t GetParametersSize() const override { return 26; }
  void LoadParameters(cByteArray*) override {}
  void SaveParameters(cByteArray*) const override {}

  std::uint32_t K() const { return mK; }
  double Side() const { return mSide; }
  bool Normalize() const { return mNormalize; }

 protected:
  cHausdorffBase(std::uint32_t type, std::uint32_t k, double side, bool normalize)
      : mK(k), mSide(side), mNormalize(normalize), mType(type) {}
  // The normalisation and the division by mMaxDistance.
  double Finish(double r) const;
  // A clone: the same side, normalisation and type with rank k, initialised, the divisor taken
  // over when above 1, no work buffer yet.
  void CopyTo(cHausdorffBase& clone, std::uint32_t k) const;

  std::uint32_t mK = 0;
  double mSide = 0.0;
  bool mNormalize = false;
  bool mInitialized = false;
  std::uint32_t mType = 0;
  std::vector<double> mWork;  // nearest-point distances of one pass; grows to the input
};

}  // namespace internal

// k-median Hausdorff distance of polygons with the Euclidean point distance. A rank mK at or
// beyond the point count of the passing side takes its largest nearest-point distance.
class ckMedianHausdorffPolygonL2 : public internal::cHausdorffBase {
 public:
  explicit ckMedianHausdorffPolygonL2(std::uint32_t k = 0, double side = 0.0,
                                      bool normalize = false)
      : cHausdorffBase(0, k, side, normalize) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  std::unique_ptr<iDistance> Clone() const override;
};

// Hausdorff distance of polygons with the Euclidean point distance.
class cHausdorffPolygonL2 final : public ckMedianHausdorffPolygonL2 {
 public:
  explicit cHausdorffPolygonL2(double side = 0.0, bool normalize = false)
      : ckMedianHausdorffPolygonL2(0, side, normalize) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  std::unique_ptr<iDistance> Clone() const override;
};

// k-median Hausdorff distance of 6-D point clouds. The point distance is Euclidean when mL2 is
// set, otherwise (sum of sqrt |u_k - v_k|)^2.
class ckMedianHausdorffCloudL2 : public internal::cHausdorffBase {
 public:
  explicit ckMedianHausdorffCloudL2(std::uint32_t k = 0, double side = 0.0,
                                    bool normalize = false, bool l2 = true)
      : cHausdorffBase(4, k, side, normalize), mL2(l2) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  std::unique_ptr<iDistance> Clone() const override;

  bool L2() const { return mL2; }

 protected:
  bool mL2 = true;
};

// Hausdorff distance of 6-D point clouds.
class cHausdorffCloudL2 final : public ckMedianHausdorffCloudL2 {
 public:
  explicit cHausdorffCloudL2(double side = 0.0, bool normalize = false, bool l2 = true)
      : ckMedianHausdorffCloudL2(0, side, normalize, l2) {}

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  std::unique_ptr<iDistance> Clone() const override;
};

}  // namespace QEL::Index
