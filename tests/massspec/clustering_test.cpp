#include "massspec/clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "massspec/peptide.h"
#include "massspec_test_util.h"

namespace {

using massspec_test::cResidueScope;
using QEL::Index::cDescriptorObject;

// A distance that shows which objects it was given: spectra are as far apart as their first
// peak masses / 100; a spectrum and a peptide {begin, end} are (first peak mass / 1000) +
// begin / 100 apart. Counts its calls and remembers the ids of the first arguments.
class cFirstPeakDistance final : public QEL::Index::iDistance {
 public:
  double Compute(const cDescriptorObject& a, const cDescriptorObject& b) override {
    ++mCalls;
    mFirstIds.push_back(a.Id());
    if (b.Size() == kPeptidePayloadSize) {
      const auto begin = cPeptide::FromPayload(b.Data()).GetBegin();
      return FirstMass(a) / 1000.0 + static_cast<double>(begin) / 100.0;
    }
    return std::fabs(FirstMass(a) - FirstMass(b)) / 100.0;
  }
  bool IsCompatible(const QEL::Index::cDescriptorMetadata*) const override { return true; }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetParametersSize() const override { return 0; }
  void LoadParameters(QEL::cByteArray*) override {}
  void SaveParameters(QEL::cByteArray*) const override {}
  std::unique_ptr<QEL::Index::iDistance> Clone() const override {
    return std::make_unique<cFirstPeakDistance>();
  }

  int mCalls = 0;
  std::vector<std::int32_t> mFirstIds;

 private:
  static double FirstMass(const cDescriptorObject& spectrum) {
    float mass = 0.0f;
    std::memcpy(&mass, spectrum.Data(), sizeof mass);
    return mass;
  }
};

struct cRecord {
  double pepMass;       // charge 1: the precursor [M+H]+
  double firstPeak;     // a second peak at 200 follows
  const char* peptide;  // PEPTIDE= value, or null
};

using Slots = std::vector<std::vector<int>>;

class ClusteringTest : public testing::Test {
 protected:
  ClusteringTest() : mScope("PEPTIDEKR") {
    mSettings.maxPeakMass.value = 5000.0f;
    mSettings.peakSelectionHeuristic.value = 0;
    mSettings.maxQueryPeaks.value = 100;
    mSettings.minPeaks.value = 1;
    mSettings.bestPeptides.value = 5;
    mSettings.precursorUnits.value = 0;
    mSettings.precursorMassTolerance.value = 10.0f;
    mSettings.clustersThreshold.value = 0.1f;
    mSettings.finalRank.value = 1.0f;
  }

  // Loads the records with variants slots per spectrum.
  void Load(const std::vector<cRecord>& records, int variants = 1) {
    std::string text;
    for (const cRecord& r : records) {
      text += "BEGIN IONS\nPEPMASS=" + std::to_string(r.pepMass) + "\nCHARGE=1+\n";
      if (r.peptide != nullptr) {
        text += std::string("PEPTIDE=") + r.peptide + "\n";
      }
      text += std::to_string(r.firstPeak) + " 10\n200 20\nEND IONS\n";
    }
    mQuerySet.SetVariantsPerSpectrum(variants);
    ASSERT_EQ(mQuerySet.LoadMgf(text, mSettings, mCombinations, -1, 0).slots,
              static_cast<int>(records.size()) * variants);
    mClusters = MakeSpectrumClusters(mQuerySet);
  }

  std::vector<std::vector<int>> Members() const {
    std::vector<std::vector<int>> slots;
    for (const cSpectrumCluster& cluster : mClusters) {
      slots.emplace_back();
      for (const cClusterMember member : cluster) {
        slots.back().push_back(member.mSlot);
      }
    }
    return slots;
  }

  void Merge() { MergeClusters(mQuerySet, mSettings, mClusters, mIds, mDistance); }

  cResidueScope mScope;
  spectrometrySettings mSettings;
  QEL::cArray<cModificationTable> mCombinations;
  cQuerySet mQuerySet;
  std::vector<cSpectrumCluster> mClusters;
  std::int32_t mIds = 500000000;
  cFirstPeakDistance mDistance;
};

TEST_F(ClusteringTest, MergeJoinsCloseSpectraOfOnePrecursorAndMarksTheMembers) {
  Load({{500.0, 100.0, nullptr},
        {500.0, 101.0, nullptr},     // 0.01 from spectrum 0: joins it
        {500.0, 150.0, "PEPTIDE"},   // 0.5 away: a single
        {700.0, 100.0, "N"}});       // same peaks, another precursor: a single
  testing::internal::CaptureStdout();
  Merge();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0 \n");
  EXPECT_EQ(Members(), (Slots{{0, 1}, {}, {2}, {3}}));
  EXPECT_EQ(CountClusters(mClusters, 0), 3);
  EXPECT_EQ(CountClusters(mClusters, 1), 1);
  EXPECT_EQ(SumClusterSizes(mClusters), 4u);
  // Every descriptor takes an id: spectrum 0, spectrum 1 as member and again as representative,
  // spectrum 2 (beyond the threshold); then spectrum 2 and spectrum 0 as its member (beyond);
  // then spectrum 3. The precursor test comes first and costs no distance.
  EXPECT_EQ(mIds, 500000007);
  EXPECT_EQ(mDistance.mCalls, 3);

  EXPECT_EQ(MarkClusteredSpectra(mQuerySet, mSettings, mClusters, mCombinations, 0), 3);
  EXPECT_EQ(mQuerySet.Peek(0)->GetState(), 1);
  EXPECT_EQ(mQuerySet.Peek(1)->GetState(), 5);
  EXPECT_EQ(mQuerySet.CountPending(), 3);
  // The "N" placeholder is no known peptide.
  EXPECT_EQ(CountMissedSingles(mQuerySet, mClusters), 1);

  std::ostringstream printed;
  PrintClusters(mQuerySet, mClusters, 1, printed);
  EXPECT_EQ(printed.str(), "2 - 0- 1-\n");
}

TEST_F(ClusteringTest, PrecursorAgreementAndTheStrictThreshold) {
  struct Case {
    int units;
    float tolerance;
    double secondMass;
    float threshold;
    bool merged;
  };
  const Case cases[] = {
      {0, 10.0f, 1000.0090, 0.1f, true},   // 9 ppm of the larger mass
      {0, 10.0f, 1000.0110, 0.1f, false},  // 11 ppm
      {0, 10.0f, 999.9910, 0.1f, true},    // 9 ppm below
      {1, 0.5f, 1000.4900, 0.1f, true},    // daltons
      {1, 0.5f, 1000.5100, 0.1f, false},
      {0, 10.0f, 1000.0, 0.0f, false},     // identical spectra: 0 is not below 0
      {0, 10.0f, 1000.0, 0.01f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.units << " " << c.secondMass << " " << c.threshold);
    mSettings.precursorUnits.value = c.units;
    mSettings.precursorMassTolerance.value = c.tolerance;
    mSettings.clustersThreshold.value = c.threshold;
    mQuerySet.Clear();
    Load({{1000.0, 100.0, nullptr}, {c.secondMass, 100.0, nullptr}});
    testing::internal::CaptureStdout();
    Merge();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Members(), c.merged ? (Slots{{0, 1}, {}}) : (Slots{{0}, {1}}));
  }
}

TEST_F(ClusteringTest, ACentroidIsTheMemberOfSmallestEccentricity) {
  Load({{500.0, 100.0, nullptr}, {500.0, 104.0, nullptr}, {500.0, 105.0, nullptr}});
  testing::internal::CaptureStdout();
  Merge();
  testing::internal::GetCapturedStdout();
  // Cluster 0 takes spectrum 1 (nearest); cluster 2 then takes the whole of cluster 0, every
  // member being within the threshold of spectrum 2.
  ASSERT_EQ(Members(), (Slots{{}, {}, {2, 0, 1}}));
  mDistance.mCalls = 0;
  ComputeClusterCentroids(mQuerySet, mSettings, mClusters, mIds, mDistance);
  // Largest distances: spectrum 2 0.05, spectrum 0 0.05, spectrum 1 0.04.
  EXPECT_EQ(Members(), (Slots{{}, {}, {1, 0, 2}}));
  EXPECT_EQ(mDistance.mCalls, 6);
}

TEST_F(ClusteringTest, RearrangeMovesAMemberToTheNearestEligibleCluster) {
  Load({{500.0, 100.0, nullptr}, {500.0, 130.0, nullptr}, {500.0, 131.0, nullptr}});
  mClusters = {{{0}, {1}}, {{2}}, {}};
  testing::internal::CaptureStdout();
  RearrangeClusters(mQuerySet, mSettings, mClusters, mIds, mDistance);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Members(), (Slots{{0}, {2, 1}, {}}));
}

TEST_F(ClusteringTest, MembersReceiveTheRepresentativesHitsRescoredAndItsState) {
  cModification oxidation;
  oxidation.mMass = 16.0f;
  oxidation.mResidues = "M";
  oxidation.mIsVariable = true;
  mCombinations.Resize(1);
  mCombinations.SetCount(1);
  mCombinations[0].Add(&oxidation, 1);
  mCombinations[0].FillShifts();
  mSettings.queryPhasePTMsEnabled.value = 1;
  mSettings.finalRank.value = 0.12f;
  Load({{500.0, 100.0, nullptr}, {500.0, 101.0, nullptr}}, /*variants=*/2);
  testing::internal::CaptureStdout();
  Merge();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(Members(), (Slots{{0, 2}, {}}));

  EXPECT_EQ(MarkClusteredSpectra(mQuerySet, mSettings, mClusters, mCombinations, 0), 1);
  EXPECT_EQ(mQuerySet.Peek(2)->GetState(), 5);
  ASSERT_NE(mQuerySet.Peek(3), nullptr);  // the member's variant slot, filled and set aside
  EXPECT_EQ(mQuerySet.Peek(3)->GetState(), 6);
  EXPECT_EQ(mQuerySet.Peek(1), nullptr);  // the representative's variant slot stays empty

  // The query phase gives the representative and its variant their hits.
  cQuerySpectrum* representative = mQuerySet.Get(0);
  representative->SetState(3);
  representative->Hits() = {cPeptideHit(cPeptide(0, 3), 0.2), cPeptideHit(cPeptide(3, 6), 0.3)};
  cQuerySpectrum* representativeVariant = mQuerySet.Get(1);
  representativeVariant->SetState(4);
  representativeVariant->Hits() = {cPeptideHit(cPeptide(1, 4), 0.5)};

  CopyClusterResults(mQuerySet, mSettings, mClusters, mCombinations, mDistance);
  // Against spectrum 2 (first peak 101): 0.101 + begin / 100; only begin 0 and 1 stay within
  // finalRank 0.12.
  const cQuerySpectrum* member = mQuerySet.Peek(2);
  EXPECT_EQ(member->GetState(), 3);
  ASSERT_EQ(member->Hits().size(), 1u);
  EXPECT_EQ(member->Hits()[0].GetPeptide().GetBegin(), 0u);
  EXPECT_NEAR(member->Hits()[0].GetScore(), 0.101, 1e-9);
  const cQuerySpectrum* memberVariant = mQuerySet.Peek(3);
  EXPECT_EQ(memberVariant->GetState(), 4);
  ASSERT_EQ(memberVariant->Hits().size(), 1u);
  EXPECT_NEAR(memberVariant->Hits()[0].GetScore(), 0.111, 1e-6);
  // The representative keeps its own.
  EXPECT_EQ(representative->Hits().size(), 2u);
}

TEST_F(ClusteringTest, WithoutCyclesEverySpectrumIsQueried) {
  Load({{500.0, 100.0, nullptr}, {500.0, 100.0, nullptr}});
  EXPECT_EQ(MarkClusteredSpectra(mQuerySet, mSettings, mClusters, mCombinations, 0), 2);
  EXPECT_EQ(mQuerySet.CountPending(), 2);
}

}  // namespace
