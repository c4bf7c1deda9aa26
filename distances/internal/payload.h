#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"

// Helpers shared by the generic distances: reading typed values out of payload bytes, the
// payload-size checks, and the rules every clone and parameter record follows.
namespace QEL::Index::internal {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "payloads are little-endian and read in host byte order");

// Value i of type T in raw little-endian bytes; payloads carry no alignment guarantee.
template <typename T>
inline T LoadAt(const std::uint8_t* data, std::size_t i) {
  T value;
  std::memcpy(&value, data + i * sizeof(T), sizeof(T));
  return value;
}

// A read-only view of a payload as consecutive values of T. Indexes are checked against the
// count in debug builds only: callers bound them by the payload size first.
template <typename T>
class cValues {
 public:
  cValues() = default;
  explicit cValues(const cDescriptorObject& object)
      : mData(object.Data()), mCount(object.Size() / sizeof(T)) {}
  cValues(const std::uint8_t* data, std::size_t count) : mData(data), mCount(count) {}

  std::size_t Count() const { return mCount; }
  T operator[](std::size_t i) const {
    assert(i < mCount);
    return LoadAt<T>(mData, i);
  }
  // The values from position first on, count of them.
  cValues Slice(std::size_t first, std::size_t count) const {
    assert(first + count <= mCount);
    return cValues(mData + first * sizeof(T), count);
  }

 private:
  const std::uint8_t* mData = nullptr;
  std::size_t mCount = 0;
};

// Ends the process with a one-line message when the payload of `object` holds fewer than
// `bytes` bytes: a distance never reads past a payload, and a short one is bad input.
void RequirePayload(const char* distanceName, const cDescriptorObject& object, std::size_t bytes);

// A feature or point count stored as a float header: truncated toward zero. False when the
// value is negative, not finite or above `limit` (so size arithmetic on it cannot overflow).
[[nodiscard]] bool FloatHeaderCount(float value, std::size_t limit, std::size_t& count);

// IsCompatible of the fixed-length vector distances: initialised, the same descriptor type, and
// at least dim values of `width` bytes behind the 4-byte object id. A persistent size below 4 is
// refused (its unsigned difference would wrap).
bool FitsVector(const cDescriptorMetadata* metadata, bool initialized, std::uint32_t type,
                std::uint32_t dim, std::size_t width);

// The divisor a clone takes over from its source: the source's when above 1, else 1.0.
inline double InheritedMaxDistance(double maxDistance) {
  return maxDistance > 1.0 ? maxDistance : 1.0;
}

// Ends the process when a parameter record ended before all its fields were read.
void RequireParameters(bool complete, const char* distanceName);

}  // namespace QEL::Index::internal
