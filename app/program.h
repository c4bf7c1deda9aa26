#pragma once

// The program's entry: the command line and the order of a run. main() is a thin call of
// RunProgram; the driver supplies the stages of the run through iSearchRun.

#include <functional>
#include <memory>
#include <string>

// How the program was started.
struct cCommandLine {
  int argc = 0;
  char** argv = nullptr;    // main's arguments: argv[1] the settings file, argv[2] the threads
  bool positional = false;  // 105 positional setting values instead of a settings file
  bool help = false;        // --help or -h: the usage text, and nothing else
  // Worker threads, as given: a positive count, or 0 or -1 for the automatic count (the library
  // start takes either; pools sized from it use QEL::EffectiveThreadCount()).
  int threadCount = -1;
};

// The two command forms and where they are described.
std::string UsageText();

// Checks the arguments, before anything else runs: `--help` or `-h` alone asks for the usage
// text; no argument at all prints the usage text and ends with exit code 1; "Number of threads
// is not defined." (one argument), "Invalid input parameters." (any count but 2 and 105), and a
// thread count that is not an integer or below -1. Each refusal is one line on standard output
// and exit code 1.
cCommandLine ReadCommandLine(int argc, char** argv);

// The thread-count argument: an integer in int range, nothing else around it but leading blanks;
// 0 and -1 mean the automatic count. False for anything else (the value is then unchanged).
[[nodiscard]] bool ParseThreadCount(const char* text, int& threadCount);

// The thread count a run uses: a count above what the machine runs at once (available) is
// lowered to it with one warning line on standard output, as the pools sized by it would only
// take memory; any other count is returned as it is.
int UsableThreadCount(int threadCount, int available);

// The stages of one run, between library start and end, in the order RunProgram calls them.
// Experiment modes, create-only runs and every fatal error end the process inside a stage.
class iSearchRun {
 public:
  virtual ~iSearchRun() = default;
  // Reads the settings, installs the modifications, loads the database and opens (or builds) the
  // index of the program mode; returns with the index open.
  virtual void LoadSettingsAndOpenIndex(const cCommandLine& commandLine) = 0;
  // One search job, from the MGF file to the reports and statistics.
  virtual void ProcessQuerySet(int job) = 0;
  // Closes the index and frees what setup made.
  virtual void CloseIndexes() = 0;
};

using SearchRunFactory = std::function<std::unique_ptr<iSearchRun>()>;

// The whole run: ReadCommandLine, QEL::Start (verbose) with the usable thread count, then on the run
// that makeRun creates: setup, job 0, close; the run is destroyed, QEL::Terminate (verbose).
// Returns the exit code of a finished search, 0; after the usage text of --help, 0 at once.
int RunProgram(int argc, char** argv, const SearchRunFactory& makeRun);
