#pragma once

// Helpers shared by the tests of the search program.

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace app_test {

using test_support::cTempDir;

inline std::string ReadFile(const std::string& path) { return test_support::ReadText(path); }

// An idXML file's text without the date of its run and the run id of a set's files: two stores
// of the same identifications differ in them alone.
inline std::string WithoutRunDate(std::string text) {
  for (const std::string attribute : {" date=\"", "\"kestrum_run_id\" value=\""}) {
    const std::size_t at = text.find(attribute);
    if (at != std::string::npos) {
      text.erase(at, text.find('"', at + attribute.size()) + 1 - at);
    }
  }
  return text;
}

// The run id in the search parameters of an idXML file's text, or "".
inline std::string RunId(const std::string& idXML) {
  const std::string key = "name=\"kestrum_run_id\" value=\"";
  const std::size_t at = idXML.find(key);
  return at == std::string::npos
             ? ""
             : idXML.substr(at + key.size(), idXML.find('"', at + key.size()) - at - key.size());
}

inline bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last line of an output, without its line end.
inline std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  const std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

inline std::size_t CountOccurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Fatal messages go to standard output, death tests match standard error: run the statement
// with standard output sent to standard error.
template <typename Statement>
void WithStdoutOnStderr(Statement statement) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  statement();
}

struct cProcessResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// Runs the shell command, in the given working directory when one is given, with its standard
// error on its standard output.
inline cProcessResult RunCommand(const std::string& shellCommand,
                                 const std::string& workingDirectory = "") {
  std::string command = shellCommand + " 2>&1";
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

#ifdef KESTRUM_PROGRAM
// Runs the built program with the arguments (no shell quoting needed for these words), in the
// given working directory when one is given, after the shell commands of `before` (limits).
inline cProcessResult RunKestrum(const std::string& arguments,
                                 const std::string& workingDirectory = "",
                                 const std::string& before = "") {
  return RunCommand(before + std::string(KESTRUM_PROGRAM) + " " + arguments, workingDirectory);
}

// Limits for a run of the program in a child process: address space and file size in bytes (0:
// none), and the time after which the child is killed.
struct cRunLimits {
  rlim_t addressSpace = 0;
  rlim_t fileSize = 0;
  int timeoutSeconds = 120;
};

// How a run in a child process ended: exitCode is -1 when the child ended by a signal (signal
// set) or was killed at the timeout (timedOut set).
struct cLimitedResult : cProcessResult {
  bool timedOut = false;
  int signal = 0;
};

// A run of the built program in a child process, started and not yet waited for.
struct cChild {
  pid_t pid = -1;
  int output = -1;  // the read end of its standard output and standard error
};

// Starts the built program with the arguments in the working directory, under the limits (set
// in the child with setrlimit, SIGXFSZ ignored so that a write past the file-size limit fails).
inline cChild StartKestrum(const std::vector<std::string>& arguments,
                           const std::string& workingDirectory, const cRunLimits& limits) {
  cChild started;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    return started;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    signal(SIGXFSZ, SIG_IGN);
    if (limits.addressSpace != 0) {
      const rlimit limit{limits.addressSpace, limits.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (limits.fileSize != 0) {
      const rlimit limit{limits.fileSize, limits.fileSize};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    std::string program = KESTRUM_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> words = arguments;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  if (child < 0) {
    close(pipeEnds[0]);
    return started;
  }
  started.pid = child;
  started.output = pipeEnds[0];
  return started;
}

// Collects the output of a started child until it ends, and how it ended.
inline cLimitedResult WaitForKestrum(const cChild& child, int timeoutSeconds) {
  cLimitedResult result;
  if (child.pid < 0) {
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(child.pid, SIGKILL);  // the child this test started, by its id
      result.timedOut = true;
      break;
    }
    pollfd poll{child.output, POLLIN, 0};
    const int ready = ::poll(&poll, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready <= 0) {
      continue;
    }
    const ssize_t n = read(child.output, buffer, sizeof buffer);
    if (n <= 0) {
      break;  // the child closed its end: it has ended
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(child.output);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Runs the built program as StartKestrum does and waits for its end.
inline cLimitedResult RunKestrumLimited(const std::vector<std::string>& arguments,
                                        const std::string& workingDirectory,
                                        const cRunLimits& limits) {
  return WaitForKestrum(StartKestrum(arguments, workingDirectory, limits), limits.timeoutSeconds);
}
#endif

}  // namespace app_test
