/*
 * Moves bytes between memory and one POSIX file descriptor. The four transfer methods each wrap
 * their system call in a lambda and pass it to Complete, which holds the retry loop, the failure
 * test and the byte count. A descriptor of -1 marks the closed state, which Open, Close and
 * GetSize rely on.
 */
#include "foundation/io_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace QEL {

// transfer(done) moves bytes from offset done on and returns the system call's result; it is
// repeated until n bytes moved, stopping at the end of the file (0) or on an error.
template <typename Transfer>
bool cIOStream::Complete(std::size_t n, Transfer transfer) {
  // If n is 100 and the first call moves 60, the next one is asked for 40 bytes at done = 60. An n
  // of zero succeeds without a system call.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t moved = transfer(done);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    // Zero ends the loop too, otherwise a read at the end of the file would repeat forever.
    if (moved <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(moved);
  }
  // Reached only when all n bytes moved, so the part moved by a failed transfer is not counted.
  mBytesMoved.fetch_add(n, std::memory_order_relaxed);
  return true;
}

cIOStream::cIOStream() : mPageSize(static_cast<std::uint32_t>(getpagesize())) {}

// In a destructor the virtual call resolves to this class's Close, not to an override in a derived
// class.
cIOStream::~cIOStream() { Close(); }

bool cIOStream::Open(const cString& path, bool create, bool buffered, bool readOnly) {
  Close();
  mPath = path.Str();
  // create wins over readOnly: the file is then opened for reading and writing.
  int flags = (readOnly && !create ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (create) {
    flags |= O_CREAT;
  }
  if (!buffered) {
    flags |= O_DIRECT;
  }
  do {
    mDescriptor = ::open(path.Text(), flags, 0600);
  } while (mDescriptor == -1 && errno == EINTR);
  return mDescriptor != -1;
}

void cIOStream::Close() {
  if (mDescriptor != -1) {
    // The descriptor is released even when close reports EINTR: never retry.
    ::close(mDescriptor);
    mDescriptor = -1;
  }
}

bool cIOStream::Read(void* buffer, std::size_t n) {
  auto* bytes = static_cast<char*>(buffer);
  // read advances the file position itself, so only the buffer address and the remaining count
  // shift.
  return Complete(n, [&](std::size_t at) { return ::read(mDescriptor, bytes + at, n - at); });
}

bool cIOStream::Write(const void* buffer, std::size_t n) {
  const auto* bytes = static_cast<const char*>(buffer);
  return Complete(n, [&](std::size_t at) { return ::write(mDescriptor, bytes + at, n - at); });
}

bool cIOStream::Seek(std::uint64_t offset, bool fromStart) {
  return ::lseek(mDescriptor, static_cast<off_t>(offset), fromStart ? SEEK_SET : SEEK_CUR) !=
         static_cast<off_t>(-1);
}

bool cIOStream::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  auto* bytes = static_cast<char*>(buffer);
  // pread leaves the file position alone, so the offset must advance by at together with the
  // buffer address.
  return Complete(n, [&](std::size_t at) {
    return ::pread(mDescriptor, bytes + at, n - at, static_cast<off_t>(offset + at));
  });
}

bool cIOStream::WriteAt(std::uint64_t offset, const void* buffer, std::size_t n) {
  const auto* bytes = static_cast<const char*>(buffer);
  return Complete(n, [&](std::size_t at) {
    return ::pwrite(mDescriptor, bytes + at, n - at, static_cast<off_t>(offset + at));
  });
}

std::int64_t cIOStream::GetSize() const {
  struct stat status {};
  if (mDescriptor == -1 || ::fstat(mDescriptor, &status) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(status.st_size);
}

bool cIOStream::Remove(const cString& path) { return ::unlink(path.Text()) == 0; }

}  // namespace QEL
