#pragma once

#include <tbb/spin_rw_mutex.h>

namespace QEL {

// The reader/writer spin lock most library objects carry. Any number of readers or one writer;
// a reader may upgrade to writer (upgrade_to_writer may release the lock for a moment: the
// caller checks again what it read before). Use tbb::spin_rw_mutex::scoped_lock (or the
// helpers below) so every early return releases it.
class cLockableObject {
 public:
  cLockableObject() = default;
  // A copy gets a fresh, unlocked lock: the lock guards one object, never its value.
  cLockableObject(const cLockableObject&) {}
  cLockableObject& operator=(const cLockableObject&) { return *this; }

  tbb::spin_rw_mutex& Mutex() const { return mMutex; }

 private:
  mutable tbb::spin_rw_mutex mMutex;
};

using cScopedLock = tbb::spin_rw_mutex::scoped_lock;

// Blocking acquire: reader when shared is true, writer otherwise.
inline void LockBlock(cScopedLock& lock, tbb::spin_rw_mutex& mutex, bool shared) {
  lock.acquire(mutex, /*write=*/!shared);
}

// Non-blocking acquire; on failure the handle stays empty.
[[nodiscard]] inline bool TryLockBlock(cScopedLock& lock, tbb::spin_rw_mutex& mutex, bool shared) {
  return lock.try_acquire(mutex, /*write=*/!shared);
}

}  // namespace QEL
