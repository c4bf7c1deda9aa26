#include "app/text_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/parallel.h"

namespace {

// Bytes of a file read by one thread, and per read of a stream.
constexpr std::size_t kReadPieceBytes = std::size_t{4} << 20;
constexpr std::size_t kStreamBlockBytes = std::size_t{1} << 20;

enum class eReadAt { kRead, kEndOfFile, kFailed };

// One read of up to size bytes at offset (-1: at the descriptor's position, for a pipe), made
// again when a signal interrupts it: what pread or read returns.
ssize_t ReadSome(int fd, char* bytes, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t got = offset >= 0 ? pread(fd, bytes, size, offset) : read(fd, bytes, size);
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

// Reads size bytes at offset into bytes, however many calls it takes.
eReadAt ReadAt(int fd, char* bytes, std::size_t size, off_t offset) {
  while (size != 0) {
    const ssize_t got = ReadSome(fd, bytes, size, offset);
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
    const ssize_t got = ReadSome(fd, whole.data() + used, kStreamBlockBytes, offset);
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

// A file opened for reading (O_RDONLY | O_CLOEXEC and `flags`) with its status, closed on every
// way out. Get() is -1 for a path that cannot be opened or is a folder.
class cReadFile {
 public:
  cReadFile(const std::string& path, int flags)
      : mFd(open(path.c_str(), O_RDONLY | O_CLOEXEC | flags)) {
    if (mFd >= 0 && (fstat(mFd, &mStatus) != 0 || S_ISDIR(mStatus.st_mode))) {
      close(mFd);
      mFd = -1;
    }
  }
  cReadFile(const cReadFile&) = delete;
  cReadFile& operator=(const cReadFile&) = delete;
  ~cReadFile() {
    if (mFd >= 0) {
      close(mFd);
    }
  }
  int Get() const { return mFd; }
  bool IsRegular() const { return S_ISREG(mStatus.st_mode); }
  std::size_t Size() const { return static_cast<std::size_t>(mStatus.st_size); }

 private:
  int mFd;
  struct stat mStatus {};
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
  const cReadFile file(path, 0);
  if (file.Get() < 0) {
    return eFileRead::kCannotOpen;
  }
  if (!file.IsRegular()) {
    return ReadAsStream(file.Get(), extra, text);
  }
  const std::size_t size = file.Size();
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

eFileStart ScanFileStart(const std::string& path, std::string_view mark) {
  const cReadFile file(path, O_NONBLOCK);
  if (file.Get() < 0) {
    return eFileStart::kCannotOpen;
  }
  if (!file.IsRegular()) {
    return eFileStart::kNotScanned;
  }
  assert(!mark.empty());
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<char> buffer(mark.size() - 1 + kPiece);
  std::size_t kept = 0;  // the end of the piece before, for a mark across two pieces
  bool blank = true;
  for (off_t offset = 0;;) {
    const ssize_t got = ReadSome(file.Get(), buffer.data() + kept, kPiece, offset);
    if (got < 0) {
      return eFileStart::kCannotRead;
    }
    if (got == 0) {
      return blank ? eFileStart::kBlank : eFileStart::kNoMark;
    }
    offset += got;
    const std::string_view piece(buffer.data() + kept, static_cast<std::size_t>(got));
    blank = blank && piece.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
    const std::string_view text(buffer.data(), kept + piece.size());
    if (text.find(mark) != std::string_view::npos) {
      return eFileStart::kMark;
    }
    kept = std::min(text.size(), mark.size() - 1);
    std::memmove(buffer.data(), text.data() + text.size() - kept, kept);
  }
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
