#pragma once

// Helpers shared by the tests of the search program.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace app_test {

using test_support::cTempDir;

inline std::string ReadFile(const std::string& path) { return test_support::ReadText(path); }

inline bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Fatal messages go to standard output, death tests match standard error: run the statement
// with standard output sent to standard error.
template <typename Statement>
void WithStdoutOnStderr(Statement statement) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  statement();
}

#ifdef KESTRUM_PROGRAM
struct cProcessResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// Runs the built program with the arguments (no shell quoting needed for these words), in the
// given working directory when one is given, after the shell commands of `before` (limits).
inline cProcessResult RunKestrum(const std::string& arguments,
                                 const std::string& workingDirectory = "",
                                 const std::string& before = "") {
  std::string command = before + std::string(KESTRUM_PROGRAM) + " " + arguments + " 2>&1";
  if (!workingDirectory.empty()) {
    command = "cd '" + workingDirectory + "' && " + command;
  }
  cProcessResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
#endif

}  // namespace app_test
