/*
 * Checks how pivots are drawn from a sample, first on hand-made points and then on peptides from a
 * small FASTA database. The first group gives ChoosePivots objects on a line and a distance that
 * counts its calls, so draws, printed progress and the falling minimum can be worked out by hand.
 * The second group goes through SamplePivots, which reads the sample from the source, rewinds it
 * and returns the clock-based seed; a full pass afterwards serves as the reference. That group
 * needs the global protein database, loaded before each test and freed after it.
 */
#include "massspec/pivot_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/byte_array.h"
#include "foundation/random.h"
#include "massspec/fasta_source.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"
#include "massspec_test_util.h"

namespace {

using QEL::cUniformRandomGenerator;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::iDistance;

cDescriptorObject Object(std::int32_t id, std::uint64_t position) {
  cDescriptorObject object;
  object.SetId(id);
  WritePeptidePayload(object, position, position);
  return object;
}

// Objects on a line at their begin offsets; the distance is the gap / 10, counted.
class cGapDistance final : public iDistance {
 public:
  static double Point(const cDescriptorObject& object) {
    std::uint64_t begin = 0;
    // The begin offset is the first 8 payload bytes, lowest byte first, so the loop starts at byte
    // 7 and shifts: bytes 3, 0, ..., 0 give 3.
    for (int i = 7; i >= 0; --i) {
      begin = begin << 8 | object.Data()[i];
    }
    return static_cast<double>(begin);
  }
  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    ++mEvaluations;
    return std::fabs(Point(a) - Point(b)) / 10.0;
  }
  bool IsCompatible(const cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(QEL::cByteArray*) override {}
  void SaveParameters(QEL::cByteArray*) const override {}
  std::unique_ptr<iDistance> Clone() const override {
    return std::make_unique<cGapDistance>(*this);
  }
  std::uint64_t mEvaluations = 0;
};

std::string Choose(const std::vector<cDescriptorObject>& sample, std::uint32_t count,
                   float& minimum, std::vector<cDescriptorObject>& pivots, cGapDistance& distance,
                   std::int32_t seed = 5) {
  cUniformRandomGenerator random(seed);
  testing::internal::CaptureStdout();
  ChoosePivots(sample, count, distance, random, minimum, pivots);
  return testing::internal::GetCapturedStdout();
}

// With no minimum every draw is taken: sample floor(r x (size - 1)) of the generator's r, ids
// included, the same sample possibly twice; the minimum stays 0.
TEST(PivotSampling, WithoutAMinimumEveryDrawIsAPivot) {
  std::vector<cDescriptorObject> sample;
  for (std::int32_t i = 0; i < 7; ++i) {
    sample.push_back(Object(i * 3 + 1, static_cast<std::uint64_t>(i)));
  }
  float minimum = 0.0f;
  std::vector<cDescriptorObject> pivots;
  cGapDistance distance;
  // Each entry prints the pivot's number and, after the semicolon, the minimum in force when it
  // was accepted. Twelve pivots out of seven objects need repeats.
  EXPECT_EQ(Choose(sample, 12, minimum, pivots, distance),
            "1(0;0.000000).2(0;0.000000).3(0;0.000000).4(0;0.000000).5(0;0.000000)."
            "6(0;0.000000).7(0;0.000000).8(0;0.000000).9(0;0.000000).10(0;0.000000)."
            "11(0;0.000000).12(0;0.000000).");
  ASSERT_EQ(pivots.size(), 12u);
  // A second generator with the same seed replays the draws, which works only while ChoosePivots
  // takes exactly one number per draw. With 7 objects the factor is 6, so k runs from 0 to 5.
  cUniformRandomGenerator random(5);
  for (const cDescriptorObject& pivot : pivots) {
    const auto k = static_cast<std::size_t>(random.GetNext() * 6);
    EXPECT_EQ(pivot.Id(), sample[k].Id());
    EXPECT_EQ(cGapDistance::Point(pivot), static_cast<double>(k));
  }
  EXPECT_EQ(minimum, 0.0f);
}

// Pivots closer than the minimum are drawn again; every acceptance lowers the minimum by 0.001,
// and so does every 10000th rejection in a row, until a draw passes.
TEST(PivotSampling, CloseDrawsAreRejectedAndTheMinimumIsLowered) {
  // Offsets 0 and 3 (0.3 apart) can be drawn; the last sample never is.
  const std::vector<cDescriptorObject> sample = {Object(10, 0), Object(11, 3), Object(12, 9)};
  // Pivot 1 is accepted at 0.3015 and lowers it to 0.3005. The other offset is 0.3 away, still too
  // close, and a repeat of the same offset has distance 0. After 10000 rejections the minimum is
  // 0.2995, 0.3 passes, and that acceptance leaves 0.2985.
  float minimum = 0.3015f;
  std::vector<cDescriptorObject> pivots;
  cGapDistance distance;
  const std::string printed = Choose(sample, 2, minimum, pivots, distance);
  // Pivot 1 lowers the minimum to 0.3005; draws of the other offset then pass only once 10000
  // rejections in a row have lowered it to 0.2995, or none is needed when it comes before.
  ASSERT_EQ(pivots.size(), 2u);
  EXPECT_NE(pivots[0].Id(), pivots[1].Id());
  EXPECT_EQ(printed.substr(0, 15), "1(0;0.301500).2");
  EXPECT_EQ(printed.substr(printed.size() - 11), ";0.299500).");
  EXPECT_FLOAT_EQ(minimum, 0.2985f);
  // With one pivot chosen, each rejected draw costs a distance evaluation, so the 10000 rejections
  // give the lower bound.
  EXPECT_GE(distance.mEvaluations, 10000u);
}

TEST(PivotSamplingDeathTest, AMinimumThatCannotBeLoweredIsRefused) {
  const std::vector<cDescriptorObject> sample = {Object(0, 0), Object(1, 3)};
  // Neighbouring floats near 1000000 are 0.0625 apart, so subtracting 0.001 rounds back to the
  // same value. The samples are only 0.3 apart, so without the refusal the second pivot would be
  // drawn again without end.
  float minimum = 1.0e6f;
  std::vector<cDescriptorObject> pivots;
  cGapDistance distance;
  cUniformRandomGenerator random(1);
  EXPECT_FATAL(ChoosePivots(sample, 2, distance, random, minimum, pivots),
               "^minPivotsDistances 1000000\\.000000 is too large: .*\n$");
}

class PivotSamplingSource : public testing::Test {
 protected:
  void SetUp() override {
    massspec_test::ClearFixedModifications();
    massspec_test::SetPermissiveLimits(mSettings);
    mSettings.pepMinMass.value = 200.0f;
    mSettings.minPeptideLength.value = 3;
    mSettings.missedCleavageSites.value = 2;
    mSettings.distanceType.value = 1;  // angle
    mSettings.ionTypes.value = 2;
    mSettings.maxPeakMass.value = 3000.0f;
    mSettings.massErrorTolerance.value = 0.5f;
    mSettings.distanceModifier.value = 0.5f;
    mSettings.pivotsSampleSize.value = 20;
    mSettings.minPivotsDistances.value = -1.0f;
    massspec_test::LoadFasta(
        mSource, mSettings,
        ">P1\nMKWVTFISLLLLFSSAYSRGVFRRDTHKSEIAHRFKDLGEEHFKGLVLIAFSQYLQQCPFDEHVK\n"
        ">P2\nLVNELTEFAKTCVADESHAGCEKSLHTLFGDELCKVASLRETYGDMADCCEKQEPERNECFLSHK\n",
        /*recordPeptides=*/true);
  }
  // The proteins live in the global proteinArrays, not in the fixture, so they have to be released
  // here before the next test loads its own.
  void TearDown() override { FreeProteinDatabase(); }

  std::vector<cDescriptorObject> Pass() {
    std::vector<cDescriptorObject> peptides;
    cDescriptorObject object;
    // The end flag is raised by the call that finds nothing more, so it is tested after GetNext
    // and before the object is stored. The one object is reused; push_back keeps a copy.
    for (mSource.GetNext(&object); !mSource.mEndOfSource; mSource.GetNext(&object)) {
      peptides.push_back(object);
    }
    return peptides;
  }

  spectrometrySettings mSettings;
  cFastaSource mSource;
};

// The pivots are peptides of the sample with the ids the following pass gives them; the source
// is rewound, and the proteins record each peptide of that pass once.
TEST_F(PivotSamplingSource, PivotsComeFromTheSampleAndTheSourceIsRewound) {
  std::vector<cDescriptorObject> pivots;
  testing::internal::CaptureStdout();
  const std::int64_t before = std::time(nullptr);
  const std::optional<std::int32_t> seed = mSource.SamplePivots(&mSettings, 4, pivots);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.substr(0, 18), "Sampling pivots...");
  EXPECT_EQ(printed.back(), '\n');
  ASSERT_TRUE(seed.has_value()) << "the clock second that seeded the draw";
  EXPECT_GE(*seed, before);
  EXPECT_LE(*seed, std::time(nullptr));
  EXPECT_EQ(mSettings.minPivotsDistances.value, -1.0f) << "the minimum is lowered in a copy";
  // Peptides recorded while the sample was read have to be gone here, or the pass below would add
  // to them and the final total would be too high.
  for (const auto& protein : proteinArrays[0]) {
    EXPECT_EQ(protein.GetPeptides().Count(), 0u);
  }
  const std::vector<cDescriptorObject> pass = Pass();
  ASSERT_GT(pass.size(), 20u);
  ASSERT_EQ(pivots.size(), 4u);
  for (const cDescriptorObject& pivot : pivots) {
    ASSERT_GE(pivot.Id(), 0);
    ASSERT_LT(pivot.Id(), 19) << "drawn from the first pivotsSampleSize - 1 peptides";
    EXPECT_EQ(pivot.Size(), 16u);
    // Ids count from 0 after the rewind, so a pivot's id is also its index in the pass, and both
    // payloads must agree byte for byte.
    EXPECT_EQ(std::vector<std::uint8_t>(pivot.Data(), pivot.Data() + 16),
              std::vector<std::uint8_t>(pass[pivot.Id()].Data(), pass[pivot.Id()].Data() + 16));
  }
  std::size_t recorded = 0;
  for (const auto& protein : proteinArrays[0]) {
    recorded += protein.GetPeptides().Count();
  }
  EXPECT_EQ(recorded, pass.size());
}

TEST_F(PivotSamplingSource, NoPivotsReadNothing) {
  cDescriptorObject object;
  // One read moves the next id to 1. A rewind would reset it and a further read would raise it, so
  // the unchanged 1 below shows that the source was left alone.
  mSource.GetNext(&object);
  std::vector<cDescriptorObject> pivots;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mSource.SamplePivots(&mSettings, 0, pivots).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(mSource.GetNextId(), 1u) << "not rewound";
  EXPECT_TRUE(pivots.empty());
}

TEST_F(PivotSamplingSource, ASampleLargerThanTheDatabaseEndsTheRun) {
  mSettings.pivotsSampleSize.value = 100000;
  std::vector<cDescriptorObject> pivots;
  EXPECT_FATAL(mSource.SamplePivots(&mSettings, 3, pivots),
               "^Sampling pivots\\.\\.\\.sampleSetSize too high ! \\(pivotsSampleSize = 100000, "
               "but the database gives [0-9]+ peptides\\)\n$");
  // A size of 0 is refused with a message of its own, not the one about the database being too
  // small.
  mSettings.pivotsSampleSize.value = 0;
  EXPECT_FATAL(mSource.SamplePivots(&mSettings, 3, pivots),
               "^Sampling pivots\\.\\.\\.pivotsSampleSize 0: .*\n$");
}

}  // namespace
