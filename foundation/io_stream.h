#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/lib_string.h"
#include "foundation/lockable.h"

namespace QEL {

// A binary file over a POSIX descriptor: every chunk file of a multifile is one.
//
// ReadAt and WriteAt use pread/pwrite with 64-bit offsets, so any number of threads may
// transfer on one stream at once without positioning it. Read, Write and Seek work at the
// stream's own position and are not synchronised: their caller holds the stream's lock.
// Short transfers continue until all bytes moved, interrupted calls (EINTR) are retried, and
// a transfer that cannot be completed returns false.
class cIOStream : public cLockableObject {
 public:
  cIOStream();
  cIOStream(const cIOStream&) = delete;
  cIOStream& operator=(const cIOStream&) = delete;
  virtual ~cIOStream();

  // Opens the file for reading and writing (readOnly: for reading only), creating it with mode
  // 0600 when create is set; an existing file is never truncated. buffered false asks for
  // direct (unbuffered) I/O. Closes any open file first.
  [[nodiscard]] bool Open(const cString& path, bool create, bool buffered, bool readOnly = false);
  virtual void Close();
  bool IsOpen() const { return mDescriptor != -1; }
  // The path given to the last Open.
  const std::string& Path() const { return mPath; }

  // n bytes at the current position; false when fewer arrived (the bytes that did arrive are
  // in the buffer).
  [[nodiscard]] virtual bool Read(void* buffer, std::size_t n);
  [[nodiscard]] virtual bool Write(const void* buffer, std::size_t n);
  // Positions at offset from the start (fromStart) or from the current position.
  [[nodiscard]] bool Seek(std::uint64_t offset, bool fromStart);

  // n bytes at offset from the start of the file; the stream position does not move.
  [[nodiscard]] bool ReadAt(std::uint64_t offset, void* buffer, std::size_t n);
  [[nodiscard]] bool WriteAt(std::uint64_t offset, const void* buffer, std::size_t n);

  // The file size in bytes, or -1 when it cannot be taken.
  std::int64_t GetSize() const;
  // Total of the bytes of all successful transfers.
  std::uint64_t GetByteCount() const { return mBytesMoved.load(std::memory_order_relaxed); }
  std::uint32_t PageSize() const { return mPageSize; }

  // Deletes the file.
  [[nodiscard]] static bool Remove(const cString& path);

 private:
  // Repeats a transfer until n bytes moved; counts them on success.
  template <typename Transfer>
  [[nodiscard]] bool Complete(std::size_t n, Transfer transfer);

  std::atomic<std::uint64_t> mBytesMoved{0};
  int mDescriptor = -1;
  std::uint32_t mPageSize = 0;
  std::string mPath;
};

}  // namespace QEL
