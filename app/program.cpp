/*
 * Turns the command line into one complete run: the arguments are checked first, then the library
 * is started, the run's stages are called in a fixed order, and the library is ended. Argument
 * errors go to QEL::Fatal before QEL::Start, so a refused command line never starts the library.
 * The phase timer in RunProgram is opened and closed by hand around the start, the release and the
 * end.
 */
#include "app/program.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "foundation/fatal.h"
#include "foundation/phase_log.h"
#include "foundation/runtime.h"

namespace {

// The positional form names all 105 setting values on the command line.
constexpr int kPositionalArgumentCount = 106;
// The program name counts too: kestrum, SETTINGS and THREADS make 3.
constexpr int kSettingsFileArgumentCount = 3;

}  // namespace

// The value is written only after all checks pass. "8" gives 8 and "-1" gives -1; "8x" fails
// because end stops at the x, an empty text because end never leaves its start, and "-2" because
// it lies below -1.
bool ParseThreadCount(const char* text, int& threadCount) {
  if (text == nullptr) {
    return false;
  }
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < -1 || value > INT_MAX) {
    return false;
  }
  threadCount = static_cast<int>(value);
  return true;
}

std::string UsageText() {
  return "Usage: kestrum SETTINGS THREADS\n"
         "       kestrum FASTA THREADS MGF VALUE...\n"
         "The first form searches with the settings of the file SETTINGS (key=value lines) on\n"
         "THREADS worker threads (0 or -1: as many as the machine runs at once). The second,\n"
         "for a web front end, gives all 105 values on the command line: the FASTA database,\n"
         "the thread count, the MGF spectra and 102 more settings in the positional order of\n"
         "massspec/settings.h.\n"
         "The settings, the program modes and the outputs are described in README.md at the\n"
         "top of the Kestrum source tree; examples/demo/demo.settings is a commented example.";
}

cCommandLine ReadCommandLine(int argc, char** argv) {
  if (argc <= 1) {
    QEL::Fatal("No settings defined.\n" + UsageText());
  }
  cCommandLine commandLine;
  // Must come before the next check, which refuses any other single argument for its missing
  // thread count.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    commandLine.help = true;
    return commandLine;
  }
  if (argc == 2) {
    QEL::Fatal("Number of threads is not defined.");
  }
  if (argc != kSettingsFileArgumentCount && argc != kPositionalArgumentCount) {
    QEL::Fatal("Invalid input parameters.");
  }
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
  // The automatic values 0 and -1 pass through here, as they lie below any available count of 1 or
  // more. An available count below 1 gives no limit to apply.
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
  if (commandLine.help) {
    std::cout << UsageText() << std::endl;
    return 0;
  }
  commandLine.threadCount = UsableThreadCount(commandLine.threadCount, QEL::AvailableThreadCount());
  // An optional, so that a phase can end in the middle of the function: this one also covers the
  // creation of the run.
  std::optional<QEL::cPhaseTimer> phase(std::in_place, "library start");
  QEL::Start(commandLine.threadCount, /*verbose=*/true);
  {
    std::unique_ptr<iSearchRun> run = makeRun();
    phase.reset();
    run->LoadSettingsAndOpenIndex(commandLine);
    run->ProcessQuerySet(0);  // the one search job of a run
    run->CloseIndexes();
    phase.emplace("release");
    // The run is destroyed here, inside the "release" phase and before QEL::Terminate, so that its
    // time is counted and nothing it owns outlives the library.
    run.reset();
  }
  phase.emplace("library end");
  QEL::Terminate(/*verbose=*/true);
  phase.reset();
  return 0;
}
