/*
 * Saves and restores the parameter record of an index. The derived class runs the base step first
 * and then handles its own two fields, so writing, reading and size calculation must keep the same
 * fields in the same order. The header must be set before a record is read, because the stored one
 * is compared with it.
 */
#include "foundation/index_metadata.h"

#include <cassert>

namespace QEL::Index {

void cIndexMetadata::SetHeader(std::string_view header) {
  mHeader = std::string(header.substr(0, kMaxHeaderLength));
}

void cIndexMetadata::Serialize(cByteArray& buffer) const {
  const bool written = buffer.WriteShortString(mHeader);
  assert(written);
  (void)written;
  buffer.WriteUInt32(BlockCount());
  buffer.WriteUInt32(mBlockSize);
  buffer.WriteUInt32(static_cast<std::uint32_t>(mList.size()));
  for (const std::uint32_t value : mList) {
    buffer.WriteUInt32(value);
  }
}

bool cIndexMetadata::Deserialize(cByteArray& buffer) {
  std::string header;
  std::uint32_t blockCount = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t listLength = 0;
  // The list length is tested before the vector is allocated, so a damaged count cannot claim a
  // huge amount of memory. With 10 bytes left, 10 / 4 allows at most 2 values.
  if (!buffer.ReadShortString(header) || header != mHeader || !buffer.ReadUInt32(blockCount) ||
      !buffer.ReadUInt32(blockSize) || !buffer.ReadUInt32(listLength) ||
      listLength > buffer.Remaining() / 4) {
    return false;
  }
  std::vector<std::uint32_t> list(listLength);
  for (std::uint32_t& value : list) {
    if (!buffer.ReadUInt32(value)) {
      return false;
    }
  }
  // Members change only from here on, so a failure above leaves the base fields as they were.
  SetBlockCount(blockCount);
  mBlockSize = blockSize;
  mList = std::move(list);
  return true;
}

std::uint32_t cIndexMetadata::GetPersistentSize() const {
  // 13 is the length byte plus three 4-byte fields: a 10-byte header and 2 list values give 10 +
  // 13 + 8 = 31.
  return static_cast<std::uint32_t>(mHeader.size() + 13 + 4 * mList.size());
}

void cSimilarityIndexMetadata::Serialize(cByteArray& buffer) const {
  cIndexMetadata::Serialize(buffer);
  buffer.WriteUInt32(mDescriptor.mObjectPersistentSize);
  buffer.WriteUInt32(mDescriptor.mDescriptorType);
}

bool cSimilarityIndexMetadata::Deserialize(cByteArray& buffer) {
  cDescriptorMetadata descriptor;
  // BlockSize() here is the value the base call has just read. If a later check fails, the base
  // fields stay replaced while mDescriptor keeps its old value.
  if (!cIndexMetadata::Deserialize(buffer) ||
      !buffer.ReadUInt32(descriptor.mObjectPersistentSize) ||
      !buffer.ReadUInt32(descriptor.mDescriptorType) || descriptor.mObjectPersistentSize < 4 ||
      !BlockHoldsOneEntry(BlockSize(), descriptor.mObjectPersistentSize)) {
    return false;
  }
  mDescriptor = descriptor;
  return true;
}

std::uint32_t cSimilarityIndexMetadata::GetPersistentSize() const {
  return cIndexMetadata::GetPersistentSize() + 8;
}

bool cSimilarityIndexMetadata::SetParameters(std::uint32_t blockSize,
                                             cDescriptorMetadata descriptor) {
  if (descriptor.mObjectPersistentSize < 4 ||
      !BlockHoldsOneEntry(blockSize, descriptor.mObjectPersistentSize)) {
    return false;
  }
  SetBlockSize(blockSize);
  SetBlockCount(0);
  List().clear();
  mDescriptor = descriptor;
  return true;
}

}  // namespace QEL::Index
