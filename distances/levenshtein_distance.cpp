/*
 * Measures how many single-byte edits separate two descriptor payloads read as strings, scaled by
 * the maximum distance. Compute cuts each payload at its first NUL through StringOf and passes
 * both views to EditDistance, which needs only two table rows held in mRows. Since Compute writes
 * to mRows, concurrent callers each need their own clone.
 */
#include "distances/levenshtein_distance.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "distances/internal/payload.h"

namespace QEL::Index {

namespace {

// The view points into the object's own bytes, so it must not outlive them. The bytes 'a', 'b',
// NUL, 'c' give length 2.
std::string_view StringOf(const cDescriptorObject& object) {
  const char* text = reinterpret_cast<const char*>(object.Data());
  // The size test keeps memchr from being handed the pointer of an empty payload.
  const void* nul = object.Size() == 0 ? nullptr : std::memchr(text, '\0', object.Size());
  const std::size_t length =
      nul == nullptr ? object.Size() : static_cast<const char*>(nul) - text;
  return std::string_view(text, length);
}

}  // namespace

std::uint32_t EditDistance(std::string_view x, std::string_view y,
                           std::vector<std::uint32_t>& rows) {
  const std::size_t m = x.size();
  const std::size_t n = y.size();
  const std::size_t stride = n + 1;
  // Rows only grow and keep stale values, which is harmless because each entry is written before
  // it is read.
  if (rows.size() < 2 * stride) {
    rows.resize(2 * stride);
  }
  // The row of prefix length i lives at (i mod 2) * stride.
  std::uint32_t* previous = rows.data();
  std::uint32_t* current = rows.data() + stride;
  for (std::size_t j = 0; j <= n; ++j) {
    previous[j] = static_cast<std::uint32_t>(j);
  }
  for (std::size_t i = 1; i <= m; ++i) {
    current[0] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 1; j <= n; ++j) {
      if (x[i - 1] == y[j - 1]) {
        // With unit costs neighbouring cells differ by at most 1, so on a match the diagonal is
        // already minimal. For "ab" and "b" the rows run 0 1, then 1 1, then 2 1, giving 1.
        current[j] = previous[j - 1];
      } else {
        current[j] = std::min({current[j - 1], previous[j], previous[j - 1]}) + 1;
      }
    }
    std::swap(previous, current);
  }
  // The last swap left the finished row in previous; with an empty x this is the initial row,
  // giving n.
  return previous[n];
}

double cLevenshtein::Compute(const cDescriptorObject& a, const cDescriptorObject& b) {
  return static_cast<double>(EditDistance(StringOf(a), StringOf(b), mRows)) / mMaxDistance;
}

bool cLevenshtein::IsCompatible(const cDescriptorMetadata* metadata) const {
  return mInitialized && metadata != nullptr && metadata->mDescriptorType == mType;
}

std::unique_ptr<iDistance> cLevenshtein::Clone() const {
  auto clone = std::make_unique<cLevenshtein>();
  // mRows is not copied, so the clone starts with scratch storage of its own.
  clone->mInitialized = true;
  clone->mMaxDistance = internal::InheritedMaxDistance(mMaxDistance);
  return clone;
}

}  // namespace QEL::Index
