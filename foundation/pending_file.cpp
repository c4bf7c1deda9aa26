#include "foundation/pending_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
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

// The temporaries of the process that exist now. The lock is held around every creation,
// rename and removal of a temporary, so that RemovePendingFiles, which keeps it, leaves none
// behind. Nothing is allocated while it is held: entries are made and freed outside it and
// moved in and out by splice.
std::mutex gRegistryLock;
std::list<std::string> gRegistry;
const std::string kNoTemporary;

constexpr std::string_view kPartial = ".partial";
// How earlier versions named the idXML temporaries, for RemoveStalePendingFiles.
constexpr std::string_view kOldPartial = ".partial.IdXML";

// The longest name the folder takes (255 where the system does not say).
std::size_t NameMax(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// ".<name>.<pid>-<serial>.partial" beside path; the name part is cut (never inside a UTF-8
// sequence) so that the temporary's name and path are not longer than the system takes.
std::string TemporaryPathFor(const std::string& path, unsigned serial) {
  const std::size_t start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  const std::string tail =
      Format(".%ld-%u", static_cast<long>(::getpid()), serial) + std::string(kPartial);
  std::string name = path.substr(start);
  const std::size_t fixed = 1 + tail.size();  // the leading '.' and the tail
  const std::size_t nameMax = NameMax(FolderOf(path));
  std::size_t room = nameMax > fixed ? nameMax - fixed : 0;
  const std::size_t pathRoom = PATH_MAX - 1 > start + fixed ? PATH_MAX - 1 - start - fixed : 0;
  room = std::min(room, pathRoom);
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    name.resize(cut);
  }
  return path.substr(0, start) + "." + name + tail;
}

// The process id in a temporary's name, or 0 when the name is not one of a cPendingFile.
long PendingFileProcess(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') {
    return 0;
  }
  if (name.size() > kOldPartial.size() &&
      name.substr(name.size() - kOldPartial.size()) == kOldPartial) {
    name.remove_suffix(kOldPartial.size());
  } else if (name.size() > kPartial.size() &&
             name.substr(name.size() - kPartial.size()) == kPartial) {
    name.remove_suffix(kPartial.size());
  } else {
    return 0;
  }
  // name: ".<name part>.<pid>-<serial>"
  const std::size_t dot = name.rfind('.');
  const std::size_t dash = name.rfind('-');
  if (dot == 0 || dot == std::string_view::npos || dash == std::string_view::npos ||
      dash < dot + 2 || dash + 1 == name.size()) {
    return 0;
  }
  long pid = 0;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (i == dash) {
      continue;
    }
    if (name[i] < '0' || name[i] > '9') {
      return 0;
    }
    if (i < dash && pid < 100000000) {
      pid = pid * 10 + (name[i] - '0');
    }
  }
  return pid;
}

bool ProcessIsGone(long pid) {
  return pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
         errno == ESRCH;
}

}  // namespace

std::string IncompleteFileReason(long long size) {
  return Format("it came out incomplete (%lld bytes): the disk may be full or the file size "
                "limited",
                size);
}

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
  const std::size_t nameMax = NameMax(folder);
  if (NameOf(path).size() > nameMax) {
    return Format("the name is longer than the %zu bytes its folder takes", nameMax);
  }
  // The longest temporary name a run gives it.
  const std::string temporary = TemporaryPathFor(path, UINT_MAX);
  if (path.size() >= PATH_MAX || temporary.size() >= PATH_MAX ||
      NameOf(temporary).size() > nameMax) {
    return Format("the path leaves no room for the name of its temporary file (%d bytes at most)",
                  PATH_MAX - 1);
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
      mTemporary(other.mTemporary),
      mRegistered(std::exchange(other.mRegistered, false)),
      mError(std::move(other.mError)) {}

cPendingFile& cPendingFile::operator=(cPendingFile&& other) noexcept {
  if (this != &other) {
    Discard();
    mPath = std::move(other.mPath);
    mTemporary = other.mTemporary;
    mRegistered = std::exchange(other.mRegistered, false);
    mError = std::move(other.mError);
  }
  return *this;
}

cPendingFile::~cPendingFile() { Discard(); }

const std::string& cPendingFile::TemporaryPath() const {
  return mRegistered ? *mTemporary : kNoTemporary;
}

void cPendingFile::Discard() {
  if (!mRegistered) {
    return;
  }
  std::list<std::string> removed;
  {
    const std::lock_guard<std::mutex> lock(gRegistryLock);
    ::unlink(mTemporary->c_str());
    removed.splice(removed.end(), gRegistry, mTemporary);
  }
  mRegistered = false;
}

bool cPendingFile::Fail(std::string reason) {
  mError = std::move(reason);
  Discard();
  return false;
}

bool cPendingFile::Create() {
  Discard();
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::list<std::string> entry{
        TemporaryPathFor(mPath, serial.fetch_add(1, std::memory_order_relaxed))};
    int error = 0;
    {
      const std::lock_guard<std::mutex> lock(gRegistryLock);
      // 0666 as any new file of the process: the umask decides, as for the file it replaces.
      const int descriptor =
          ::open(entry.front().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (descriptor >= 0) {
        mTemporary = entry.begin();
        gRegistry.splice(gRegistry.end(), entry);
        mRegistered = true;
        if (::close(descriptor) != 0) {
          error = errno;
        }
      } else {
        error = errno;
      }
    }
    if (mRegistered) {
      return error == 0 ? true : Fail(std::strerror(error));
    }
    if (error != EEXIST) {
      return Fail(std::strerror(error));
    }
  }
  return Fail("no free temporary name");
}

bool cPendingFile::Finish(std::string_view expectedEnd, long long minimumSize) {
  if (!mRegistered) {
    return Fail("the file was not created");
  }
  const int descriptor = ::open(mTemporary->c_str(), O_RDONLY | O_CLOEXEC);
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
    return Fail(IncompleteFileReason(size));
  }
  return true;
}

int cPendingFile::RenameLocked(std::list<std::string>& published) {
  if (::rename(mTemporary->c_str(), mPath.c_str()) != 0) {
    return errno;
  }
  published.splice(published.end(), gRegistry, mTemporary);
  mRegistered = false;
  return 0;
}

bool cPendingFile::Publish() {
  if (!mRegistered) {
    return Fail("the file was not written");
  }
  std::list<std::string> published;
  int error = 0;
  {
    const std::lock_guard<std::mutex> lock(gRegistryLock);
    error = RenameLocked(published);
  }
  if (error != 0) {
    return Fail(std::strerror(error));
  }
  if (!SyncFolder(FolderOf(mPath))) {
    mError = std::strerror(errno);
    return false;
  }
  return true;
}

void cPendingSet::Add(cPendingFile file, std::string refusal) {
  mFiles.emplace_back(std::move(file), std::move(refusal));
}

bool cPendingSet::Publish() {
  std::vector<std::pair<cPendingFile, std::string>> files = std::move(mFiles);
  mFiles.clear();
  std::list<std::string> published;
  std::size_t failed = files.size();
  int error = 0;
  {
    // One hold of the lock for the whole set: an interrupt sees the set before or after.
    const std::lock_guard<std::mutex> lock(gRegistryLock);
    for (std::size_t k = 0; k < files.size() && failed == files.size(); ++k) {
      cPendingFile& file = files[k].first;
      error = file.mRegistered ? file.RenameLocked(published) : ENOENT;
      if (error != 0) {
        failed = k;
      }
    }
  }
  if (failed < files.size()) {
    const cPendingFile& file = files[failed].first;
    mError = Format("%s '%s': %s", files[failed].second.c_str(), file.Path().c_str(),
                    std::strerror(error));
    return false;  // the rest go with `files`
  }
  std::vector<std::string> folders;
  for (const auto& [file, refusal] : files) {
    const std::string folder = FolderOf(file.Path());
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
      if (!SyncFolder(folder)) {
        mError = Format("%s '%s': %s", refusal.c_str(), file.Path().c_str(), std::strerror(errno));
        return false;
      }
    }
  }
  return true;
}

void RemovePendingFiles() {
  // Kept to the end of the process: no temporary appears or is renamed after this.
  gRegistryLock.lock();
  for (const std::string& path : gRegistry) {
    ::unlink(path.c_str());
  }
}

int RemoveStalePendingFiles(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const long pid = PendingFileProcess(entry->d_name);
    if (pid > 0 && ProcessIsGone(pid) &&
        ::unlinkat(::dirfd(directory), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(directory);
  return removed;
}

}  // namespace QEL
