#pragma once

#include <cstdint>
#include <vector>

#include "foundation/byte_array.h"

namespace QEL::Index {

// What every index stores and every query carries: an object id (-1 when the object holds no
// object) and an opaque payload that only the distances interpret.
//
// Persistent form, inside blocks, pivot lists and metadata records: int32 id (little-endian),
// then exactly P - 4 payload bytes, where P is the persistent object size of the index's
// cDescriptorMetadata. The payload size itself is not stored.
class cDescriptorObject {
 public:
  cDescriptorObject() = default;
  cDescriptorObject(std::int32_t id, const void* data, std::uint32_t size);

  std::int32_t Id() const { return mId; }
  void SetId(std::int32_t id) { mId = id; }

  std::uint32_t Size() const { return mSize; }
  // The payload bytes; unsigned char may read and write the bytes of the f32 storage.
  const std::uint8_t* Data() const { return reinterpret_cast<const std::uint8_t*>(mWords.data()); }
  std::uint8_t* Data() { return reinterpret_cast<std::uint8_t*>(mWords.data()); }
  // The payload as Size() / 4 f32 values, read in place: the storage is made of floats, so an
  // f32 payload (a spectrum, a series) needs neither a copy nor a cast of bytes to float.
  const float* Floats() const { return mWords.data(); }

  // Sets the payload size to n; a larger size keeps the old bytes in front (new bytes are 0), a
  // smaller one keeps the buffer.
  void Resize(std::uint32_t n);
  // Replaces the payload with a copy of n bytes.
  void SetData(const void* data, std::uint32_t n);

  // Appends the id and the payload at the buffer's cursor.
  void Serialize(cByteArray& buffer) const;
  // Reads the id and P - 4 payload bytes at the cursor; false (object unchanged, cursor where
  // it was) when P < 4 or the buffer does not hold P bytes there.
  [[nodiscard]] bool Deserialize(cByteArray& buffer, std::uint32_t persistentSize);

 private:
  std::int32_t mId = -1;
  std::uint32_t mSize = 0;
  std::vector<float> mWords;  // ceil(mSize / 4) words; bytes behind mSize are not payload
};

// Describes the objects of one index: their persistent size P (id included) and a payload type
// code. The peptide search uses {20, 3}.
struct cDescriptorMetadata {
  std::uint32_t mObjectPersistentSize = 0;
  std::uint32_t mDescriptorType = 0;

  // Packed form handed to the metadata setters: size in the low half, type in the high half.
  std::uint64_t Pack() const {
    return static_cast<std::uint64_t>(mDescriptorType) << 32 | mObjectPersistentSize;
  }
  static cDescriptorMetadata Unpack(std::uint64_t packed) {
    return {static_cast<std::uint32_t>(packed), static_cast<std::uint32_t>(packed >> 32)};
  }
};

// The interface through which an index builder pulls the objects to index.
//
// Callers size the receiving object to P - 4, may set its id to a running number, call GetNext,
// and stop as soon as mEndOfSource is true (the object is then not used). GetNext may overwrite
// the id.
class iDescriptorObjectSource {
 public:
  virtual ~iDescriptorObjectSource() = default;
  virtual void Reserved() {}
  virtual void GetNext(cDescriptorObject* object) = 0;

  bool mEndOfSource = false;
};

}  // namespace QEL::Index
