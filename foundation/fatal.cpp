#include "foundation/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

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
