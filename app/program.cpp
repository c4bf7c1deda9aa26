#include "app/program.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "foundation/fatal.h"
#include "foundation/phase_log.h"
#include "foundation/runtime.h"

namespace {

// The positional form names all 105 setting values on the command line.
constexpr int kPositionalArgumentCount = 106;
constexpr int kSettingsFileArgumentCount = 3;

}  // namespace

bool ParseThreadCount(const char* text, int& threadCount) {
  if (text == nullptr) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < -1 || value > INT_MAX) {
    return false;
  }
  threadCount = static_cast<int>(value);
  return true;
}

cCommandLine ReadCommandLine(int argc, char** argv) {
  if (argc <= 1) {
    QEL::Fatal("No settings defined.");
  }
  if (argc == 2) {
    QEL::Fatal("Number of threads is not defined.");
  }
  if (argc != kSettingsFileArgumentCount && argc != kPositionalArgumentCount) {
    QEL::Fatal("Invalid input parameters.");
  }
  cCommandLine commandLine;
  commandLine.argc = argc;
  commandLine.argv = argv;
  commandLine.positional = argc == kPositionalArgumentCount;
  if (!ParseThreadCount(argv[2], commandLine.threadCount)) {
    QEL::Fatal(QEL::Format("Invalid number of threads '%s': give a positive integer, or 0 or -1 "
                           "for the automatic count.",
                           argv[2]));
  }
  return commandLine;
}

int UsableThreadCount(int threadCount, int available) {
  if (available < 1 || threadCount <= available) {
    return threadCount;
  }
  std::cout << QEL::Format("warning - %d threads asked, but the machine runs %d at once: using %d.",
                           threadCount, available, available)
            << std::endl;
  return available;
}

int RunProgram(int argc, char** argv, const SearchRunFactory& makeRun) {
  cCommandLine commandLine = ReadCommandLine(argc, argv);
  commandLine.threadCount = UsableThreadCount(commandLine.threadCount, QEL::AvailableThreadCount());
  std::optional<QEL::cPhaseTimer> phase(std::in_place, "library start");
  QEL::Start(commandLine.threadCount, /*verbose=*/true);
  {
    std::unique_ptr<iSearchRun> run = makeRun();
    phase.reset();
    run->LoadSettingsAndOpenIndex(commandLine);
    run->ProcessQuerySet(0);  // the one search job of a run
    run->CloseIndexes();
    phase.emplace("release");
    run.reset();
  }
  phase.emplace("library end");
  QEL::Terminate(/*verbose=*/true);
  phase.reset();
  return 0;
}
