#include "foundation/fatal.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/pending_file.h"

namespace QEL {
namespace {

// Set by TrackConsoleLines; until then nothing is known of the console and a line is assumed
// to have ended.
std::atomic<bool> gConsoleTracked{false};
std::atomic<bool> gConsoleAtLineStart{true};

// The bytes written, fewer when a write fails. Allocates nothing.
std::size_t WriteAll(int descriptor, const char* bytes, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(descriptor, bytes + written, size - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// The write function of the tracked standard output. A short count is never 0 (stdio would
// call again at once): nothing written is an error.
ssize_t WriteToConsole(void* /*cookie*/, const char* bytes, std::size_t size) {
  const std::size_t written = WriteAll(STDOUT_FILENO, bytes, size);
  if (written == 0) {
    return -1;
  }
  gConsoleAtLineStart.store(bytes[written - 1] == '\n', std::memory_order_relaxed);
  return static_cast<ssize_t>(written);
}

// A terminal that receives both streams, or one file or pipe that does (2>&1), shows the line
// once.
bool StandardErrorIsAnotherFile() {
  struct stat error {};
  if (::fstat(STDERR_FILENO, &error) != 0) {
    return false;
  }
  struct stat output {};
  if (::fstat(STDOUT_FILENO, &output) != 0) {
    return true;
  }
  return output.st_dev != error.st_dev || output.st_ino != error.st_ino;
}

[[noreturn]] void EndProcess(std::string_view line, int exitCode) {
  RemovePendingFiles();
  // Kept: the other threads run on until the end and must not print after the last line.
  ::flockfile(stdout);
  PrintEndLine(line);
  std::fflush(nullptr);
  // Not std::exit: a fatal error may come from a TBB worker thread (a block read inside a
  // parallel query loop), and running the static destructors while the other workers still
  // run crashes the process instead of ending it with code 1.
  std::_Exit(exitCode);
}

// The thread that takes SIGINT and SIGTERM, blocked in every other thread.
[[noreturn]] void TakeInterrupt(sigset_t signals) {
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
  // A second signal ends the process by its default action, during the clean-up too.
  for (const int signal : {SIGINT, SIGTERM}) {
    if (sigismember(&signals, signal)) {
      std::signal(signal, SIG_DFL);
    }
  }
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  EndProcess(received == SIGINT
                 ? "Interrupted by SIGINT: the files this run had not finished are removed."
                 : "Interrupted by SIGTERM: the files this run had not finished are removed.",
             128 + received);
}

}  // namespace

void PrintEndLine(std::string_view text) {
  std::cout.flush();
  std::fflush(stdout);
  if (gConsoleTracked.load() && !gConsoleAtLineStart.load(std::memory_order_relaxed)) {
    std::fputc('\n', stdout);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (StandardErrorIsAnotherFile()) {
    WriteAll(STDERR_FILENO, text.data(), text.size());
    WriteAll(STDERR_FILENO, "\n", 1);
  }
}

[[noreturn]] void Fatal(std::string_view line) { EndProcess(line, 1); }

[[noreturn]] void OutOfMemory(std::string_view what) {
  // No std::string here: the heap has just refused memory.
  static constexpr std::string_view kStart = "Out of memory: ";
  char line[512];
  const std::size_t length = std::min(what.size(), sizeof line - kStart.size());
  std::copy(kStart.begin(), kStart.end(), line);
  std::copy(what.begin(), what.begin() + static_cast<std::ptrdiff_t>(length),
            line + kStart.size());
  EndProcess(std::string_view(line, kStart.size() + length), 1);
}

void TrackConsoleLines() {
  if (gConsoleTracked.load()) {
    return;
  }
  std::cout.flush();
  std::fflush(stdout);
  cookie_io_functions_t functions{};
  functions.write = WriteToConsole;
  std::FILE* console = ::fopencookie(nullptr, "w", functions);
  if (console == nullptr) {
    return;
  }
  std::setvbuf(console, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  // Never destroyed: std::cout writes through it up to the last flush of the process.
  static auto* const buffer = new __gnu_cxx::stdio_sync_filebuf<char>(console);
  stdout = console;
  std::cout.rdbuf(buffer);
  gConsoleTracked.store(true);
}

void EndOnInterrupt() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM}) {
      // A signal the caller ignores (a job started in the background) stays ignored.
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
        sigaddset(&signals, signal);
      }
    }
    if (!sigismember(&signals, SIGINT) && !sigismember(&signals, SIGTERM)) {
      return;
    }
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
      return;
    }
    try {
      std::thread(TakeInterrupt, signals).detach();
    } catch (const std::system_error&) {
      // No thread to take them: the signals keep their usual effect.
      ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
  });
}

namespace {

std::atomic<const char*> gActivity{nullptr};
std::terminate_handler gPreviousTerminate = nullptr;

// An allocation that failed where nobody names it: the out-of-memory line with the activity.
[[noreturn]] void UnnamedOutOfMemory(const char* failure) {
  char text[256];
  const char* activity = CurrentActivity();
  if (activity != nullptr) {
    std::snprintf(text, sizeof text, "%s while %s.", failure, activity);
  } else {
    std::snprintf(text, sizeof text, "%s.", failure);
  }
  OutOfMemory(text);
}

// Reached by an exception no code caught (TBB hands a worker's exception to the waiting thread,
// so it ends here too) or one leaving noexcept code. The stack is not unwound first, so no
// destructor writes half-built state to disk.
[[noreturn]] void OnTerminate() {
  if (const std::exception_ptr exception = std::current_exception()) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
      UnnamedOutOfMemory("an allocation failed");
    } catch (const std::length_error&) {
      UnnamedOutOfMemory("a container was asked to grow beyond what memory can hold");
    } catch (const std::exception& failure) {
      // Any other failure a library throws past us (a thread the system refuses to start, an
      // OpenMS error): one line and exit code 1, the run's temporaries removed, no core dump.
      const char* activity = CurrentActivity();
      char text[512];
      if (activity != nullptr) {
        std::snprintf(text, sizeof text, "Stopped while %s: %s", activity, failure.what());
      } else {
        std::snprintf(text, sizeof text, "Stopped: %s", failure.what());
      }
      EndProcess(text, 1);
    } catch (...) {
    }
  }
  if (gPreviousTerminate != nullptr) {
    gPreviousTerminate();
  }
  std::abort();
}

}  // namespace

cActivity::cActivity(const char* text) : mPrevious(gActivity.exchange(text)) {}

cActivity::~cActivity() { gActivity.store(mPrevious); }

const char* CurrentActivity() { return gActivity.load(); }

void InstallFailureHandlers() {
  const std::terminate_handler previous = std::set_terminate(OnTerminate);
  if (previous != OnTerminate) {
    gPreviousTerminate = previous;
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return text;
}

}  // namespace QEL
