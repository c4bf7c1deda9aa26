#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "distances/internal/distance_bases.h"
#include "foundation/distance.h"

namespace QEL::Index {

// The unit-cost edit distance (insertions, deletions, substitutions) of two byte strings. rows is
// scratch storage for two rows of the dynamic programme, grown to 2 x (y.size() + 1) entries.
std::uint32_t EditDistance(std::string_view x, std::string_view y,
                           std::vector<std::uint32_t>& rows);

// Unit-cost edit distance (insertion, deletion, substitution) of two byte strings, divided by
// mMaxDistance. A string is the payload up to its first NUL byte, or the whole payload.
// Two rows of the dynamic programme are kept in the object and grow to the longest string seen.
class cLevenshtein final : public internal::cParameterlessDistance {
 public:
  cLevenshtein() = default;

  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override;
  // Initialised and descriptor type 6.
  bool IsCompatible(const cDescriptorMetadata* metadata) const override;
  bool IsInitialized() const override { return mInitialized; }
  std::unique_ptr<iDistance> Clone() const override;

 private:
  std::uint32_t mType = 6;
  bool mInitialized = false;
  std::vector<std::uint32_t> mRows;
};

}  // namespace QEL::Index
