/*
 * Reads the wall and process clocks that time a search job, and turns its collected counts and
 * times into the closing lines of the report. A single clock reading says little; callers subtract
 * two of them to get a duration. The printing keeps no state: it derives seconds, averages and
 * ratios from the record it is given.
 */
#include "app/run_statistics.h"

#include <sys/time.h>
#include <sys/times.h>

std::uint32_t GetTimeMs() {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) {
    return 0;
  }
  // Widening before the multiplication keeps the full product; the outer cast then drops the high
  // bits, so 5000000 s and 250999 us give 5000000250, returned as 705032954.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_usec) / 1000u);
}

std::clock_t ProcessTicks() {
  tms usage{};
  times(&usage);
  // Covers all threads of the process, so it can advance faster than real time; waited-for
  // children are not counted.
  return usage.tms_utime + usage.tms_stime;
}

namespace {

// Both arguments must have one type for T to be deduced, hence the casts at the calls.
template <typename T>
T Ratio(T numerator, T denominator) {
  return denominator == T(0) ? T(0) : numerator / denominator;
}

}  // namespace

// Real times are single-precision seconds and process times double, as the block has always
// printed them.
void PrintStatistics(std::ostream& sink, const cRunStatistics& s) {
  const auto queries = static_cast<double>(s.queriesPerformed);
  const float queriesF = static_cast<float>(s.queriesPerformed);
  const float queryRealSeconds = static_cast<float>(s.queryRealMs) / 1000.0f;
  const float clusteringSeconds = static_cast<float>(s.clusteringMs) / 1000.0f;
  const float refinementSeconds = static_cast<float>(s.refinementMs) / 1000.0f;
  const float totalRealSeconds = refinementSeconds + (queryRealSeconds + clusteringSeconds);
  const float averageDC = Ratio(static_cast<float>(s.distanceComputations), queriesF);

  sink << std::endl;
  sink << "average query time (process): " << Ratio(s.queryProcessSeconds, queries) << std::endl;
  sink << "average query time (real): " << Ratio(queryRealSeconds, queriesF) << std::endl;
  sink << "total query process time: " << s.queryProcessSeconds << std::endl;
  sink << "total query real time: " << queryRealSeconds << std::endl;
  // 40 process seconds within 10 real seconds print 4, roughly the number of cores kept busy.
  sink << "query speed-up: "
       << Ratio(s.queryProcessSeconds, static_cast<double>(queryRealSeconds)) << std::endl;
  sink << "clustering time: " << clusteringSeconds << std::endl;
  sink << "reranking time: " << refinementSeconds << std::endl;
  sink << "total real time: " << totalRealSeconds << std::endl;
  sink << "total real time per spectrum: "
       << Ratio(totalRealSeconds, static_cast<float>(s.slots)) << std::endl;
  sink << "total DC: " << s.distanceComputations << std::endl;
  sink << "average DC: " << averageDC << std::endl;
  // A percentage: an average of 20000 distances per query over 80000 peptides prints 25.
  sink << "DC ratio: " << Ratio(averageDC, static_cast<float>(s.peptidesCount)) * 100.0f
       << std::endl;
  sink << "proteins count: " << s.proteinsCount << std::endl;
  sink << "peptides count: " << s.peptidesCount << std::endl;
  sink << "number of spectra: " << s.spectra << std::endl;
  sink << "queries performed: " << s.queriesPerformed << std::endl;
  // Outside validation mode the line is left out, not printed as 0.
  if (s.validationMode) {
    sink << "peptides identified: " << s.identified << std::endl;
  }
}
