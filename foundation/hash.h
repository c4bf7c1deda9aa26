#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct XXH3_state_s;  // xxhash.h

namespace QEL {

// XXH3-64 (Debian's libxxhash), the hash of the build records: of the protein database, of the
// index files and of every index block.
std::uint64_t Xxh3(const void* bytes, std::size_t size);

// The same over data given piece by piece.
class cXxh3 {
 public:
  cXxh3();
  ~cXxh3();
  cXxh3(const cXxh3&) = delete;
  cXxh3& operator=(const cXxh3&) = delete;

  void Update(const void* bytes, std::size_t size);
  std::uint64_t Digest() const;

 private:
  XXH3_state_s* mState;
};

// A hash as the records write it: 16 lower-case hex digits.
std::string HashText(std::uint64_t hash);

// The size and XXH3-64 of a whole file, read in pieces; false when it cannot be read.
bool HashFile(const std::string& path, std::uint64_t& size, std::uint64_t& hash);

}  // namespace QEL
