/*
 * Exercises starting and stopping the QEL runtime, the thread limit it sets on TBB, the cumulative
 * allocator, and the handlers that turn an uncaught exception into one line and an exit code. The
 * runtime state belongs to the whole process, so the tests that call Start end with Terminate and
 * leave the next test a stopped runtime. The failure cases end their process and therefore run in
 * a child.
 */
#include "foundation/runtime.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/allocator.h"
#include "foundation/fatal.h"
#include "support/temp_dir.h"

namespace {

TEST(Runtime, StartAndTerminatePrintTheirMessages) {
  testing::internal::CaptureStdout();
  QEL::Start(2, true);
  EXPECT_EQ(QEL::ThreadCount(), 2);
  EXPECT_NE(QEL::DefaultAllocator(), nullptr);
  QEL::Terminate(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "QEL started...\n\n\n\n...QEL terminated\n");
}

TEST(Runtime, TerminateTwiceIsHarmless) {
  QEL::Start(1, false);
  QEL::Terminate(false);
  QEL::Terminate(false);
  // A stopped runtime reports a null allocator and a count of -1, and the second Terminate must
  // leave both that way.
  EXPECT_EQ(QEL::DefaultAllocator(), nullptr);
  EXPECT_EQ(QEL::ThreadCount(), -1);
}

TEST(Runtime, ThreadCountLimitsTheScheduler) {
  QEL::Start(3, false);
  // active_value is the limit TBB itself applies, so this proves the count reached the scheduler
  // and not just QEL's own state.
  EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 3u);
  EXPECT_EQ(QEL::EffectiveThreadCount(), 3);
  QEL::SetThreadCount(3);  // same count: untouched
  EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 3u);
  QEL::SetThreadCount(2);
  EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 2u);
  QEL::Terminate(false);
}

// oneTBB aborts on a parallelism limit of 0: every count below 1 must mean "automatic".
TEST(Runtime, CountsBelowOneSelectTheAutomaticCount) {
  for (int count : {-1, 0, -7}) {
    SCOPED_TRACE(count);
    QEL::Start(count, false);
    EXPECT_EQ(QEL::EffectiveThreadCount(), tbb::info::default_concurrency());
    QEL::Terminate(false);
  }
}

TEST(CumulativeAllocator, PacksAlignedBlocksAndOpensChunksAsNeeded) {
  QEL::cCumulativeAllocator allocator;
  auto* a = static_cast<char*>(allocator.Alloc(3));
  auto* b = static_cast<char*>(allocator.Alloc(5));
  // Sizes are rounded up to the alignment: where alignof(std::max_align_t) is 16, the 3-byte block
  // takes 16 bytes and b starts at a + 16.
  EXPECT_EQ(b - a, static_cast<std::ptrdiff_t>(alignof(std::max_align_t)));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(allocator.ChunkCount(), 1u);

  // A request above kChunkSize gets a chunk of exactly its own size, which is full at once.
  allocator.Alloc(3 * QEL::cCumulativeAllocator::kChunkSize);
  EXPECT_EQ(allocator.ChunkCount(), 2u);
  EXPECT_EQ(allocator.CurrentCapacity(), 3 * QEL::cCumulativeAllocator::kChunkSize);
  allocator.Alloc(16);  // does not fit the exactly-sized chunk
  EXPECT_EQ(allocator.ChunkCount(), 3u);
  EXPECT_EQ(allocator.CurrentCapacity(), QEL::cCumulativeAllocator::kChunkSize);
}

TEST(CumulativeAllocator, GrowsItsChunkTableBeyondAnyFixedSize) {
  QEL::cCumulativeAllocator allocator;
  // Each request fills a whole chunk, so 40 requests need 40 entries in the table.
  for (int i = 0; i < 40; ++i) {
    allocator.Alloc(QEL::cCumulativeAllocator::kChunkSize);
  }
  EXPECT_EQ(allocator.ChunkCount(), 40u);
}

}  // namespace

// A failure no code catches, thrown in a thread of our own or in a TBB worker, ends the process
// with one line and exit code 1 instead of an abort.
TEST(RuntimeDeathTest, AnUncaughtFailureEndsWithOneLine) {
  // The threadsafe style runs the test binary afresh for the child, so no threads or held locks of
  // this process carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto inThread = [] {
    // The exception leaves the thread's function, so std::terminate runs on that thread and join
    // never returns.
    std::thread([] {
      throw std::runtime_error("pthread_create has failed: Resource temporarily unavailable");
    }).join();
  };
  const auto inWorker = [] {
    // TBB passes a worker's exception on to the caller of parallel_for, where it then meets the
    // noexcept lambda below.
    tbb::parallel_for(0, 64, [](int i) {
      if (i == 63) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
      }
    });
  };
  const auto outOfMemory = [] { throw std::bad_alloc(); };
  // A null activity yields plain "Stopped:", a named one adds "while searching".
  const struct {
    const char* what;
    std::function<void()> fail;
    const char* activity;
    const char* line;
  } cases[] = {
      {"own thread", inThread, nullptr,
       "^Stopped: pthread_create has failed: Resource temporarily unavailable\n$"},
      {"TBB worker", inWorker, "searching",
       "^Stopped while searching: thread: Resource temporarily unavailable\n$"},
      {"allocation", outOfMemory, "searching",
       "^Out of memory: an allocation failed while searching\\.\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          test_support::StdoutToStderr();
          QEL::InstallFailureHandlers();
          const QEL::cActivity activity(c.activity);
          [&c]() noexcept { c.fail(); }();  // uncaught: the test framework would catch it
        },
        ::testing::ExitedWithCode(1), c.line);
  }
}
