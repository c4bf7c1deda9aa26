/*
 * Checks sizes and counts before a distance relies on them: the two Require functions end the
 * process through Fatal, the others return false and leave the decision to the caller.
 */
#include "distances/internal/payload.h"

#include <cmath>

#include "foundation/fatal.h"

namespace QEL::Index::internal {

void RequirePayload(const char* distanceName, const cDescriptorObject& object, std::size_t bytes) {
  if (object.Size() < bytes) {
    Fatal(Format("%s: object %d holds %u payload bytes, %zu are needed.", distanceName,
                 object.Id(), object.Size(), bytes));
  }
}

bool FloatHeaderCount(float value, std::size_t limit, std::size_t& count) {
  // Tested before the cast, which is undefined for NaN or out-of-range values. With limit 10, 10.9
  // passes as 10 and 11 is refused.
  if (!std::isfinite(value) || value < 0.0f || value >= static_cast<double>(limit) + 1.0) {
    return false;
  }
  count = static_cast<std::size_t>(value);
  return count <= limit;
}

bool FitsVector(const cDescriptorMetadata* metadata, bool initialized, std::uint32_t type,
                std::uint32_t dim, std::size_t width) {
  if (!initialized || metadata == nullptr || metadata->mDescriptorType != type ||
      metadata->mObjectPersistentSize < 4) {
    return false;
  }
  // Size 20 and width 4 leave 16 / 4 = 4 values, so dim 4 fits and 5 does not.
  return (metadata->mObjectPersistentSize - 4) / width >= dim;
}

void RequireParameters(bool complete, const char* distanceName) {
  if (!complete) {
    Fatal(Format("%s: the parameter record ends before its last field.", distanceName));
  }
}

}  // namespace QEL::Index::internal
