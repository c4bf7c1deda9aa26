/*
 * Composes an inner distance with a modifier: the constructor takes over both parts, Compute
 * chains them, and Clone rebuilds the pair.
 */
#include "distances/modified_distance.h"

#include <cassert>
#include <utility>

namespace QEL::Index::TriGen {

cModifiedDistance::cModifiedDistance(std::unique_ptr<iDistance> distance,
                                     std::unique_ptr<cSPModifier> modifier)
    : mDistance(std::move(distance)), mModifier(std::move(modifier)) {
  assert(mDistance && mModifier);
}

double cModifiedDistance::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  return mModifier->Modify(mDistance->Compute(a, b));
}

bool cModifiedDistance::IsCompatible(const cDescriptorMetadata* metadata) const {
  (void)metadata;
  return true;
}

std::unique_ptr<iDistance> cModifiedDistance::Clone() const {
  // Cloning through the interfaces copies nested modified distances too, such as the two-layer one
  // TriGen's Run builds.
  return std::make_unique<cModifiedDistance>(mDistance->Clone(), mModifier->Clone());
}

}  // namespace QEL::Index::TriGen
