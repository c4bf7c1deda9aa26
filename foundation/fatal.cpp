#include "foundation/fatal.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>

namespace QEL {

[[noreturn]] void FatalExact(std::string_view text) {
  std::cout.flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(nullptr);
  // Not std::exit: a fatal error may come from a TBB worker thread (a block read inside a
  // parallel query loop), and running the static destructors while the other workers still
  // run crashes the process instead of ending it with code 1.
  std::_Exit(1);
}

[[noreturn]] void Fatal(std::string_view line) {
  std::string text(line);
  text += '\n';
  FatalExact(text);
}

[[noreturn]] void OutOfMemory(std::string_view what) {
  // No std::string here: the heap has just refused memory.
  static constexpr std::string_view kStart = "Out of memory: ";
  std::fflush(stdout);
  std::fwrite(kStart.data(), 1, kStart.size(), stdout);
  std::fwrite(what.data(), 1, what.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(nullptr);
  std::_Exit(1);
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
