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

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace QEL
