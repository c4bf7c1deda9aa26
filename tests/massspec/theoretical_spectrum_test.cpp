/*
 * Checks the generation of theoretical ion spectra from a peptide reference and the two payload
 * kinds, peptide and spectrum, that a descriptor object can carry. The helpers pack a residue
 * range into a peptide object, generate a spectrum from it and copy its ions into vectors that can
 * be compared exactly. Single series are pinned to fixed values, and the types that combine
 * several series are then compared with those single series. The last tests write a spectrum into
 * an object and read it back through the experimental view.
 */
#include "massspec/theoretical_spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "massspec/peptide.h"
#include "massspec/residue_masses.h"
#include "massspec/settings.h"
#include "massspec_test_util.h"

namespace {

using QEL::Index::cDescriptorObject;

// A peptide payload is two 64-bit positions, begin and inclusive end, 16 bytes in all. The id 4
// reappears in the error message expected by the last test.
cDescriptorObject PeptideObject(std::uint64_t begin, std::uint64_t end) {
  std::uint8_t payload[16];
  std::memcpy(payload, &begin, 8);
  std::memcpy(payload + 8, &end, 8);
  return cDescriptorObject(4, payload, sizeof payload);
}

// Parallel vectors: labels[i] belongs to masses[i].
struct cIons {
  std::vector<float> masses;
  std::vector<int> labels;
};

cIons Ions(const cTheoreticalSpectrumDescriptor& spectrum) {
  cIons ions;
  for (std::uint32_t i = 0; i < spectrum.GetPeakCount(); ++i) {
    ions.masses.push_back(spectrum.GetMass(i));
    ions.labels.push_back(spectrum.GetIonType(i));
  }
  return ions;
}

// Uses a new descriptor per call, so nothing is left over from earlier spectra. The range spans
// the whole string, which must not be empty, since size() - 1 would wrap around. The default
// limits are wide enough for the short peptides used here.
cIons Generate(const std::string& residues, int ionTypes, float minMass = 0.0f,
               float maxMass = 10000.0f, const float* deltas = nullptr) {
  cTheoreticalSpectrumDescriptor spectrum;
  const cDescriptorObject peptide = PeptideObject(0, residues.size() - 1);
  spectrum.GenerateSpectrum(peptide, ionTypes, residues.c_str(), deltas, minMass, maxMass);
  return Ions(spectrum);
}

// The offset counts bytes, not floats, and memcpy keeps the read valid for a buffer of any
// alignment.
float FloatAt(const cDescriptorObject& object, std::size_t offset) {
  float value = 0.0f;
  std::memcpy(&value, object.Data() + offset, sizeof value);
  return value;
}

// Ion masses of PEPTIDE computed independently from the series definitions (f32 running sums
// from f32 starts), printed with %.9g, which identifies a float exactly.
TEST(TheoreticalSpectrum, PeptideIonTable) {
  // The series are tied to each other: an a ion lies 27.9949 below its b ion, as in 98.0606 -
  // 27.9949 = 70.0657, and a doubly charged y ion is (148.060989 + 1.007825) / 2 = 74.534407.
  // Seven residues give six ions per series, because the whole peptide doesn't count as a
  // fragment.
  struct Row {
    int ionTypes;
    int label;
    std::vector<float> masses;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {0, kIonLabelY, {148.060989, 263.087952, 376.172028, 477.219727, 574.272522, 703.315125}},
      {1, kIonLabelB, {98.0606003, 227.10321, 324.155975, 425.203674, 538.28772, 653.314697}},
      {3, kIonLabelA, {70.0656815, 199.108276, 296.161041, 397.20874, 510.292816, 625.319763}},
      {7, kIonLabelY2, {74.5344086, 132.047882, 188.58992, 239.11377, 287.640167, 352.161469}},
  };
  // clang-format on
  const std::string residues = "PEPTIDE";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ionTypes);
    const cIons ions = Generate(residues, row.ionTypes);
    EXPECT_EQ(ions.masses, row.masses);
    EXPECT_EQ(ions.labels, std::vector<int>(row.masses.size(), row.label));
  }
}

TEST(TheoreticalSpectrum, ReturnsPeptideMassAsPrecursor) {
  // The padding shows that the positions refer to the whole residue text: 2 to 8 selects PEPTIDE
  // and no x.
  const std::string residues = "xxPEPTIDExx";
  cTheoreticalSpectrumDescriptor spectrum;
  const cDescriptorObject peptide = PeptideObject(2, 8);
  const double mh = spectrum.GenerateSpectrum(peptide, 0, residues.c_str(), nullptr, 0, 10000);
  EXPECT_NEAR(mh, 800.3678388761, 1e-9);
  EXPECT_EQ(mh, PeptideMass(residues.c_str(), 2, 8));  // the peptide mass to the last bit
  EXPECT_EQ(spectrum.GetPrecursorMass(), mh);
  // The spectrum points to the caller's object itself, so that object has to outlive any use of
  // GetSource.
  EXPECT_EQ(spectrum.GetSource(), &peptide);
  EXPECT_TRUE(spectrum.IsTheoretical());
}

// Merged types hold every ion of their series, ascending. On equal masses the merged b and y
// series puts b first; the sorted types keep their generation order (y, b, then a or y++).
TEST(TheoreticalSpectrum, MergedTypesOrderEqualMassesAsGenerated) {
  const std::string residues = "GG";
  // A delta on the first residue that makes b1 equal to y1.
  const float y1 = static_cast<float>(kWaterPlusHydrogenMass) + kResidueMass['G' - 'A'];
  const float b1Sum = static_cast<float>(kHydrogenMass) + kResidueMass['G' - 'A'];
  // The delta belongs to the first residue, which b1 contains and y1 doesn't, so it moves only b1.
  // It is about the mass of water, the difference between the starts of the two series.
  const float deltas[2] = {y1 - b1Sum, 0.0f};
  // Subtracting and adding back in float can miss by a rounding step. Without exact equality the
  // rows below would test ordering by mass and not the handling of ties.
  ASSERT_EQ(b1Sum + deltas[0], y1);

  struct Row {
    int ionTypes;
    std::vector<int> labels;
  };
  // b1 and y1 tie in the three rows. The extra ion of types 4 and 8 comes first because it is
  // lighter: a1 lies 27.99 below b1, and the doubly charged y ion has about half the mass of y1.
  const std::vector<Row> rows = {
      {2, {kIonLabelB, kIonLabelY}},
      {4, {kIonLabelA, kIonLabelY, kIonLabelB}},
      {8, {kIonLabelY2, kIonLabelY, kIonLabelB}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ionTypes);
    const cIons ions = Generate(residues, row.ionTypes, 0.0f, 10000.0f, deltas);
    EXPECT_EQ(ions.labels, row.labels);
    EXPECT_TRUE(std::is_sorted(ions.masses.begin(), ions.masses.end()));
  }
}

TEST(TheoreticalSpectrum, MassLimits) {
  const std::string residues = "PEPTIDE";
  // Limits are inclusive; below the minimum an ion is skipped, above the maximum its series ends.
  EXPECT_EQ(Generate(residues, 0, 263.087952f, 477.219727f).masses,
            (std::vector<float>{263.087952f, 376.172028f, 477.219727f}));
  EXPECT_EQ(Generate(residues, 1, 200.0f, 400.0f).masses,
            (std::vector<float>{227.10321f, 324.155975f}));
  // A maximum below y1 empties the y series; type 8 still starts its b series from b1.
  EXPECT_TRUE(Generate(residues, 0, 0.0f, 140.0f).masses.empty());
  // Up to 140 this leaves two doubly charged y ions, 74.53 and 132.05, with b1 at 98.06 between
  // them; y1 at 148.06 is already too heavy.
  const cIons mixed = Generate(residues, 8, 0.0f, 140.0f);
  EXPECT_EQ(mixed.masses, (std::vector<float>{74.5344086f, 98.0606003f, 132.047882f}));
  EXPECT_EQ(mixed.labels, (std::vector<int>{kIonLabelY2, kIonLabelB, kIonLabelY2}));
  // The merged b and y series skips what lies outside and goes on.
  EXPECT_EQ(Generate(residues, 2, 150.0f, 300.0f).masses,
            (std::vector<float>{227.10321f, 263.087952f}));
}

TEST(TheoreticalSpectrum, FixedModificationAndPositionDeltas) {
  const massspec_test::cResidueScope scope("");  // restores the fixed modifications
  // The table of fixed modifications is global and indexed by letter - 'A'. The change stays in
  // force until the scope above ends, and PEPTIDE further down has no C, so it isn't affected.
  fixedModificationMass['C' - 'A'] = 57.021464f;
  cTheoreticalSpectrumDescriptor spectrum;
  const std::string ck = "CK";
  const double mh =
      spectrum.GenerateSpectrum(PeptideObject(0, 1), 2, ck.c_str(), nullptr, 0.0f, 10000.0f);
  // y1 is K alone at 147.11, and b1 is the modified C at 103.01 + 57.02 + 1.01 = 161.04. The fixed
  // modification is also part of the [M+H]+ checked next.
  EXPECT_EQ(Ions(spectrum).masses, (std::vector<float>{147.113358f, 161.038483f}));
  EXPECT_NEAR(mh, 307.1440153288, 1e-9);

  // A delta is added to the running sum after its residue's term; the [M+H]+ ignores it.
  const std::string residues = "PEPTIDE";
  float deltas[7] = {};
  // Index 3 is the T. The first three ions of both series don't contain it and keep their masses;
  // from the fourth on they gain the delta, as in 477.2197 + 79.9663 = 557.1860 for y4.
  deltas[3] = 79.96633f;
  EXPECT_EQ(Generate(residues, 0, 0.0f, 10000.0f, deltas).masses,
            (std::vector<float>{148.060989f, 263.087952f, 376.172028f, 557.186035f, 654.238831f,
                                783.281433f}));
  EXPECT_EQ(Generate(residues, 1, 0.0f, 10000.0f, deltas).masses,
            (std::vector<float>{98.0606003f, 227.10321f, 324.155975f, 505.170013f, 618.254089f,
                                733.281006f}));
  const double unmodified =
      spectrum.GenerateSpectrum(PeptideObject(0, 6), 1, residues.c_str(), deltas, 0.0f, 10000.0f);
  EXPECT_NEAR(unmodified, 800.3678388761, 1e-9);
}

TEST(TheoreticalSpectrum, ShortPeptidesHaveNoIons) {
  const std::string residues = "GK";
  cTheoreticalSpectrumDescriptor spectrum;
  for (const int ionTypes : {0, 1, 2, 3, 4, 7, 8}) {
    SCOPED_TRACE(ionTypes);
    // A single residue can't be split, so there are no ions, but the call still returns the mass
    // of the peptide.
    EXPECT_EQ(spectrum.GenerateSpectrum(PeptideObject(1, 1), ionTypes, residues.c_str(), nullptr,
                                        0.0f, 10000.0f),
              PeptideMass(residues.c_str(), 1, 1));
    EXPECT_EQ(spectrum.GetPeakCount(), 0u);
    // Reading a mass behind the last peak is allowed and gives 0.
    EXPECT_EQ(spectrum.GetMass(0), 0.0f);
    // The empty range end = begin - 1 is the bare water and hydrogen.
    EXPECT_EQ(spectrum.GenerateSpectrum(PeptideObject(1, 0), ionTypes, residues.c_str(), nullptr,
                                        0.0f, 10000.0f),
              kWaterMass + kHydrogenMass);
    EXPECT_EQ(spectrum.GetPeakCount(), 0u);
  }
  // GK: one y ion, G never enters it.
  EXPECT_EQ(
      Generate(residues, 0).masses,
      std::vector<float>{static_cast<float>(kWaterPlusHydrogenMass) + kResidueMass['K' - 'A']});
}

TEST(TheoreticalSpectrum, UndefinedIonTypesEndTheProcess) {
  const std::string residues = "PEPTIDE";
  // 5 and 6 lie in the gap between the defined types 4 and 7, while 9 and -1 lie beyond the two
  // ends. IsValidIonType only answers the question; generating with such a type ends the process.
  for (const int ionTypes : {5, 6, 9, -1}) {
    SCOPED_TRACE(ionTypes);
    EXPECT_FALSE(IsValidIonType(ionTypes));
    EXPECT_FATAL(Generate(residues, ionTypes), "^Invalid type of theoretical ions.\n$");
  }
  for (const int ionTypes : {0, 1, 2, 3, 4, 7, 8}) {
    EXPECT_TRUE(IsValidIonType(ionTypes));
  }
}

// An undefined ion type stops the run when the settings are read, not at its first distance.
// The fast merged types against a plain reference: the single series, concatenated and sorted
// stably. Random deltas (negative too) make the series non-monotone for the sorted types.
TEST(TheoreticalSpectrum, MergedTypesAgreeWithSortedSingleSeries) {
  std::mt19937 random(7);
  const std::string letters = "ACDEFGHIKLMNPQRSTVWY";
  // Shared by the trials on purpose: ions left from a longer spectrum of an earlier trial would
  // show up in the comparison.
  cTheoreticalSpectrumDescriptor reused;
  for (int trial = 0; trial < 300; ++trial) {
    std::string residues(2 + random() % 40, 'A');
    for (char& r : residues) {
      r = letters[random() % letters.size()];
    }
    // The type changes with trial % 3 and the deltas with trial % 2, so each merged type is tested
    // both with and without deltas.
    const int ionTypes = std::vector<int>{2, 4, 8}[trial % 3];
    std::vector<float> deltas(residues.size());
    // Type 2 gets no negative deltas, because a merge of two series comes out in order only if
    // both ascend. A delta of -100 on G, which weighs 57.02, would make a series step down.
    std::uniform_real_distribution<float> delta(ionTypes == 2 ? 0.0f : -100.0f, 100.0f);
    for (float& d : deltas) {
      d = trial % 2 == 0 ? delta(random) : 0.0f;
    }
    const float minMass = static_cast<float>(random() % 400);
    const float maxMass = minMass + static_cast<float>(random() % 3000);

    // The order of the parts decides ties: b before y for type 2, and y, b, then a or the doubly
    // charged y for the others. The stable sort by mass alone keeps that order among equal masses.
    const std::vector<int> parts = ionTypes == 2   ? std::vector<int>{1, 0}
                                   : ionTypes == 4 ? std::vector<int>{0, 1, 3}
                                                   : std::vector<int>{0, 1, 7};
    std::vector<std::pair<float, int>> expected;
    for (const int part : parts) {
      const cIons ions = Generate(residues, part, minMass, maxMass, deltas.data());
      for (std::size_t i = 0; i < ions.masses.size(); ++i) {
        expected.emplace_back(ions.masses[i], ions.labels[i]);
      }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    reused.GenerateSpectrum(PeptideObject(0, residues.size() - 1), ionTypes, residues.c_str(),
                            deltas.data(), minMass, maxMass);
    const cIons ions = Ions(reused);
    std::vector<std::pair<float, int>> actual;
    for (std::size_t i = 0; i < ions.masses.size(); ++i) {
      actual.emplace_back(ions.masses[i], ions.labels[i]);
    }
    SCOPED_TRACE(residues + " type " + std::to_string(ionTypes));
    ASSERT_EQ(actual, expected);
  }
}

TEST(TheoreticalSpectrum, ClearEmptiesTheSpectrum) {
  const std::string residues = "PEPTIDE";
  cTheoreticalSpectrumDescriptor spectrum;
  spectrum.GenerateSpectrum(PeptideObject(0, 6), 4, residues.c_str(), nullptr, 0.0f, 10000.0f);
  spectrum.Clear();
  // After Clear the accessors answer with zeros and a null source, not with values of the old
  // spectrum, and the descriptor can be filled again at once.
  EXPECT_EQ(spectrum.GetPeakCount(), 0u);
  EXPECT_EQ(spectrum.GetSource(), nullptr);
  EXPECT_EQ(spectrum.GetPrecursorMass(), 0.0);
  EXPECT_EQ(spectrum.GetMass(0), 0.0f);
  EXPECT_EQ(spectrum.GetIonType(0), 0);
  spectrum.GenerateSpectrum(PeptideObject(0, 6), 1, residues.c_str(), nullptr, 0.0f, 10000.0f);
  EXPECT_EQ(Ions(spectrum).masses, Generate(residues, 1).masses);
}

// Once a descriptor has seen its longest peptide, generating any spectrum allocates nothing.
TEST(TheoreticalSpectrum, SteadyStateGenerationDoesNotAllocate) {
  const std::string residues = "MKWVTFISLLLLFSSAYSRGVFRRDTHKSEIAHRFKDLGEEHFKGLVLIAFSQYLQQCPFDEHVK";
  std::vector<cDescriptorObject> peptides;
  // Takes a peptide at every third position, with 31 residues at most and fewer near the end. The
  // loop condition guarantees at least two residues, so each peptide has ions.
  for (std::uint64_t begin = 0; begin + 1 < residues.size(); begin += 3) {
    peptides.push_back(
        PeptideObject(begin, std::min<std::uint64_t>(begin + 30, residues.size() - 1)));
  }
  // 31 entries match the longest peptide. They are counted from the peptide's first residue and
  // not from the start of the text.
  const float deltas[31] = {15.9949f, 0.0f, -17.0265f};
  cTheoreticalSpectrumDescriptor spectrum;
  // The warm-up uses type 4, which holds three series, with limits that let everything through: 3
  // x 30 = 90 ions, as many as any later call can produce.
  spectrum.GenerateSpectrum(PeptideObject(0, 30), 4, residues.c_str(), nullptr, 0.0f, 1e6f);

  // The count is taken only after the peptide list and the warm-up, both of which may allocate.
  const std::size_t before = test_alloc::Count();
  for (const int ionTypes : {0, 1, 2, 3, 4, 7, 8}) {
    for (const cDescriptorObject& peptide : peptides) {
      spectrum.GenerateSpectrum(peptide, ionTypes, residues.c_str(), deltas, 100.0f, 3000.0f);
    }
  }
  EXPECT_EQ(test_alloc::Count(), before);
}

TEST(SpectrumPayload, KindIsToldBySize) {
  struct Row {
    std::uint32_t size;
    bool peptide;
  };
  // A spectrum of n peaks takes 8n + 4 bytes: 4 is an empty one, 12 has one peak and 804 has 100.
  // The 16 bytes of a peptide never fit that formula, so the size alone tells the kinds apart.
  for (const Row& row : std::vector<Row>{
           {16, true}, {4, false}, {12, false}, {20, false}, {28, false}, {804, false}}) {
    SCOPED_TRACE(row.size);
    cDescriptorObject object;
    object.Resize(row.size);
    EXPECT_EQ(GetPayloadKind(object) == ePayloadKind::kPeptide, row.peptide);
  }
  // None of these sizes is 16 or of the form 8n + 4. The -1 in the message is the id of an object
  // built without one.
  for (const std::uint32_t size : {0u, 8u, 15u, 17u, 24u}) {
    SCOPED_TRACE(size);
    cDescriptorObject object;
    object.Resize(size);
    EXPECT_FATAL(
        GetPayloadKind(object),
        "^Invalid descriptor object -1: a payload of [0-9]+ bytes is neither a peptide nor "
        "a spectrum.\n$");
  }
}

TEST(SpectrumPayload, TheoreticalSpectrumRoundTripsThroughTheExperimentalView) {
  const std::string residues = "PEPTIDE";
  cTheoreticalSpectrumDescriptor spectrum;
  spectrum.GenerateSpectrum(PeptideObject(0, 6), 1, residues.c_str(), nullptr, 0.0f, 10000.0f);

  // 58 bytes are more than the 52 the spectrum needs, so ToDescriptor has to shrink the payload.
  // The id is kept, since none is passed.
  cDescriptorObject object(9, "0123456789012345678901234567890123456789012345678901234567", 58);
  spectrum.ToDescriptor(object);
  ASSERT_EQ(object.Size(), 8u * 6 + 4);
  EXPECT_EQ(object.Id(), 9);
  // Six peaks put the masses at bytes 0 to 23, the intensities, 1 for a theoretical ion, at 24 to
  // 47, and the precursor at 48.
  EXPECT_EQ(FloatAt(object, 0), 98.0606003f);
  EXPECT_EQ(FloatAt(object, 20), 653.314697f);
  EXPECT_EQ(FloatAt(object, 24), 1.0f);
  EXPECT_EQ(FloatAt(object, 48), static_cast<float>(800.3678388761));

  cExperimentalSpectrumDescriptor view;
  view.Attach(object);
  EXPECT_FALSE(view.IsTheoretical());
  ASSERT_EQ(view.GetPeakCount(), 6u);
  EXPECT_EQ(view.GetSource(), &object);
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(view.GetMass(i), spectrum.GetMass(i));
    EXPECT_EQ(view.GetIntensity(i), 1.0f);
  }
  // The payload stores the precursor as a 32-bit float, so the value read back is the rounded one
  // and not the double that GenerateSpectrum returned.
  EXPECT_EQ(view.GetPrecursorMass(), static_cast<double>(static_cast<float>(800.3678388761)));
  EXPECT_EQ(view.GetMass(6), 0.0f);
  view.Clear();
  EXPECT_EQ(view.GetPeakCount(), 0u);
  EXPECT_EQ(view.Masses(), nullptr);
  EXPECT_EQ(view.GetMass(0), 0.0f);
}

TEST(SpectrumPayload, TwoPeakPayloadHasItsPrecursorAtOffset16) {
  // Two masses fill bytes 0 to 7 and two intensities bytes 8 to 15, so the precursor starts at 16,
  // where a peptide payload already ends.
  const float fields[5] = {100.0f, 200.0f, 10.0f, 20.0f, 999.5f};
  const cDescriptorObject object(1, fields, sizeof fields);
  cExperimentalSpectrumDescriptor view;
  view.Attach(object);
  EXPECT_EQ(view.GetPeakCount(), 2u);
  EXPECT_EQ(view.GetMass(1), 200.0f);
  EXPECT_EQ(view.GetIntensity(0), 10.0f);
  EXPECT_EQ(view.GetPrecursorMass(), 999.5);

  const cDescriptorObject peptide = PeptideObject(0, 1);
  // Reading an object as the wrong kind ends the process in both directions, with a message that
  // names the id of the object.
  EXPECT_FATAL(view.Attach(peptide), "^Descriptor object 4 is not a spectrum.\n$");
  EXPECT_FATAL(ReadPeptidePayload(object), "^Descriptor object 1 is not a peptide reference.\n$");
}

}  // namespace
