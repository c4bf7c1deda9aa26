// The advisory lock of a run on an index: exclusive against everything of another process,
// shared against exclusive, one handle per file within a process.

#include "foundation/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace {

using QEL::cFileLock;
using eOutcome = cFileLock::eOutcome;

std::shared_ptr<cFileLock> Lock(const std::string& path, bool exclusive, eOutcome& outcome) {
  int error = 0;
  return cFileLock::Acquire(path, exclusive, outcome, error);
}

// What another process gets when it asks for the lock with a file of its own (a forked child
// shares the parent's open lock file, and with it the lock).
eOutcome InAnotherProcess(const std::string& path, bool exclusive) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = fd >= 0 && ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    _exit(static_cast<int>(locked ? eOutcome::kLocked : eOutcome::kHeld));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<eOutcome>(WEXITSTATUS(status));
}

TEST(FileLock, ExclusiveAgainstAnotherProcessSharedWithItsOwn) {
  const test_support::cTempDir dir;
  const std::string path = dir / "idx.mseq.lock";
  eOutcome outcome = eOutcome::kFailed;
  std::shared_ptr<cFileLock> build = Lock(path, /*exclusive=*/true, outcome);
  ASSERT_EQ(outcome, eOutcome::kLocked);
  EXPECT_EQ(InAnotherProcess(path, true), eOutcome::kHeld);
  EXPECT_EQ(InAnotherProcess(path, false), eOutcome::kHeld);
  // The same process: the lock it holds serves it.
  EXPECT_EQ(Lock(path, false, outcome), build);
  EXPECT_EQ(outcome, eOutcome::kLocked);
  build.reset();

  std::shared_ptr<cFileLock> search = Lock(path, /*exclusive=*/false, outcome);
  ASSERT_EQ(outcome, eOutcome::kLocked);
  EXPECT_EQ(InAnotherProcess(path, false), eOutcome::kLocked);
  EXPECT_EQ(InAnotherProcess(path, true), eOutcome::kHeld);
  // Turned exclusive while no other process shares it.
  EXPECT_EQ(Lock(path, true, outcome), search);
  EXPECT_EQ(outcome, eOutcome::kLocked);
  EXPECT_TRUE(search->Exclusive());
  EXPECT_EQ(InAnotherProcess(path, false), eOutcome::kHeld);
  search.reset();
  EXPECT_EQ(InAnotherProcess(path, true), eOutcome::kLocked);

  Lock(dir / "no-such-folder/idx.mseq.lock", true, outcome);
  EXPECT_EQ(outcome, eOutcome::kNoFolder);
}

// A shared lock that cannot turn exclusive (another search holds the file) stays shared: flock
// drops it on the way, and a build elsewhere must not get in once that search has ended.
TEST(FileLock, FailedUpgradeKeepsTheSharedLock) {
  const test_support::cTempDir dir;
  const std::string path = dir / "idx.mseq.lock";
  eOutcome outcome = eOutcome::kFailed;
  const std::shared_ptr<cFileLock> search = Lock(path, /*exclusive=*/false, outcome);
  ASSERT_EQ(outcome, eOutcome::kLocked);
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // another run's search
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(Lock(path, /*exclusive=*/true, outcome), nullptr);
  EXPECT_EQ(outcome, eOutcome::kHeld);
  EXPECT_FALSE(search->Exclusive());
  ::close(other);
  EXPECT_EQ(InAnotherProcess(path, true), eOutcome::kHeld);
  EXPECT_EQ(InAnotherProcess(path, false), eOutcome::kLocked);
}

}  // namespace
