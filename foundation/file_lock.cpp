#include "foundation/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace QEL {
namespace {

using cFileKey = std::pair<unsigned long long, unsigned long long>;  // device, inode

// The locks this process holds, by file: flock locks belong to an open file, so a second open
// of the same file would conflict with the first.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<cFileKey, std::weak_ptr<cFileLock>>& Registry() {
  static std::map<cFileKey, std::weak_ptr<cFileLock>> registry;
  return registry;
}

int LockWithoutWaiting(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

cFileLock::cFileLock(std::string path, int fd, bool exclusive, unsigned long long device,
                     unsigned long long inode)
    : mPath(std::move(path)), mFd(fd), mExclusive(exclusive), mDevice(device), mInode(inode) {}

cFileLock::~cFileLock() {
  ::close(mFd);  // releases the lock
  const std::lock_guard<std::mutex> guard(RegistryMutex());
  const auto found = Registry().find({mDevice, mInode});
  if (found != Registry().end() && found->second.expired()) {
    Registry().erase(found);
  }
}

std::shared_ptr<cFileLock> cFileLock::Acquire(const std::string& path, bool exclusive,
                                              eOutcome& outcome, int& error) {
  error = 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && !exclusive && (errno == EROFS || errno == EACCES)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    error = errno;
    outcome = error == ENOENT || error == ENOTDIR ? eOutcome::kNoFolder : eOutcome::kFailed;
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = errno;
    ::close(fd);
    outcome = eOutcome::kFailed;
    return nullptr;
  }
  const cFileKey key{static_cast<unsigned long long>(status.st_dev),
                     static_cast<unsigned long long>(status.st_ino)};

  const std::lock_guard<std::mutex> guard(RegistryMutex());
  if (const std::shared_ptr<cFileLock> held = Registry()[key].lock()) {
    ::close(fd);
    if (exclusive && !held->mExclusive) {
      // flock converts the lock of the open file; other processes' shared locks refuse it.
      const int result = LockWithoutWaiting(held->mFd, /*exclusive=*/true);
      if (result != 0) {
        // A refused conversion has dropped the shared lock: take it again.
        (void)LockWithoutWaiting(held->mFd, /*exclusive=*/false);
        error = result;
        outcome = result == EWOULDBLOCK ? eOutcome::kHeld : eOutcome::kFailed;
        return nullptr;
      }
      held->mExclusive = true;
    }
    outcome = eOutcome::kLocked;
    return held;
  }
  const int result = LockWithoutWaiting(fd, exclusive);
  if (result != 0) {
    ::close(fd);
    Registry().erase(key);
    error = result;
    outcome = result == EWOULDBLOCK ? eOutcome::kHeld : eOutcome::kFailed;
    return nullptr;
  }
  std::shared_ptr<cFileLock> lock(new cFileLock(path, fd, exclusive, key.first, key.second));
  Registry()[key] = lock;
  outcome = eOutcome::kLocked;
  return lock;
}

}  // namespace QEL
