#pragma once

#include <string>
#include <string_view>

namespace QEL {

// Ends the process after an error the user must fix (bad input, settings, files), with exit
// code 1. Every exit-1 path goes through here, so tests can catch it with EXPECT_EXIT. The text
// is printed by PrintEndLine; before it, every file this process left pending (pending_file.h)
// is removed, as no destructor runs.
[[noreturn]] void Fatal(std::string_view line);

// Ends the process after an allocation failed: "Out of memory: " and the text, as Fatal does
// (pending files removed, exit code 1). Allocates nothing.
[[noreturn]] void OutOfMemory(std::string_view what);

// The last line of a process that ends early, on a line of its own: on standard output after
// a line end when standard output stands inside a line (a progress text; known once
// TrackConsoleLines runs), then the text and a line end; and the same on standard error when
// that is another file than standard output, so that a run with its standard output sent to a
// file still shows on the terminal why it stopped. Allocates nothing.
void PrintEndLine(std::string_view text);

// Makes standard output (printf and std::cout alike) remember whether its last byte ended a
// line, for PrintEndLine. It then writes to file descriptor 1 through a stream of its own,
// buffered as the standard one is (by line on a terminal, by block elsewhere). For a program's
// main, before it prints anything or starts a thread.
void TrackConsoleLines();

// Makes SIGINT and SIGTERM end the process as a failure does: the pending files removed, one
// line ("Interrupted by SIGINT: ..."), exit code 128 + the signal number (130, 143). The signals
// are taken by a thread of their own (they are blocked in every thread started afterwards), so
// the clean-up is ordinary code; a second signal during it ends the process at once. For a
// program's main, before it starts a thread.
void EndOnInterrupt();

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
