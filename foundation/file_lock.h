#pragma once

#include <memory>
#include <string>

namespace QEL {

// An advisory lock (flock) on a lock file, taken without waiting and held while any owner of
// the returned handle lives; the lock file itself stays, as an empty file. Runs of the program
// lock an index this way: exclusively to build it, shared to search it.
//
// Within one process a file is locked once: a second request for it shares the handle when the
// lock held serves it (a shared one asked while an exclusive one is held, or the same mode), and
// turns a shared lock into an exclusive one when no other process holds it shared. A refused
// conversion keeps the lock shared, though it lapses for a moment (flock drops it before it
// tries), in which another process may take it exclusively.
class cFileLock {
 public:
  enum class eOutcome {
    kLocked,   // the handle holds the lock
    kHeld,     // another process holds a lock that excludes this one
    kNoFolder, // the folder of the lock file does not exist (nothing to lock)
    kFailed,   // the lock file cannot be opened or locked; errno in error
  };

  ~cFileLock();
  cFileLock(const cFileLock&) = delete;
  cFileLock& operator=(const cFileLock&) = delete;

  // Creates the lock file when it does not exist (mode 0644; a shared lock of a file that
  // cannot be created, on a read-only file system, opens it for reading).
  static std::shared_ptr<cFileLock> Acquire(const std::string& path, bool exclusive,
                                            eOutcome& outcome, int& error);

  const std::string& Path() const { return mPath; }
  bool Exclusive() const { return mExclusive; }

 private:
  cFileLock(std::string path, int fd, bool exclusive, unsigned long long device,
            unsigned long long inode);

  std::string mPath;
  int mFd;
  bool mExclusive;
  unsigned long long mDevice;
  unsigned long long mInode;
};

}  // namespace QEL
