#include "foundation/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/fatal.h"

namespace QEL {
namespace {

// The folder part of a path, "." for a bare name.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads exactly n bytes at offset; false on a short read or an error.
bool ReadExactly(int descriptor, char* bytes, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t read = ::pread(descriptor, bytes, n, offset);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read <= 0) {
      return false;
    }
    bytes += read;
    n -= static_cast<std::size_t>(read);
    offset += read;
  }
  return true;
}

// The folder's entry for a renamed file reaches the disk only with the folder itself.
bool SyncFolder(const std::string& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  const bool synced = ::fsync(descriptor) == 0 || errno == EINVAL;  // some file systems refuse
  return ::close(descriptor) == 0 && synced;
}

}  // namespace

std::string WhyFileCannotBeWritten(const std::string& path) {
  if (path.empty() || path.back() == '/') {
    return "the name is a folder";
  }
  const std::string folder = FolderOf(path);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    return Format("its folder '%s' cannot be reached: %s", folder.c_str(), std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode)) {
    return Format("'%s' is not a folder", folder.c_str());
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Format("its folder '%s' takes no new file: %s", folder.c_str(), std::strerror(errno));
  }
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      return "the name is a folder";
    }
    if (::access(path.c_str(), W_OK) != 0) {
      return std::strerror(errno);
    }
  }
  return "";
}

cPendingFile::cPendingFile(cPendingFile&& other) noexcept
    : mPath(std::move(other.mPath)),
      mTemporary(std::exchange(other.mTemporary, std::string())),
      mError(std::move(other.mError)) {}

cPendingFile& cPendingFile::operator=(cPendingFile&& other) noexcept {
  if (this != &other) {
    Discard();
    mPath = std::move(other.mPath);
    mTemporary = std::exchange(other.mTemporary, std::string());
    mError = std::move(other.mError);
  }
  return *this;
}

cPendingFile::~cPendingFile() { Discard(); }

void cPendingFile::Discard() {
  if (!mTemporary.empty()) {
    ::unlink(mTemporary.c_str());
    mTemporary.clear();
  }
}

bool cPendingFile::Fail(std::string reason) {
  mError = std::move(reason);
  Discard();
  return false;
}

bool cPendingFile::Create(std::string_view suffix) {
  Discard();
  static std::atomic<unsigned> serial{0};
  const std::size_t slash = mPath.rfind('/');
  const std::string stem =
      (slash == std::string::npos ? std::string() : mPath.substr(0, slash + 1)) + "." +
      NameOf(mPath) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = stem + Format("%ld-%u.partial", static_cast<long>(::getpid()),
                                          serial.fetch_add(1, std::memory_order_relaxed)) +
                            std::string(suffix);
    // 0666 as any new file of the process: the umask decides, as for the file it replaces.
    const int descriptor =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
      mTemporary = std::move(candidate);
      if (::close(descriptor) != 0) {
        return Fail(std::strerror(errno));
      }
      return true;
    }
    if (errno != EEXIST) {
      return Fail(std::strerror(errno));
    }
  }
  return Fail("no free temporary name");
}

bool cPendingFile::Finish(std::string_view expectedEnd, long long minimumSize) {
  if (mTemporary.empty()) {
    return Fail("the file was not created");
  }
  const int descriptor = ::open(mTemporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return Fail(std::strerror(errno));
  }
  // A write the system accepted may still fail on its way to the disk (a full file system
  // with delayed allocation): fsync reports it.
  if (::fsync(descriptor) != 0) {
    const int error = errno;
    ::close(descriptor);
    return Fail(std::strerror(error));
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const int error = errno;
    ::close(descriptor);
    return Fail(std::strerror(error));
  }
  const long long size = static_cast<long long>(status.st_size);
  bool whole = size >= minimumSize && size >= static_cast<long long>(expectedEnd.size());
  if (whole && !expectedEnd.empty()) {
    std::string end(expectedEnd.size(), '\0');
    whole = ReadExactly(descriptor, end.data(), end.size(),
                        static_cast<off_t>(size - static_cast<long long>(end.size()))) &&
            end == expectedEnd;
  }
  if (::close(descriptor) != 0) {
    return Fail(std::strerror(errno));
  }
  if (!whole) {
    return Fail(Format("it came out incomplete (%lld bytes): the disk may be full or the file "
                       "size limited",
                       size));
  }
  return true;
}

bool cPendingFile::Publish() {
  if (mTemporary.empty()) {
    return Fail("the file was not written");
  }
  if (::rename(mTemporary.c_str(), mPath.c_str()) != 0) {
    return Fail(std::strerror(errno));
  }
  mTemporary.clear();
  if (!SyncFolder(FolderOf(mPath))) {
    mError = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace QEL
