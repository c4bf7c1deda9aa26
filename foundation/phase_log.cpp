/*
 * Measures wall-clock and CPU time per named phase in one process-wide log. A cPhaseTimer enters
 * its phase with zero times when constructed and adds the elapsed times when destroyed, both
 * through Add, which merges by name. A shared counter of running timers gives each its depth.
 */
#include "foundation/phase_log.h"

#include <algorithm>
#include <ctime>

namespace QEL {

namespace {

double ClockSeconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) {
    return 0.0;
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The timers running on the driver's thread.
int gOpenTimers = 0;

}  // namespace

void cPhaseLog::Add(const std::string& name, double realSeconds, double processSeconds,
                    int depth) {
  const auto found = std::find_if(mPhases.begin(), mPhases.end(),
                                  [&name](const cPhaseTime& phase) { return phase.name == name; });
  if (found == mPhases.end()) {
    mPhases.push_back({name, realSeconds, processSeconds, depth});
    return;
  }
  // A repeated name sums its times but keeps its first place and depth: runs of 2 s and 3 s show
  // as one phase of 5 s.
  found->realSeconds += realSeconds;
  found->processSeconds += processSeconds;
}

cPhaseLog& RunPhases() {
  static cPhaseLog log;
  return log;
}

cPhaseTimer::cPhaseTimer(const char* name)
    : mName(name),
      mDepth(gOpenTimers++),
      mStartReal(ClockSeconds(CLOCK_MONOTONIC)),
      mStartProcess(ClockSeconds(CLOCK_PROCESS_CPUTIME_ID)) {
  // Listed when it begins, so that a phase comes before its parts.
  RunPhases().Add(mName, 0.0, 0.0, mDepth);
}

cPhaseTimer::~cPhaseTimer() {
  --gOpenTimers;
  RunPhases().Add(mName, ClockSeconds(CLOCK_MONOTONIC) - mStartReal,
                  ClockSeconds(CLOCK_PROCESS_CPUTIME_ID) - mStartProcess, mDepth);
}

}  // namespace QEL
