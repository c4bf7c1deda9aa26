#pragma once

// Where the time of a run goes: each phase of a run (the settings, the database, opening the
// index, reading and parsing the spectra, the query phase, and so on up to close) adds its
// wall-clock and process time to one process-wide log as it ends. The program prints nothing of
// it, so that its outputs keep their bytes; the benchmark tool bench/peers/kestrum_phases prints
// the log after a run.
//
// Threads: phases begin and end on the driver's thread; the log is not synchronised.

#include <string>
#include <vector>

namespace QEL {

struct cPhaseTime {
  std::string name;
  double realSeconds = 0.0;
  double processSeconds = 0.0;  // user plus system time of every thread of the process
  int depth = 0;                // 0 for a phase of the run, 1 for a part of one, ...
};

class cPhaseLog {
 public:
  // Adds the times to the phase of that name, or appends the phase when it is new.
  void Add(const std::string& name, double realSeconds, double processSeconds, int depth);
  const std::vector<cPhaseTime>& Phases() const { return mPhases; }
  void Clear() { mPhases.clear(); }

 private:
  std::vector<cPhaseTime> mPhases;  // in the order the phases first began
};

// The log of this process.
cPhaseLog& RunPhases();

// Times one phase from construction to destruction into RunPhases(): two clock readings at
// either end, cheap enough to wrap any phase. A timer made while another one runs times a part
// of that phase (one level deeper).
class cPhaseTimer {
 public:
  explicit cPhaseTimer(const char* name);
  ~cPhaseTimer();
  cPhaseTimer(const cPhaseTimer&) = delete;
  cPhaseTimer& operator=(const cPhaseTimer&) = delete;

 private:
  const char* mName;
  int mDepth;
  double mStartReal;
  double mStartProcess;
};

}  // namespace QEL
