#pragma once

#include <memory>

#include "distances/sp_modifier.h"
#include "foundation/distance.h"

namespace QEL::Index::TriGen {

// A distance passed through a similarity-preserving modifier: Modify(inner(a, b)). It never
// divides by mMaxDistance.
//
// It owns its inner distance and its modifier, and Clone copies both, so clones may serve
// different threads like the clones of any other distance (the inner distance keeps per-call
// scratch state).
class cModifiedDistance : public iDistance {
 public:
  cModifiedDistance(std::unique_ptr<iDistance> distance, std::unique_ptr<cSPModifier> modifier);

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  bool IsCompatible(const cDescriptorMetadata* metadata) const override;
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(cByteArray* buffer) override { (void)buffer; }
  void SaveParameters(cByteArray* buffer) const override { (void)buffer; }
  std::unique_ptr<iDistance> Clone() const override;

  const iDistance* GetDistance() const { return mDistance.get(); }
  const cSPModifier* GetModifier() const { return mModifier.get(); }

 private:
  std::unique_ptr<iDistance> mDistance;
  std::unique_ptr<cSPModifier> mModifier;
};

}  // namespace QEL::Index::TriGen
