/*
 * Keeps one XXH3-64 checksum per block in a vector indexed by block id. Compute fills it from disk
 * in parallel, and Matches hashes the bytes of a block and compares them with its entry. Bytes and
 * FromBytes convert the vector to and from its stored form.
 */
#include "foundation/block_checksums.h"

#include <atomic>

#include "foundation/byte_array.h"
#include "foundation/hash.h"
#include "foundation/parallel.h"

namespace QEL::Index {

bool cBlockChecksums::Compute(cMultifile& multifile, const cBlockMultifileHash& hash,
                              std::uint32_t blockCount, std::uint32_t blockSize,
                              cBlockChecksums& sums) {
  // Sized before the parallel loop, so each call writes only its own element and needs no lock.
  sums.mSums.assign(blockCount, 0);
  std::atomic<bool> read{true};
  ForEachIndex(blockCount, ParallelBlocks(blockSize), [&](std::size_t id) {
    std::uint32_t chunk = 0;
    std::uint64_t offset = 0;
    hash.GetLocation(static_cast<std::uint32_t>(id), chunk, offset);
    thread_local cByteArray buffer;
    if (!multifile.ReadAt(chunk, offset, buffer, blockSize)) {
      // Ends this block's call only; the failed slot keeps its 0, and nothing sets the flag back
      // to true.
      read.store(false, std::memory_order_relaxed);
      return;
    }
    sums.mSums[id] = Xxh3(buffer.Data(), blockSize);
  });
  return read.load(std::memory_order_relaxed);
}

bool cBlockChecksums::Matches(std::uint32_t id, const std::uint8_t* bytes, std::size_t n) const {
  return id < mSums.size() && Xxh3(bytes, n) == mSums[id];
}

std::string cBlockChecksums::Bytes() const {
  std::string bytes(8 * mSums.size(), '\0');
  for (std::size_t i = 0; i < mSums.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      bytes[8 * i + static_cast<std::size_t>(b)] = static_cast<char>(mSums[i] >> (8 * b));
    }
  }
  return bytes;
}

bool cBlockChecksums::FromBytes(std::string_view bytes, cBlockChecksums& sums) {
  if (bytes.size() % 8 != 0) {
    return false;
  }
  sums.mSums.assign(bytes.size() / 8, 0);
  for (std::size_t i = 0; i < sums.mSums.size(); ++i) {
    std::uint64_t value = 0;
    for (int b = 7; b >= 0; --b) {
      // The cast to unsigned char keeps a byte such as 0xFF from sign-extending over the bytes
      // already gathered.
      value = value << 8 | static_cast<unsigned char>(bytes[8 * i + static_cast<std::size_t>(b)]);
    }
    sums.mSums[i] = value;
  }
  return true;
}

}  // namespace QEL::Index
