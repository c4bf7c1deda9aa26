#include "massspec/peptide.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "massspec/protein.h"
#include "massspec_test_util.h"

namespace {

using massspec_test::cResidueScope;

// [M+H]+ values computed independently: each residue term a float sum widened to double, the
// terms accumulated in double, then water and hydrogen. The last column is the difference of a
// plain double sum, far above the double rounding of the expected values.
TEST(PeptideMass, MatchesFloatTermsAccumulatedInDouble) {
  struct Row {
    const char* sequence;
    float carbamidomethyl;
    double mass;
  };
  const Row rows[] = {
      {"PEPTIDE", 0.0f, 800.3678388761},
      {"LVNELTEFAK", 0.0f, 1163.6312742399},
      {"YICDNQDTISSK", 0.0f, 1386.6211576627},
      {"YICDNQDTISSK", 57.021464f, 1443.6426191496},
      {"CCK", 57.021464f, 467.1746702360},
      {"SAMPLER", 0.0f, 803.4085951017},
      {"DTHKSEIAHRFK", 0.0f, 1468.7661466764},
      // 'J' and 'X' add nothing, not even a fixed delta.
      {"GJXK", 0.0f, 204.1348295377},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sequence);
    cResidueScope scope(row.sequence);
    fixedModificationMass['C' - 'A'] = row.carbamidomethyl;
    fixedModificationMass['J' - 'A'] = 5.0f;
    fixedModificationMass['X' - 'A'] = 5.0f;
    const cPeptide peptide(0, std::strlen(row.sequence) - 1);
    EXPECT_NEAR(peptide.GetMass(), row.mass, 2e-10);
    EXPECT_EQ(peptide.GetLength(), std::strlen(row.sequence));
  }
}

// Regression: selenocysteine and pyrrolysine carried their free amino-acid masses, one water
// (18.0106 Da) too heavy, so their peptides were searched at the wrong precursor and fragments.
// Each residue against its elemental composition less nothing: C3H5NOSe and C12H19N3O2.
TEST(PeptideMass, SelenocysteineAndPyrrolysineWeighAsResidues) {
  constexpr double kC = 12.0;
  constexpr double kH = 1.00782503207;
  constexpr double kN = 14.0030740048;
  constexpr double kO = 15.99491461956;
  constexpr double kSe = 79.9165213;
  const double selenocysteine = 3 * kC + 5 * kH + kN + kO + kSe;
  const double pyrrolysine = 12 * kC + 19 * kH + 3 * kN + 2 * kO;
  const double glycine = 2 * kC + 3 * kH + kN + kO;
  cResidueScope scope("UO" "SAUGLEPVTDLAWK" "SAGGLEPVTDLAWK");
  EXPECT_NEAR(cPeptide(0, 0).GetMass() - kWaterPlusHydrogenMass, selenocysteine, 1e-5);
  EXPECT_NEAR(cPeptide(1, 1).GetMass() - kWaterPlusHydrogenMass, pyrrolysine, 1e-5);
  // SAUGLEPVTDLAWK is SAGGLEPVTDLAWK with one glycine made a selenocysteine.
  EXPECT_NEAR(cPeptide(2, 15).GetMass(), cPeptide(16, 29).GetMass() - glycine + selenocysteine,
              1e-4);
}

TEST(PeptideMass, EmptyPeptideAndBytesWithoutMass) {
  cResidueScope scope("AK\rK");
  const cPeptide empty(1, 0);
  EXPECT_EQ(empty.GetLength(), 0u);
  EXPECT_DOUBLE_EQ(empty.GetMass(), 19.0183897184);
  EXPECT_TRUE(empty.IsSameSequence(cPeptide(3, 2)));
  // A carriage return kept in the buffer adds nothing.
  EXPECT_DOUBLE_EQ(cPeptide(1, 3).GetMass(), cPeptide(0, 1).GetMass() - 71.03712f + 128.09497f);
  EXPECT_EQ(cPeptide(1, 3).CountResidue('K'), 2u);
}

TEST(PeptideMass, CopyRecomputesWithCurrentFixedDeltasAssignmentDoesNot) {
  cResidueScope scope("ACK");
  const cPeptide plain(0, 2);
  fixedModificationMass['C' - 'A'] = 57.021464f;
  const cPeptide copy(plain);
  EXPECT_NEAR(copy.GetMass() - plain.GetMass(), 57.021464, 1e-5);
  cPeptide assigned;
  assigned = plain;
  EXPECT_EQ(assigned.GetMass(), plain.GetMass());
  // With a buffer, the mass is computed over it.
  EXPECT_EQ(plain.GetMass("ACK"), copy.GetMass());
}

TEST(PeptidePayload, RoundTripsLittleEndianAndKeepsTheId) {
  cResidueScope scope("PEPTIDEK");
  QEL::Index::cDescriptorObject object;
  object.Resize(28);  // a spectrum payload before
  object.SetId(7);
  const cPeptide peptide(2, 6);
  peptide.ToDescriptor(object);
  ASSERT_EQ(object.Size(), 16u);
  EXPECT_EQ(object.Id(), 7);
  const std::uint8_t expected[16] = {2, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(object.Data(), expected, 16), 0);
  const cPeptide back = cPeptide::FromPayload(object.Data());
  EXPECT_TRUE(back.IsSameRange(peptide));
  EXPECT_EQ(back.GetMass(), peptide.GetMass());
  EXPECT_EQ(back.ToString(), "PTIDE");
  const std::uint64_t words[2] = {2, 6};
  EXPECT_TRUE(cPeptide(words).IsSameRange(peptide));
}

TEST(PeptideSequence, SameSequenceInDifferentPlaces) {
  cResidueScope scope("PEPKPEPK");
  EXPECT_TRUE(cPeptide(0, 3).IsSameSequence(cPeptide(4, 7)));
  EXPECT_FALSE(cPeptide(0, 3).IsSameRange(cPeptide(4, 7)));
  EXPECT_FALSE(cPeptide(0, 3).IsSameSequence(cPeptide(0, 2)));
  std::string text = "<";
  cPeptide(1, 3).AppendSequence(text);
  EXPECT_EQ(text, "<EPK");
}

TEST(PeptideFindProtein, BisectsByStartOffset) {
  cResidueScope scope("AAAABBBBCCCCDDDD");
  std::vector<cProtein> proteins(4);
  for (int i = 0; i < 4; ++i) {
    proteins[i].SetStart(4 * i);
    proteins[i].SetEnd(4 * i + 3);
  }
  proteins[3].SetEnd(13);  // the last protein's end is never tested
  struct Row {
    std::uint64_t begin, end;
    int expected;
  };
  const Row rows[] = {
      {0, 3, 0}, {4, 5, 1}, {9, 11, 2}, {12, 15, 3}, {14, 15, 3},
      {2, 5, -1},  // across an inner boundary
      {7, 8, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.begin << ".." << row.end);
    EXPECT_EQ(cPeptide(row.begin, row.end).FindProtein(proteins.data(), 4), row.expected);
  }
  EXPECT_EQ(cPeptide(0, 1).FindProtein(proteins.data(), 0), -1);
  // Before the first protein.
  proteins[0].SetStart(2);
  EXPECT_EQ(cPeptide(0, 1).FindProtein(proteins.data(), 1), -1);
  EXPECT_EQ(cPeptide(0, 1).FindProtein(proteins.data(), 4), -1);
}

TEST(PeptideOrder, ThreeWayByMass) {
  cResidueScope scope("GGAW");
  const cPeptide light(0, 1);
  const cPeptide heavy(2, 3);
  EXPECT_EQ(ComparePeptidesByMassAscending(light, heavy), -1);
  EXPECT_EQ(ComparePeptidesByMassAscending(heavy, light), 1);
  EXPECT_EQ(ComparePeptidesByMassAscending(light, light), 0);
  EXPECT_EQ(ComparePeptidesByMassDescending(light, heavy), 1);
  EXPECT_EQ(ComparePeptidesByMassDescending(heavy, heavy), 0);
}

}  // namespace
