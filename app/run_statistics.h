#pragma once

// Clocks of a search job and the statistics block that ends its report.

#include <cstdint>
#include <ctime>
#include <ostream>

// Wall-clock milliseconds as a 32-bit value (it wraps about every 49.7 days; differences of two
// readings stay right across a wrap); 0 when the clock cannot be read.
std::uint32_t GetTimeMs();

// User plus system clock ticks of the process so far, at 100 ticks per second.
std::clock_t ProcessTicks();
inline constexpr double kProcessTicksPerSecond = 100.0;  // Linux's fixed USER_HZ

// Measures one phase from its construction: real milliseconds and process seconds.
class cStopwatch {
 public:
  cStopwatch() : mStartMs(GetTimeMs()), mStartTicks(ProcessTicks()) {}

  std::uint32_t ElapsedMs() const { return GetTimeMs() - mStartMs; }
  double ElapsedProcessSeconds() const {
    return static_cast<double>(ProcessTicks() - mStartTicks) / kProcessTicksPerSecond;
  }

 private:
  std::uint32_t mStartMs;
  std::clock_t mStartTicks;
};

// The counts and times of one search job, filled by the driver as the phases end.
struct cRunStatistics {
  double queryProcessSeconds = 0.0;       // sum over the query passes
  std::uint64_t queryRealMs = 0;          // sum over the query passes
  std::uint64_t clusteringMs = 0;         // 0 without clustering
  std::uint64_t refinementMs = 0;         // sum over the refinement passes
  std::uint64_t queriesPerformed = 0;     // Q: the sizes of all query passes
  std::uint64_t distanceComputations = 0; // over all query and refinement passes
  std::uint64_t slots = 0;                // query-set slots: spectra x variants per spectrum
  std::uint64_t spectra = 0;
  std::int64_t proteinsCount = 0;         // the job settings' proteinsCount
  std::int64_t peptidesCount = 0;         // P: the job settings' peptidesCount
  bool validationMode = false;            // prints "peptides identified: " when set
  std::uint64_t identified = 0;           // spectra whose known peptide is among their hits
};

// The statistics block: one extra line end, then one line per value, through the sink (the
// sink's number format: fixed, 3 decimals). A value whose divisor is 0 prints 0.
void PrintStatistics(std::ostream& sink, const cRunStatistics& statistics);
