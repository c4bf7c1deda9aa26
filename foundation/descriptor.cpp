#include "foundation/descriptor.h"

#include <cstring>

namespace QEL::Index {

cDescriptorObject::cDescriptorObject(std::int32_t id, const void* data, std::uint32_t size)
    : mId(id) {
  SetData(data, size);
}

void cDescriptorObject::SetData(const void* data, std::uint32_t n) {
  mData.resize(n);
  if (n != 0) {
    std::memcpy(mData.data(), data, n);
  }
}

void cDescriptorObject::Serialize(cByteArray& buffer) const {
  buffer.WriteInt32(mId);
  buffer.WriteBytes(mData.data(), mData.size());
}

bool cDescriptorObject::Deserialize(cByteArray& buffer, std::uint32_t persistentSize) {
  if (persistentSize < 4 || buffer.Remaining() < persistentSize) {
    return false;
  }
  std::int32_t id = -1;
  if (!buffer.ReadInt32(id)) {
    return false;
  }
  mId = id;
  mData.resize(persistentSize - 4);
  return buffer.ReadBytes(mData.data(), mData.size());
}

}  // namespace QEL::Index
