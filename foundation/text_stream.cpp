/*
 * Wraps a stdio FILE for reading and writing whole lines, and opens byte streams for input. Reads
 * gather characters in a reused buffer, writes go through one helper that resumes after a signal,
 * and a closed stream makes reads, writes and seeks return false.
 */
#include "foundation/text_stream.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace QEL {
namespace {

// fwrite of the whole text; a write interrupted by a signal continues where it stopped.
bool WriteAll(std::FILE* file, const char* data, std::size_t n) {
  while (n > 0) {
    const std::size_t written = std::fwrite(data, 1, n, file);
    data += written;
    n -= written;
    if (n > 0) {
      // A short count is final unless a signal caused it; a full disk, for instance, ends here.
      if (errno != EINTR || !std::ferror(file)) {
        return false;
      }
      // The error flag is sticky, so a later ferror test would still see this interruption.
      std::clearerr(file);
    }
  }
  return true;
}

}  // namespace

cTextIOStream::~cTextIOStream() {
  if (mFile != nullptr) {
    std::fclose(mFile);
  }
}

bool cTextIOStream::Open(const char* path, bool write) {
  Close();
  do {
    // Cleared so that a stale EINTR cannot repeat the loop.
    errno = 0;
    mFile = std::fopen(path, write ? "w+" : "r");
  } while (mFile == nullptr && errno == EINTR);
  if (mFile == nullptr) {
    std::fputs("Error during fopen_s: 1", stdout);
    std::fflush(stdout);
    return false;
  }
  return true;
}

void cTextIOStream::Close() {
  if (mFile != nullptr) {
    std::fclose(mFile);
    mFile = nullptr;
  }
}

bool cTextIOStream::Flush() {
  if (mFile == nullptr) {
    return true;
  }
  while (std::fflush(mFile) != 0) {
    if (errno != EINTR) {
      return false;
    }
    std::clearerr(mFile);
  }
  return true;
}

bool cTextIOStream::ReadLine(cString& line) {
  if (mFile == nullptr) {
    return false;
  }
  mLine.clear();
  bool readAny = false;
  for (;;) {
    const int ch = getc_unlocked(mFile);
    if (ch == EOF) {
      if (std::ferror(mFile)) {
        if (errno == EINTR) {
          std::clearerr(mFile);
          continue;
        }
        return false;  // a read error is not the end of the file
      }
      break;
    }
    readAny = true;
    if (ch == '\n') {
      break;
    }
    mLine.push_back(static_cast<char>(ch));
  }
  // Tells an empty line from the end of the file: a lone '\n' gives an empty line and true.
  if (!readAny) {
    return false;
  }
  // Reached on success only, so a failed read leaves the caller's line as it was.
  line.Assign(mLine);
  return true;
}

bool cTextIOStream::WriteLine(std::string_view text) {
  if (mFile == nullptr) {
    return false;
  }
  return WriteAll(mFile, text.data(), text.size()) && WriteAll(mFile, "\n", 1);
}

bool cTextIOStream::SeekToEnd() { return mFile != nullptr && fseeko(mFile, 0, SEEK_END) == 0; }

bool OpenInputFile(std::ifstream& in, const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return false;
  }
  in.open(path, std::ios::in | std::ios::binary);
  return in.is_open();
}

}  // namespace QEL
