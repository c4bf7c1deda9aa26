#include "app/text_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/parallel.h"

namespace {

// Bytes of a file read by one thread, and per read of a stream.
constexpr std::size_t kReadPieceBytes = std::size_t{4} << 20;
constexpr std::size_t kStreamBlockBytes = std::size_t{1} << 20;

enum class eReadAt { kRead, kEndOfFile, kFailed };

// Reads size bytes at offset into bytes, however many calls it takes.
eReadAt ReadAt(int fd, char* bytes, std::size_t size, off_t offset) {
  while (size != 0) {
    const ssize_t got = pread(fd, bytes, size, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got == 0 ? eReadAt::kEndOfFile : eReadAt::kFailed;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return eReadAt::kRead;
}

// The stream way, for what is no regular file (a pipe, read from the descriptor already open:
// opening it again would wait for another writer) or a file that changed size while it was
// read (from its start).
eFileRead ReadAsStream(int fd, std::size_t extra, cTextBuffer& text) {
  std::string whole;
  std::size_t used = 0;
  for (off_t offset = 0;;) {
    whole.resize(used + kStreamBlockBytes);
    const ssize_t got = offset >= 0 ? pread(fd, whole.data() + used, kStreamBlockBytes, offset)
                                    : read(fd, whole.data() + used, kStreamBlockBytes);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == ESPIPE && offset >= 0) {
      offset = -1;  // a pipe: no offsets
      continue;
    }
    if (got < 0) {
      return eFileRead::kCannotRead;
    }
    if (got == 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
    if (offset >= 0) {
      offset += got;
    }
  }
  text.Allocate(used + extra);
  std::memcpy(text.Data(), whole.data(), used);
  return eFileRead::kRead;
}

// Closes the descriptor on every way out.
class cFileDescriptor {
 public:
  explicit cFileDescriptor(int fd) : mFd(fd) {}
  cFileDescriptor(const cFileDescriptor&) = delete;
  cFileDescriptor& operator=(const cFileDescriptor&) = delete;
  ~cFileDescriptor() {
    if (mFd >= 0) {
      close(mFd);
    }
  }
  int Get() const { return mFd; }

 private:
  int mFd;
};

}  // namespace

float Percent(int part, int whole) {
  return whole == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

void ReplaceChar(char* text, std::size_t size, char from, char to) {
  // memchr passes over the text many bytes at a time; the character is usually rare.
  char* at = text;
  char* const end = at + size;
  while ((at = static_cast<char*>(std::memchr(at, from, static_cast<std::size_t>(end - at)))) !=
         nullptr) {
    *at++ = to;
  }
}

void cTextBuffer::Allocate(std::size_t size) {
  // new char[] leaves the bytes uninitialised.
  mBytes.reset(size != 0 ? new char[size] : nullptr);
  mSize = size;
}

eFileRead ReadFileText(const std::string& path, std::size_t extra, cTextBuffer& text) {
  const cFileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (file.Get() < 0 || fstat(file.Get(), &status) != 0 || S_ISDIR(status.st_mode)) {
    return eFileRead::kCannotOpen;
  }
  if (!S_ISREG(status.st_mode)) {
    return ReadAsStream(file.Get(), extra, text);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  text.Allocate(size + extra);
  const std::size_t pieces = (size + kReadPieceBytes - 1) / kReadPieceBytes;
  std::atomic<bool> failed{false};
  std::atomic<bool> shorter{false};
  QEL::ForEachIndex(pieces, 2, [&](std::size_t i) {
    const std::size_t begin = i * kReadPieceBytes;
    const std::size_t length = std::min(kReadPieceBytes, size - begin);
    switch (ReadAt(file.Get(), text.Data() + begin, length, static_cast<off_t>(begin))) {
      case eReadAt::kRead:
        break;
      case eReadAt::kEndOfFile:
        shorter = true;
        break;
      case eReadAt::kFailed:
        failed = true;
        break;
    }
  });
  if (failed) {
    text.Clear();
    return eFileRead::kCannotRead;
  }
  // A file that shrank or grew meanwhile is read again as a stream, to its end as it is then.
  char probe = 0;
  if (shorter || pread(file.Get(), &probe, 1, static_cast<off_t>(size)) != 0) {
    return ReadAsStream(file.Get(), extra, text);
  }
  return eFileRead::kRead;
}

void GetNextLine(const std::string& text, std::string& line, std::size_t& cursor) {
  if (cursor >= text.size()) {
    line.clear();
    cursor = text.size();
    return;
  }
  std::size_t end = text.find('\n', cursor);
  if (end == std::string::npos) {
    line.assign(text, cursor, std::string::npos);
    cursor = text.size();
    return;
  }
  line.assign(text, cursor, end - cursor);
  cursor = end + 1;
}

int CompareUInt(const void* a, const void* b) {
  const unsigned x = *static_cast<const unsigned*>(a);
  const unsigned y = *static_cast<const unsigned*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
