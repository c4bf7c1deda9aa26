#pragma once

#include <cstddef>
#include <cstdint>

#include "distances/internal/payload.h"
#include "foundation/byte_array.h"
#include "foundation/distance.h"

// Base classes that carry the state and the interface operations several generic distances
// share. They add no behaviour of their own.
namespace QEL::Index::internal {

// A distance without a parameter record: size 0, nothing written or read.
class cParameterlessDistance : public iDistance {
 public:
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(cByteArray*) override {}
  void SaveParameters(cByteArray*) const override {}
};

// A distance over mDim values of kWidth bytes of one descriptor type. Compatible with an
// index when initialised, of the same type and holding mDim values behind the object id.
template <std::size_t kWidth>
class cVectorDistanceBase : public iDistance {
 public:
  bool IsCompatible(const cDescriptorMetadata* metadata) const override {
    return FitsVector(metadata, mInitialized, mType, mDim, kWidth);
  }
  bool IsInitialized() const override { return mInitialized; }

  std::uint32_t Type() const { return mType; }
  std::uint32_t Dim() const { return mDim; }

 protected:
  // The record {f64 value, u32 mType, u32 mDim} that most vector distances keep.
  void LoadValueTypeDim(cByteArray* buffer, double& value, const char* distanceName) {
    RequireParameters(
        buffer->ReadDouble(value) && buffer->ReadUInt32(mType) && buffer->ReadUInt32(mDim),
        distanceName);
  }
  void SaveValueTypeDim(cByteArray* buffer, double value) const {
    buffer->WriteDouble(value);
    buffer->WriteUInt32(mType);
    buffer->WriteUInt32(mDim);
  }
  // A clone holds the same dimension and type and is initialised.
  void CopyVectorStateTo(cVectorDistanceBase& clone) const {
    clone.mDim = mDim;
    clone.mType = mType;
    clone.mInitialized = true;
  }

  std::uint32_t mDim = 0;
  std::uint32_t mType = 0;
  bool mInitialized = false;
};

}  // namespace QEL::Index::internal
