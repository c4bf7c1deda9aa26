// The search program with its phase times: runs exactly as `kestrum SETTINGS THREADS` does
// (same driver, same outputs), then prints to standard error where the time went, phase by
// phase, as real and process seconds. Used by bench/peers/run-bench-peers.

#include <cstdio>
#include <ctime>

#include "app/driver.h"
#include "app/program.h"
#include "foundation/fatal.h"
#include "foundation/phase_log.h"

namespace {

double Now(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const double startReal = Now(CLOCK_MONOTONIC);
  const double startProcess = Now(CLOCK_PROCESS_CPUTIME_ID);
  // As the program's main.
  QEL::TrackConsoleLines();
  QEL::EndOnInterrupt();
  const int code = RunProgram(argc, argv, MakeSearchRun);
  const double real = Now(CLOCK_MONOTONIC) - startReal;
  const double process = Now(CLOCK_PROCESS_CPUTIME_ID) - startProcess;

  std::fprintf(stderr, "%-26s %9s %10s\n", "phase", "real s", "process s");
  double timedReal = 0.0;
  double timedProcess = 0.0;
  for (const QEL::cPhaseTime& phase : QEL::RunPhases().Phases()) {
    std::fprintf(stderr, "%*s%-*s %9.3f %10.3f\n", 2 * phase.depth, "", 26 - 2 * phase.depth,
                 phase.name.c_str(), phase.realSeconds, phase.processSeconds);
    if (phase.depth == 0) {
      timedReal += phase.realSeconds;
      timedProcess += phase.processSeconds;
    }
  }
  std::fprintf(stderr, "%-26s %9.3f %10.3f\n", "other (in main)", real - timedReal,
               process - timedProcess);
  std::fprintf(stderr, "%-26s %9.3f %10.3f\n", "main", real, process);
  return code;
}
