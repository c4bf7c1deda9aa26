/*
 * Checks the exact text PrintStatistics writes for a filled and for a default cRunStatistics,
 * captured in a string through the file side of a cTeeStream.
 */
#include "app/run_statistics.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/report_sink.h"

namespace {

// The console side is off, so the returned text is just what the file side got, with
// floating-point values in the sink's fixed three decimals.
std::string Print(const cRunStatistics& statistics) {
  std::ostringstream file;
  cTeeStream sink(false, &file);
  PrintStatistics(sink, statistics);
  return file.str();
}

TEST(RunStatistics, PrintsTheBlockInItsOrderAndUnits) {
  cRunStatistics s;
  // Process time is in seconds but the fields ending in Ms are milliseconds: the speed-up is 2.5 s
  // / 2000 ms = 1.250.
  s.queryProcessSeconds = 2.5;
  s.queryRealMs = 2000;
  // Total real time adds clustering and refinement to the query time: 2000 + 500 + 1500 ms = 4.000
  // s.
  s.clusteringMs = 500;
  s.refinementMs = 1500;
  s.queriesPerformed = 4;
  s.distanceComputations = 1000;
  // Differs from spectra on purpose of the arithmetic: 4.000 s / 8 slots gives the 0.500 per
  // spectrum, where 4 would give 1.000.
  s.slots = 8;
  s.spectra = 4;
  s.proteinsCount = 119;
  // The DC ratio is a percentage: 250 computations per query out of 5000 peptides is 5.000.
  s.peptidesCount = 5000;
  s.validationMode = true;
  s.identified = 3;
  EXPECT_EQ(Print(s),
            "\n"
            "average query time (process): 0.625\n"
            "average query time (real): 0.500\n"
            "total query process time: 2.500\n"
            "total query real time: 2.000\n"
            "query speed-up: 1.250\n"
            "clustering time: 0.500\n"
            "reranking time: 1.500\n"
            "total real time: 4.000\n"
            "total real time per spectrum: 0.500\n"
            "total DC: 1000\n"
            "average DC: 250.000\n"
            "DC ratio: 5.000\n"
            "proteins count: 119\n"
            "peptides count: 5000\n"
            "number of spectra: 4\n"
            "queries performed: 4\n"
            "peptides identified: 3\n");
}

// A job that ran no query (an empty MGF file) divides by zero everywhere: all of it prints 0.
TEST(RunStatistics, ZeroDivisorsPrintZeroAndValidationOffHidesTheIdentifiedLine) {
  const std::string text = Print(cRunStatistics{});
  EXPECT_EQ(text,
            "\n"
            "average query time (process): 0.000\n"
            "average query time (real): 0.000\n"
            "total query process time: 0.000\n"
            "total query real time: 0.000\n"
            "query speed-up: 0.000\n"
            "clustering time: 0.000\n"
            "reranking time: 0.000\n"
            "total real time: 0.000\n"
            "total real time per spectrum: 0.000\n"
            "total DC: 0\n"
            "average DC: 0.000\n"
            "DC ratio: 0.000\n"
            "proteins count: 0\n"
            "peptides count: 0\n"
            "number of spectra: 0\n"
            "queries performed: 0\n");
}

}  // namespace
