/*
 * Computes XXH3-64 hashes with libxxhash, either in one call or through a state that takes the
 * data in pieces. HashFile runs a file through such a state, so its memory use does not grow with
 * the file.
 */
#include "foundation/hash.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <vector>

#include "foundation/fatal.h"

namespace QEL {

std::uint64_t Xxh3(const void* bytes, std::size_t size) { return XXH3_64bits(bytes, size); }

cXxh3::cXxh3() : mState(XXH3_createState()) {
  if (mState == nullptr) {
    OutOfMemory("a hash state");
  }
  XXH3_64bits_reset(mState);
}

cXxh3::~cXxh3() { XXH3_freeState(mState); }

void cXxh3::Update(const void* bytes, std::size_t size) {
  XXH3_64bits_update(mState, bytes, size);
}

std::uint64_t cXxh3::Digest() const { return XXH3_64bits_digest(mState); }

std::string HashText(std::uint64_t hash) {
  // Padded with zeros to a fixed width: 0xabc becomes 0000000000000abc.
  return Format("%016llx", static_cast<unsigned long long>(hash));
}

bool HashFile(const std::string& path, std::uint64_t& size, std::uint64_t& hash) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  cXxh3 hasher;
  std::vector<unsigned char> piece(std::size_t{1} << 20);
  // Counts the bytes really read. An empty file succeeds with size 0, while a read error leaves a
  // partial size and hash untouched.
  size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    hasher.Update(piece.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  hash = hasher.Digest();
  return true;
}

}  // namespace QEL
