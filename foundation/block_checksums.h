#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/multifile.h"

namespace QEL::Index {

// The XXH3-64 of every block of an index as its build wrote it (the block's blockSize bytes on
// disk), by block id. A build takes them from its closed files and keeps them beside the index
// (its build record vouches for them); a search-only open hands them to the index, and the block
// cache compares every block it reads from disk with its checksum: any difference, anywhere in
// a block, is damage. This, not a recomputation of the entries, is what such an open relies on.
class cBlockChecksums {
 public:
  cBlockChecksums() = default;

  // Reads blocks 0 .. blockCount - 1 of the open multifile where the hash places them, on
  // every core. False when a block cannot be read whole.
  [[nodiscard]] static bool Compute(cMultifile& multifile, const cBlockMultifileHash& hash,
                                    std::uint32_t blockCount, std::uint32_t blockSize,
                                    cBlockChecksums& sums);

  std::size_t Count() const { return mSums.size(); }
  // Whether the n bytes read for block id are those its build wrote (false for an id beyond the
  // checksums).
  bool Matches(std::uint32_t id, const std::uint8_t* bytes, std::size_t n) const;

  // The stored form: each checksum as 8 little-endian bytes, in block order.
  std::string Bytes() const;
  // False when the bytes are no whole number of checksums.
  [[nodiscard]] static bool FromBytes(std::string_view bytes, cBlockChecksums& sums);

 private:
  std::vector<std::uint64_t> mSums;
};

}  // namespace QEL::Index
