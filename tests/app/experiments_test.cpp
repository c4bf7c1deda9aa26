/*
 * Runs the precursor-mass, distance-histogram, triangle and TriGen experiments in child processes
 * and compares the text they print with text worked out here. SetUp fills the settings and loads
 * the demo proteins, a test adjusts mSettings, and Run executes one experiment and returns its
 * output. FirstPeptides and Distance rebuild the sample and the metric in the test itself, so
 * expected counts can come from a separate calculation. The experiments get no settings argument:
 * LP and the source's Load receive the address of mSettings, so a change has to be made before the
 * Run it is meant for.
 */
#include "app/experiments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "distances/sp_modifier.h"
#include "foundation/fatal.h"
#include "massspec/distance_factory.h"
#include "massspec/fasta_source.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"
#include "test_paths.h"

namespace {

using QEL::Format;
using QEL::Index::cDescriptorObject;

// The experiments end the process: each runs in a death-test child, its standard output sent to
// a file that the test reads afterwards. The file lies in the working directory (the build's
// test folder) under the test's name, so the re-executed child writes where the parent reads.
// The child runs the test body up to its death test: no ASSERT may stop it on the way.
class Experiments : public testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test program afresh for the child, so SetUp and the settings
    // changes in the test body are carried out again there and have to give the same state as in
    // the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mOutput = std::string("experiment-") +
              testing::UnitTest::GetInstance()->current_test_info()->name() + ".out";
    mSettings.fastaSrc.value = std::string(test_paths::kDemoDir) + "/standards.fasta";
    mSettings.enzyme.value = 0;  // trypsin
    mSettings.missedCleavageSites.value = 0;
    mSettings.pepMinMass.value = 400.0f;
    mSettings.pepMaxMass.value = 3000.0f;
    mSettings.minPeptideLength.value = 4;
    mSettings.maxPeptideLength.value = 30;
    mSettings.ionTypes.value = 2;
    mSettings.massErrorTolerance.value = 0.5f;
    mSettings.minPeakMass.value = 0.0f;
    mSettings.maxPeakMass.value = 5000.0f;
    mSettings.distanceType.value = 1;  // angle
    mSettings.indexOfRoot.value = 1;
    mSettings.invertedIndexOfRoot.value = 1.0f;
    LP = &mSettings;
    // Loading may print; capturing it keeps that text out of the test log. The capture must be
    // ended by GetCapturedStdout before another one starts.
    testing::internal::CaptureStdout();
    mSource.Load(&mSettings, 0);
    testing::internal::GetCapturedStdout();
    mSource.SetProteins(proteinArrays[0].data(), false);
  }
  void TearDown() override {
    std::remove(mOutput.c_str());
    FreeProteinDatabase();
    // LP points at a member of the fixture, so it must not outlive the test.
    LP = nullptr;
  }

  // Runs the experiment to its end; its exit code must be code. Returns what it printed.
  std::string Run(const std::function<void()>& experiment, int code = 0) {
    // The statement runs in the child alone. An experiment that returned instead of exiting would
    // fail the check, and so would the abort, which ends the child by a signal and not by an exit
    // code. The empty pattern accepts whatever goes to standard error.
    EXPECT_EXIT(
        {
          if (std::freopen(mOutput.c_str(), "w", stdout) == nullptr) {
            std::abort();
          }
          experiment();
        },
        testing::ExitedWithCode(code), "");
    // Reached in the parent once the child has ended. A child started for a later Run of the same
    // test skips the earlier death tests and gets here too, reading the file the parent's previous
    // Run left; mode "w" then clears it for its own output.
    return app_test::ReadFile(mOutput);
  }

  // The first n peptides of the database.
  std::vector<cDescriptorObject> FirstPeptides(std::size_t n) {
    // Rewinding first makes repeated calls return the same peptides. The end of the source shows
    // only after a GetNext, so that last object is dropped. With n above the size of the database
    // the result holds the whole database, which several tests use to count it.
    std::vector<cDescriptorObject> peptides;
    mSource.Rewind(&mSettings);
    cDescriptorObject object;
    while (peptides.size() < n) {
      object.Resize(kPeptidePayloadSize);
      mSource.GetNext(&object);
      if (mSource.mEndOfSource) {
        break;
      }
      peptides.push_back(object);
    }
    return peptides;
  }

  // The experiments' distance, made here on its own: the angle through a fractional power.
  std::unique_ptr<cMassSpecDistance> Distance(double weight) {
    std::unique_ptr<QEL::Index::iDistance> made =
        QEL::Index::cDistanceFactory::ConstructDistance(GetMassSpecDistanceId(1));
    std::unique_ptr<cMassSpecDistance> distance(dynamic_cast<cMassSpecDistance*>(made.release()));
    const QEL::Index::TriGen::cFractionalPowerModifier modifier(weight);
    distance->Init(mSettings, residueBuffer, &modifier, 0.0f);
    return distance;
  }

  // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string mOutput;
  spectrometrySettings mSettings;
  cFastaSource mSource;
};

TEST_F(Experiments, PrecursorMassHistogram) {
  // Ten points over the maximum mass of 3000 give the bucket width 3000 / 10 = 300. Eleven lines
  // are printed, as a mass of exactly 3000 falls into bucket 10.
  mSettings.precursorMaxPoints.value = 10;
  const std::vector<cDescriptorObject> peptides = FirstPeptides(1000000);
  ASSERT_GT(peptides.size(), 1000u);
  // Buckets of 300 Da, the bucket of a mass truncated.
  std::vector<unsigned long long> counters(11);
  for (const cDescriptorObject& peptide : peptides) {
    // A peptide of mass 928.46 gives 3.09, so it is counted in bucket 3, which is printed under
    // its lower edge, 900.
    ++counters[static_cast<unsigned>(cPeptide::FromPayload(peptide.Data()).GetMass() / 300.0)];
  }
  std::string expected = "PRECURSOR MASS\n";
  for (int i = 0; i <= 10; ++i) {
    expected += Format("%d %llu\n", 300 * i, counters[i]);
  }
  expected += Format("Peptides generated: %zu\n", peptides.size());
  EXPECT_EQ(Run([&] { RunPrecursorMassExperiment(mSource); }), expected);

  mSettings.precursorMaxPoints.value = 0;
  EXPECT_EQ(Run([&] { RunPrecursorMassExperiment(mSource); }, 1),
            "PRECURSOR MASS\nInvalid setting precursorMaxPoints = 0: the precursor-mass histogram "
            "needs at least one bucket.\n");
  // The number of points is made valid again, so that the zero mass is the one setting left to
  // refuse.
  mSettings.precursorMaxPoints.value = 10;
  mSettings.pepMaxMass.value = 0.0f;
  EXPECT_EQ(Run([&] { RunPrecursorMassExperiment(mSource); }, 1),
            "PRECURSOR MASS\nInvalid setting pepMaxMass = 0: the precursor-mass histogram needs a "
            "positive maximum peptide mass.\n");
}

TEST_F(Experiments, DistanceHistogramOfEveryPairOfTheSample) {
  // Forty wanted among the first forty: the sample is all of them, whatever the clock.
  mSettings.histogramLoadObjects.value = 10;
  // The 10 objects to load are fewer than the 40 wanted, so the experiment raises them to 40 and
  // says so in the first line after its heading.
  mSettings.histogramRandomSet.value = 40;
  mSettings.distanceModifier.value = 0.5f;
  const std::vector<cDescriptorObject> sample = FirstPeptides(40);
  const std::unique_ptr<cMassSpecDistance> distance = Distance(0.5);
  // A distance is scaled by 100 and truncated: 0.757 goes to bucket 75. The extra bucket, 100,
  // takes a distance of exactly 1. The loops below visit each unordered pair once, 40 * 39 / 2 =
  // 780 in total.
  unsigned long long buckets[101] = {};
  unsigned long long lengths = 0;
  for (std::size_t j = 0; j < 40; ++j) {
    for (std::size_t i = j + 1; i < 40; ++i) {
      ++buckets[static_cast<unsigned>(distance->Compute(sample[j], sample[i]) * 100)];
    }
    const cPeptide peptide = cPeptide::FromPayload(sample[j].Data());
    // The end is the index of the last residue, so the difference is the number of bonds that can
    // break. Eight residues give 7 bonds and 14 ions.
    lengths += 2 * (peptide.GetEnd() - peptide.GetBegin());  // b and y ions
  }
  std::string expected =
      "HISTOGRAM\nThe histogramLoadObjects has been resized to histogramRandomSet.\n\n0 \n"
      "Histogram: \n";
  for (int k = 0; k <= 100; ++k) {
    expected += Format("%.2f %llu\n", k / 100.0, buckets[k]);
  }
  std::ostringstream average;
  average << "Average dimension: " << static_cast<float>(lengths) / 40.0f << "\n";
  expected += average.str();
  EXPECT_EQ(Run([&] { RunHistogramExperiment(mSource); }), expected);

  mSettings.normalizeHistogram.value = 1;
  const std::string normalised = Run([&] { RunHistogramExperiment(mSource); });
  // The marker "Histogram: \n" is 12 characters long, so the stream starts at the first bucket
  // line.
  std::istringstream lines(normalised.substr(normalised.find("Histogram: \n") + 12));
  double bucket = 0.0;
  double percent = 0.0;
  double total = 0.0;
  for (int k = 0; k <= 100 && lines >> bucket >> percent; ++k) {
    EXPECT_NEAR(bucket, k / 100.0, 1e-9);
    total += percent;
  }
  // The percentages are rounded when printed, and up to 101 such errors add up in the total.
  EXPECT_NEAR(total, 100.0, 0.05);
}

TEST_F(Experiments, SamplingBeyondTheDatabaseIsRefused) {
  mSettings.histogramLoadObjects.value = 100000000;
  mSettings.histogramRandomSet.value = 50;
  const std::size_t peptides = FirstPeptides(100000000).size();
  const std::string printed = Run([&] { RunHistogramExperiment(mSource); }, 1);
  EXPECT_EQ(printed, Format("HISTOGRAM\nToo many objects! (histogramLoadObjects = 100000000, but "
                            "the database gives %zu peptides)\n",
                            peptides));
  // histogramRandomSet is still 50, so the 10 is raised again. The expected text shows that this
  // message comes before the refusal of distance type 9.
  mSettings.histogramLoadObjects.value = 10;
  mSettings.distanceType.value = 9;
  EXPECT_EQ(Run([&] { RunHistogramExperiment(mSource); }, 1),
            "HISTOGRAM\nThe histogramLoadObjects has been resized to histogramRandomSet.\n\n"
            "No distance selected.\n");
}

// The running totals of the triangle test's lines for a sample of n, every triple passing or
// every one failing.
std::string TriangleLines(std::size_t n, bool pass) {
  std::string lines;
  unsigned long long tuples = 0;
  for (std::size_t u = 0; u < n; ++u) {
    // Counts the triples whose first member is u: the pairs among the n - u - 1 objects after it.
    // For n = 12 that is 55, then 45, then 36, up to a total of 220; the last two values of u add
    // none.
    tuples += u + 2 < n ? (n - u - 1) * (n - u - 2) / 2 : 0;
    lines += Format("outer loop: %zu, yes: %llu, no: %llu, T-error: %f\n", u, pass ? tuples : 0,
                    pass ? 0 : tuples, pass || tuples == 0 ? 0.0 : 1.0);
  }
  return lines;
}

TEST_F(Experiments, TriangleTestCountsEveryTriple) {
  mSettings.triangleLoadObjects.value = 12;
  mSettings.triangleRandomSet.value = 12;
  mSettings.triangleKappa.value = 10.0f;  // every triple passes
  EXPECT_EQ(Run([&] { RunTriangleTest(mSource); }),
            "TRIANGLE TEST\n\n" + TriangleLines(12, true) +
                "Randomly selected objects: 12\nT-error: 0.000000\n");

  // Without slack: the count of violations an independent check of the sample finds.
  mSettings.triangleKappa.value = 0.0f;
  const std::vector<cDescriptorObject> sample = FirstPeptides(12);
  const std::unique_ptr<cMassSpecDistance> distance = Distance(0.0);
  unsigned long long no = 0;
  for (std::size_t u = 0; u < 12; ++u) {
    for (std::size_t v = u + 1; v < 12; ++v) {
      for (std::size_t w = v + 1; w < 12; ++w) {
        const double a = distance->Compute(sample[u], sample[v]);
        const double b = distance->Compute(sample[u], sample[w]);
        const double c = distance->Compute(sample[v], sample[w]);
        // A triple counts as one violation as soon as one side is longer than the other two
        // together, whichever side it is.
        no += !(a <= b + c && b <= a + c && c <= a + b);
      }
    }
  }
  const std::string printed = Run([&] { RunTriangleTest(mSource); });
  // Twelve objects form 12 * 11 * 10 / 6 = 220 triples, and the line of the last outer loop
  // carries the final totals.
  EXPECT_NE(printed.find(Format("outer loop: 11, yes: %llu, no: %llu, T-error: %f\n", 220 - no, no,
                                no / 220.0)),
            std::string::npos);
  EXPECT_NE(printed.find(Format("Randomly selected objects: 12\nT-error: %f\n", no / 220.0)),
            std::string::npos);
}

TEST_F(Experiments, TriangleTestStoresTheBadTriangles) {
  mSettings.triangleLoadObjects.value = 8;
  mSettings.triangleRandomSet.value = 8;
  mSettings.triangleKappa.value = -10.0f;  // every triple fails
  mSettings.storeBadTriangles.value = 1;
  // This second file is named after the test as well, but TearDown removes mOutput alone, so the
  // test deletes it after reading.
  mSettings.wrongTrianglesFile.value = mOutput + ".bad";
  EXPECT_EQ(Run([&] { RunTriangleTest(mSource); }),
            "TRIANGLE TEST\n\n" + TriangleLines(8, false) +
                "Randomly selected objects: 8\nT-error: 1.000000\n");
  const std::string bad = app_test::ReadFile(mSettings.wrongTrianglesFile.value);
  std::remove(mSettings.wrongTrianglesFile.value.c_str());
  EXPECT_EQ(bad.rfind("d(u,v)\td(u,w)\td(v,w)\td(u,v)+d(u,w)\td(u,v)+d(v,w)\td(u,w)+d(v,w)\n", 0),
            0u);
  // One heading line and a line for each of the 8 * 7 * 6 / 6 = 56 failing triples.
  EXPECT_EQ(Count(bad, "\n"), 1u + 56u);
  // Six numbers per line, the sums of the first three.
  std::istringstream lines(bad.substr(bad.find('\n') + 1));
  double v[6];
  // An ASSERT may stand here because the test's Run is already behind it.
  ASSERT_TRUE(lines >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5]);
  EXPECT_DOUBLE_EQ(v[3], v[0] + v[1]);
  EXPECT_DOUBLE_EQ(v[4], v[0] + v[2]);
  EXPECT_DOUBLE_EQ(v[5], v[1] + v[2]);
}

TEST_F(Experiments, TriangleTestRefusesAnUnwritableFile) {
  mSettings.triangleLoadObjects.value = 8;
  mSettings.triangleRandomSet.value = 8;
  mSettings.storeBadTriangles.value = 1;
  // Opening a file for writing does not create missing directories. The refusal comes before the
  // first line of the outer loop.
  mSettings.wrongTrianglesFile.value = "no/such/dir/bad.txt";
  EXPECT_EQ(Run([&] { RunTriangleTest(mSource); }, 1),
            "TRIANGLE TEST\n\nCould not create the wrong-triangles file 'no/such/dir/bad.txt'.\n");
}

TEST_F(Experiments, TriangleTestOfTooSmallSamplesAndThePtolemaicTest) {
  mSettings.triangleLoadObjects.value = 2;
  mSettings.triangleRandomSet.value = 2;
  EXPECT_EQ(Run([&] { RunTriangleTest(mSource); }),
            "TRIANGLE TEST\n\n" + TriangleLines(2, true) +
                "Randomly selected objects: 2\nT-error: 0.000000\n");

  mSettings.triangleLoadObjects.value = 9;
  mSettings.triangleRandomSet.value = 9;
  mSettings.triangleKappa.value = 10.0f;
  mSettings.ptolemaic.value = 1;
  const std::string printed = Run([&] { RunTriangleTest(mSource); });
  // All C(9, 4) quadruples, counted by the line of their first member.
  EXPECT_NE(printed.find("outer loop: 0, yes: 56, no: 0, Q-error: 0.000000\n"), std::string::npos);
  // The totals run on from line to line: 56 quadruples start with the first object, and by the
  // last line all 126 are counted.
  EXPECT_NE(printed.find("outer loop: 8, yes: 126, no: 0, Q-error: 0.000000\n"), std::string::npos);
  EXPECT_NE(printed.find("Randomly selected objects: 9\nQ-error: 0.000000\n"), std::string::npos);
}

TEST_F(Experiments, TriGenTriesElevenTolerances) {
  const std::string printed = Run([&] { RunTriGenExperiment(mSource, 40, 200, 0.1f); });
  EXPECT_EQ(printed.rfind("TRIGEN\n", 0), 0u);
  EXPECT_EQ(Count(printed, "\nTriGen started, 1 bases are going to be tried, 200 sampled triplets"),
            11u);
  EXPECT_NE(printed.find("Tolerance: 0.100000, efficiency: IDim\nGen Mode: TriGen"),
            std::string::npos);
  // A tolerance ends either with a modifier or with the message that none was found, so the two
  // counts together must give eleven.
  EXPECT_EQ(Count(printed, "\n\nResult: fractional Power Modifier, w = ") +
                Count(printed, "\nDesired modification not found (err:)"),
            11u);

  EXPECT_EQ(Run([&] { RunTriGenExperiment(mSource, 100000000, 10, 0.0f); }, 1),
            Format("TRIGEN\nTriGen: Not enough objects. (trigenSampleSize = 100000000, but the "
                   "database gives %zu peptides)\n",
                   FirstPeptides(100000000).size()));
}

}  // namespace
