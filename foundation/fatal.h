#pragma once

#include <string>
#include <string_view>

namespace QEL {

// Ends the process after an error the user must fix (bad input, settings, files): prints the
// line and a newline to standard output and exits with code 1. Every exit-1 path goes through
// here, so tests can catch it with EXPECT_EXIT.
[[noreturn]] void Fatal(std::string_view line);

// As Fatal, but prints the text as it stands (for messages that end without a line break).
[[noreturn]] void FatalExact(std::string_view text);

// Ends the process after an allocation failed: "Out of memory: " and the text, one line, exit
// code 1. Writes without allocating.
[[noreturn]] void OutOfMemory(std::string_view what);

// What the main thread is doing, for the out-of-memory line of an allocation that fails in code
// that cannot name it (a container deep in the search, TBB, OpenMS): "... while <text>". The
// text is static; the activity it replaces comes back when the object goes.
class cActivity {
 public:
  explicit cActivity(const char* text);
  ~cActivity();
  cActivity(const cActivity&) = delete;
  cActivity& operator=(const cActivity&) = delete;

 private:
  const char* mPrevious;
};

// The activity of the innermost cActivity, or null.
const char* CurrentActivity();

// Makes every failure the process cannot recover from end with one line and exit code 1: an
// uncaught std::bad_alloc or std::length_error (on any thread, in noexcept code too) becomes the
// out-of-memory line, and a write beyond the file-size limit fails with EFBIG (reported by the
// writer) instead of killing the process with SIGXFSZ. Idempotent.
void InstallFailureHandlers();

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace QEL
