#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/lockable.h"

namespace QEL::Index {

// The parameters of a multifile-backed index, saved at offset 0 of chunk 0 when the index is
// created or closed for writing and read back when it is opened. Each index kind derives its own
// class from cSimilarityIndexMetadata and appends its fields to the record.
//
// Record, little-endian, packed (L = header length, n = list length):
//   0          uint8   L (at most 255)
//   1          L       header text, no NUL
//   1 + L      uint32  block count   (note: before the block size)
//   5 + L      uint32  block size
//   9 + L      uint32  n
//   13 + L     4n      list values, uint32 each
// cSimilarityIndexMetadata continues with
//   13 + L + 4n  uint32  object persistent size P
//   17 + L + 4n  uint32  descriptor type
// and the index kind's own fields follow. The first data chunk and the distance-computation
// counter are not stored.
//
// Reading checks everything: the header must be this object's own (so a file of another index
// kind is refused), lengths are bounded by the bytes present, and P and the block size must be
// usable. A failed read may leave the object partly read; the index then does not open.
//
// Thread safety: the block count is taken by the block caches under their shared lock
// (TakeNewBlockId) and the distance counter is bumped by every query thread, both atomically.
// Everything else is changed only while the owning index holds its writer lock.
class cIndexMetadata : public cLockableObject {
 public:
  // The header fits the record's one-byte length.
  static constexpr std::size_t kMaxHeaderLength = 255;

  cIndexMetadata() = default;
  cIndexMetadata(const cIndexMetadata&) = delete;
  cIndexMetadata& operator=(const cIndexMetadata&) = delete;
  virtual ~cIndexMetadata() = default;

  // Appends the record at the buffer's cursor.
  virtual void Serialize(cByteArray& buffer) const;
  // Reads the record at the buffer's cursor; false when it is damaged or of another kind.
  [[nodiscard]] virtual bool Deserialize(cByteArray& buffer);
  // Bytes Serialize writes: L + 13 + 4n here.
  virtual std::uint32_t GetPersistentSize() const;

  const std::string& Header() const { return mHeader; }
  // Cut to kMaxHeaderLength bytes.
  void SetHeader(std::string_view header);

  std::uint32_t BlockSize() const { return mBlockSize; }
  void SetBlockSize(std::uint32_t blockSize) { mBlockSize = blockSize; }

  // Number of block ids handed out; the next new block gets this id.
  std::uint32_t BlockCount() const { return mBlockCount.load(std::memory_order_acquire); }
  void SetBlockCount(std::uint32_t count) { mBlockCount.store(count, std::memory_order_release); }
  // The id of a new block, the count growing by one in the same atomic step.
  std::uint32_t TakeNewBlockId() { return mBlockCount.fetch_add(1, std::memory_order_acq_rel); }

  // A list of 32-bit values carried in the record (empty in every index of the system).
  std::vector<std::uint32_t>& List() { return mList; }
  const std::vector<std::uint32_t>& List() const { return mList; }

  // The first chunk that holds blocks (1 for the flat indexes, 2 for the PM-tree).
  std::uint32_t FirstDataChunk() const { return mFirstDataChunk; }
  void SetFirstDataChunk(std::uint32_t chunk) { mFirstDataChunk = chunk; }

 private:
  std::uint32_t mBlockSize = 0;
  std::atomic<std::uint32_t> mBlockCount{0};
  std::vector<std::uint32_t> mList;
  std::string mHeader;
  std::uint32_t mFirstDataChunk = 0;
};

// Adds the description of the stored objects and the distance-computation counter.
class cSimilarityIndexMetadata : public cIndexMetadata {
 public:
  // Bytes of a block's own header (int32 id, uint32 entry count) in the flat indexes.
  static constexpr std::uint32_t kBlockHeaderSize = 8;

  void Serialize(cByteArray& buffer) const override;
  [[nodiscard]] bool Deserialize(cByteArray& buffer) override;
  std::uint32_t GetPersistentSize() const override;

  // Block size, block count 0, empty list, the objects' description. Refuses (false, nothing
  // changed) objects of fewer than 4 bytes (the id alone) and blocks too small for their header
  // and one object; index kinds with larger entries check their own capacity too.
  [[nodiscard]] virtual bool SetParameters(std::uint32_t blockSize, cDescriptorMetadata descriptor);

  cDescriptorMetadata DescriptorMetadata() const { return mDescriptor; }
  std::uint32_t ObjectPersistentSize() const { return mDescriptor.mObjectPersistentSize; }
  std::uint32_t DescriptorType() const { return mDescriptor.mDescriptorType; }

  // Distance evaluations since the last reset; every index thread adds its own.
  std::uint64_t DistanceComputations() const {
    return mDistanceComputations.load(std::memory_order_relaxed);
  }
  void AddDistanceComputations(std::uint64_t n) {
    mDistanceComputations.fetch_add(n, std::memory_order_relaxed);
  }
  void ResetDistanceComputations() { mDistanceComputations.store(0, std::memory_order_relaxed); }

  // Whether a block of blockSize bytes holds its header and one entry of entrySize bytes.
  static bool BlockHoldsOneEntry(std::uint32_t blockSize, std::uint64_t entrySize) {
    return entrySize > 0 && blockSize >= kBlockHeaderSize + entrySize;
  }

 private:
  cDescriptorMetadata mDescriptor;
  std::atomic<std::uint64_t> mDistanceComputations{0};
};

}  // namespace QEL::Index
