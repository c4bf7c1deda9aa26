/*
 * Checks how cFastaSource reads FASTA text into the global residueBuffer and proteinArrays and
 * cuts the proteins into peptides. A typical test sets limits in mSettings, loads a text and
 * drains the source through GetNext until mEndOfSource, then compares sequences, ids or printed
 * text with fixed expectations. SetProteins follows Load because the load fills the array it
 * attaches, and changed limits reach an already loaded database through Rewind. With recording on,
 * a pass also stores its peptides in the attached proteins, which is how HandOutAll and
 * DigestProteins are compared with GetNext.
 */
#include "massspec/fasta_source.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "massspec/settings.h"
#include "massspec_test_util.h"
#include "test_paths.h"

namespace {

using massspec_test::cDigested;
using massspec_test::DigestAll;
using massspec_test::LoadFasta;
using massspec_test::Sequences;
using massspec_test::SetPermissiveLimits;
using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so mSettings and mSource start fresh. The
// database and the fixed modification tables are globals that outlive the object, so SetUp and
// TearDown have to reset them.
class FastaSource : public testing::Test {
 protected:
  // Leftover fixed modifications would shift peptide masses and with them what passes the mass
  // limits.
  void SetUp() override {
    massspec_test::ClearFixedModifications();
    SetPermissiveLimits(mSettings);
  }
  void TearDown() override { FreeProteinDatabase(); }

  // Returns sequences in the order GetNext hands them out, so comparisons with the result check
  // order as well as content. It does not free the database first: a caller that wants an empty
  // one between loads calls FreeProteinDatabase itself.
  Strings Digest(const std::string& fasta) {
    LoadFasta(mSource, mSettings, fasta);
    return Sequences(DigestAll(mSource));
  }

  spectrometrySettings mSettings;
  cFastaSource mSource;
};

TEST_F(FastaSource, LoadsResiduesAndProteinsAndPrintsItsSteps) {
  const std::string printed =
      LoadFasta(mSource, mSettings, ">sp|P1|ONE first protein\nmkpAKR\nAA\n\n>P2\nAADAAD\n");
  // The size counts residues without line breaks: mkpAKR and AA give 8, AADAAD gives 6, together
  // 14.
  EXPECT_EQ(printed,
            "FASTA file: test.fasta\nChecking size: 14\nProteins found: 2\n"
            "Allocating memory: done.\nLoading: done.\n\n");
  EXPECT_EQ(mSettings.proteinsCount.value, 2);
  // Lower case is stored as upper case, and the two proteins lie back to back with no separator
  // between them.
  EXPECT_EQ(std::string(residueBuffer, 14), "MKPAKRAAAADAAD");
  ASSERT_EQ(proteinArrays.size(), 1u);
  const std::vector<cProtein>& proteins = proteinArrays[0];
  ASSERT_EQ(proteins.size(), 2u);
  // The name ends at the first blank of the header, so "first protein" is not part of it.
  EXPECT_EQ(proteins[0].GetName(), "sp|P1|ONE");
  EXPECT_EQ(proteins[0].GetStart(), 0u);
  // Ends are inclusive: the 8 residues of the first protein take 0 to 7, and the second starts at
  // 8.
  EXPECT_EQ(proteins[0].GetEnd(), 7u);
  EXPECT_EQ(proteins[1].GetName(), "P2");
  EXPECT_EQ(proteins[1].GetStart(), 8u);
  EXPECT_EQ(proteins[1].GetEnd(), 13u);
  EXPECT_EQ(mSource.GetResidueCount(), 14u);
}

// Each enzyme rule on a short protein, with and without missed cleavages and the methionine copy.
TEST_F(FastaSource, DigestsByEveryEnzymeRule) {
  struct Row {
    const char* protein;
    int enzyme;
    int missed;
    bool methionine;
    Strings expected;
  };
  // Example for enzyme 2 on ARPKRAK: the R at 1 stands before P and the K at 3 is no site for this
  // rule, so the first cut falls after the R at 4 and gives ARPKR. The protein end closes AK.
  const Row rows[] = {
      // The K before P is no site; the final R alone would be one residue.
      {"MKPAKR", 0, 0, false, {"MKPAK"}},
      {"MKPAKR", 0, 0, true, {"MKPAK", "KPAK"}},
      {"MKPAKR", 0, 1, false, {"MKPAK", "MKPAKR"}},
      {"MKPAKR", 0, 1, true, {"MKPAK", "KPAK", "MKPAKR", "KPAKR"}},
      {"MKPAKR", 1, 0, false, {"MK", "PAK"}},
      {"ARPKRAK", 2, 0, false, {"ARPKR", "AK"}},
      {"AADAAD", 3, 0, false, {"AA", "DAA"}},
      {"AMAAMA", 4, 0, false, {"AM", "AAM"}},
      {"AEPAEEAEG", 5, 0, false, {"AEPAEE", "AE"}},
      {"ADEAGDA", 6, 0, false, {"ADE", "AGD"}},
      {"AKPAR", 7, 0, false, {"AK", "PAR"}},
      {"ALGFGG", 8, 0, false, {"AL", "GF", "GG"}},
      {"GAGEGQGG", 9, 0, false, {"GA", "GE", "GQ", "GG"}},
      {"KCKSKK", 10, 0, false, {"KC", "KS", "KK"}},
      // Unknown enzymes cut at the protein end only.
      {"MKPAKR", 11, 0, false, {"MKPAKR"}},
      {"MKPAKR", -1, 3, false, {"MKPAKR"}},
      // No peptide ends on a disallowed last residue; none spans a disallowed one.
      {"AAKAAX", 0, 0, false, {"AAK"}},
      {"AAK*AK", 0, 1, false, {"AAK"}},
      {"AAKBAK", 0, 1, false, {"AAK", "AAKBAK", "BAK"}},
      // Negative missed cleavages: no site yields a peptide.
      {"AAKAAK", 0, -1, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.protein << " enzyme " << row.enzyme << " missed "
                                    << row.missed << " methionine " << row.methionine);
    mSettings.enzyme.value = row.enzyme;
    mSettings.missedCleavageSites.value = row.missed;
    mSettings.afterFirstMethionineInProtein.value = row.methionine;
    EXPECT_EQ(Digest(std::string(">p\n") + row.protein + "\n"), row.expected);
  }
}

TEST_F(FastaSource, LengthLimitsAreInclusiveAndUnsigned) {
  struct Row {
    int minLength, maxLength;
    Strings expected;
  };
  // The text digests to AAK (3 residues) and AAAAK (5), so the rows from 3 to 3 and 3 to 5 place a
  // peptide exactly on each bound.
  const Row rows[] = {
      {3, 3, {"AAK"}},
      {3, 5, {"AAK", "AAAAK"}},
      {4, 5, {"AAAAK"}},
      {-1, 100, {}},               // as unsigned above every length
      {0, -1, {"AAK", "AAAAK"}},  // no upper limit
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.minLength << ".." << row.maxLength);
    mSettings.minPeptideLength.value = row.minLength;
    mSettings.maxPeptideLength.value = row.maxLength;
    EXPECT_EQ(Digest(">p\nAAKAAAAK\n"), row.expected);
  }
}

TEST_F(FastaSource, MassLimitsAreInclusive) {
  LoadFasta(mSource, mSettings, ">p\nAAKAAAAK\n");
  // The mass is computed from residueBuffer, so the load has to come first. The limits are then
  // changed and applied by Rewind, without loading again.
  const double aak = PeptideMass(residueBuffer, 0, 2);
  // A float of a few hundred has steps of about 0.00003, so the margin of 0.001 survives the
  // rounding to float and leaves a narrow window around AAK.
  mSettings.pepMinMass.value = static_cast<float>(aak) - 0.001f;
  mSettings.pepMaxMass.value = static_cast<float>(aak) + 0.001f;
  mSource.Rewind(&mSettings);
  EXPECT_EQ(Sequences(DigestAll(mSource)), Strings{"AAK"});
  // The lower limit now lies just above AAK, which drops it and lets the heavier AAAAK through.
  mSettings.pepMinMass.value = static_cast<float>(aak) + 0.001f;
  mSettings.pepMaxMass.value = 1e6f;
  mSource.Rewind(&mSettings);
  EXPECT_EQ(Sequences(DigestAll(mSource)), Strings{"AAAAK"});
}

// Ids follow the order of generation: per site the most missed cleavages first, each peptide at
// the protein start followed by its methionine copy; rejected peptides use no id.
TEST_F(FastaSource, NumbersPeptidesInGenerationOrder) {
  mSettings.missedCleavageSites.value = 1;
  mSettings.afterFirstMethionineInProtein.value = 1;
  LoadFasta(mSource, mSettings, ">p\nMAKGGKAAR\n");
  const std::vector<cDigested> all = DigestAll(mSource);
  // The sites are K at 2, K at 5 and R at 8. The first gives MAK and its copy AK. The second gives
  // MAKGGK with one missed cleavage, its copy AKGGK, then GGK. The third reaches back one site for
  // GGKAAR and ends with AAR.
  const Strings expected = {"MAK", "AK", "MAKGGK", "AKGGK", "GGK", "GGKAAR", "AAR"};
  ASSERT_EQ(Sequences(all), expected);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, static_cast<int>(i));
  }
  // AK was id 1 in the first pass. Without it MAKGGK moves from id 2 to id 1, which shows that ids
  // stay dense.
  mSettings.minPeptideLength.value = 3;  // rejects the copy AK
  mSource.Rewind(&mSettings);
  const std::vector<cDigested> longer = DigestAll(mSource);
  ASSERT_EQ(longer.size(), 6u);
  EXPECT_EQ(longer[1].sequence, "MAKGGK");
  EXPECT_EQ(longer[1].id, 1);
  // Six peptides took the ids 0 to 5, so the next id is also the number of peptides handed out.
  EXPECT_EQ(mSource.GetNextId(), 6u);
}

TEST_F(FastaSource, MethionineCopyOfTwoResiduesOnlyAndOnlyAtTheProteinStart) {
  mSettings.afterFirstMethionineInProtein.value = 1;
  mSettings.enzyme.value = 1;
  // MK's copy would be the single residue K; the M inside the protein gets no copy.
  EXPECT_EQ(Digest(">p\nMKMAAK\n"), (Strings{"MK", "MAAK"}));
}

TEST_F(FastaSource, RewindRestartsIdsAndDropsAPendingMethionineCopy) {
  mSettings.missedCleavageSites.value = 1;
  mSettings.afterFirstMethionineInProtein.value = 1;
  LoadFasta(mSource, mSettings, ">a\nMAKGGKAAR\n>b\nMPEPKGLR\n");
  const std::vector<cDigested> first = DigestAll(mSource);
  EXPECT_TRUE(mSource.mEndOfSource);
  mSource.Rewind(&mSettings);
  QEL::Index::cDescriptorObject object;
  mSource.GetNext(&object);  // MAK, its copy now pending
  EXPECT_EQ(object.Id(), 0);
  // If the pending copy survived the rewind, the second pass would begin with AK instead of MAK
  // and all later comparisons would be shifted.
  mSource.Rewind(&mSettings);
  const std::vector<cDigested> second = DigestAll(mSource);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].id, first[i].id);
    EXPECT_EQ(second[i].sequence, first[i].sequence);
  }
}

TEST_F(FastaSource, RecordsPeptidesAndIndexesInTheAttachedProteins) {
  mSettings.afterFirstMethionineInProtein.value = 1;
  std::istringstream in(">a\nMAKGGK\n>b\n>c\nPEPKGLR\n");
  testing::internal::CaptureStdout();
  // The last argument is the step of the progress line: at 2, three proteins print one line.
  // LoadFasta passes 10000, which keeps that line out of the small tests, so this one loads by
  // hand.
  mSource.Load(&mSettings, in, 2);
  mSource.SetProteins(proteinArrays[0].data(), true);
  // The returned list is dropped because the pass is run for what it records in the proteins and
  // prints.
  DigestAll(mSource);
  // Protein b is empty: entered with c, so both count towards the progress line.
  const std::string printed = testing::internal::GetCapturedStdout();
  // The load report ends with the first blank line, so the rest of the text is what the digestion
  // printed.
  EXPECT_EQ(printed.substr(printed.find("\n\n")), "\n\n[2 proteins]\n");
  const std::vector<cProtein>& proteins = proteinArrays[0];
  // An empty protein is stored with its end one before its start: behind the 6 residues of a, b
  // starts at 6 and ends at 5.
  EXPECT_EQ(proteins[1].GetEnd() + 1, proteins[1].GetStart());
  EXPECT_EQ(proteins[1].GetLength(), 0);
  Strings recorded;
  for (const cProtein& protein : proteins) {
    recorded.push_back(protein.GetName() + ":");
    for (const cPeptide& peptide : protein.GetPeptides()) {
      recorded.back() += " " + peptide.ToString();
    }
  }
  EXPECT_EQ(recorded, (Strings{"a: MAK AK GGK", "b:", "c: PEPK GLR"}));
  EXPECT_EQ(proteins[0].GetIndex(), 0u);
  EXPECT_EQ(proteins[1].GetIndex(), 1u);
  EXPECT_EQ(proteins[2].GetIndex(), 2u);
}

// HandOutAll, and DigestProteins protein by protein, record what a pass of GetNext records.
TEST_F(FastaSource, HandOutAllAndDigestProteinsAgreeWithAPassOfGetNext) {
  // A database of many digestion ranges: empty proteins (runs of them, and at the end), proteins
  // starting with M, disallowed residues, long and short proteins.
  std::mt19937 random(11);
  // Repeated letters act as weights: K and R are 5 of the 23, X is 1. The generator's sequence is
  // fixed by the C++ standard and reduced by a plain modulo, so the database is the same with any
  // standard library.
  const std::string alphabet = "AAGGLLSSEEDDPPKKKRRMMWX";
  std::string fasta;
  for (int protein = 0; protein < 6000; ++protein) {
    fasta += ">p" + std::to_string(protein) + "\n";
    // Multiples of 97 are empty, other multiples of 13 have 2000 residues, and the rest have 0 to
    // 299, so an empty protein can also come up by chance beside another.
    const std::size_t length = protein % 97 == 0 ? 0 : protein % 13 == 0 ? 2000 : random() % 300;
    // The leading M counts towards the length, since the loop below fills up to that length from
    // the current size.
    std::string sequence = length > 0 && protein % 3 == 0 ? "M" : "";
    while (sequence.size() < length) {
      sequence += alphabet[random() % alphabet.size()];
    }
    fasta += sequence + "\n";
  }
  fasta += ">empty at the end\n>and another\n";
  mSettings.missedCleavageSites.value = 2;
  mSettings.afterFirstMethionineInProtein.value = 1;
  mSettings.minPeptideLength.value = 4;
  mSettings.maxPeptideLength.value = 40;
  mSettings.pepMaxMass.value = 4000.0f;
  std::istringstream in(fasta);
  testing::internal::CaptureStdout();
  mSource.Load(&mSettings, in, 500);
  testing::internal::GetCapturedStdout();
  // The bound is 4 times 262144, or 1048576 residues. The 457 proteins of 2000 residues alone give
  // 914000 of them.
  ASSERT_GT(mSource.GetResidueCount(), std::uint64_t{4} << 18);  // several ranges

  // Each pass records into a protein array of its own.
  const auto pass = [&](bool all, std::string& printed) {
    // proteinArrays[0] itself receives no peptides in this test, so each copy starts with empty
    // peptide lists and holds the peptides of one pass.
    std::vector<cProtein> proteins = proteinArrays[0];
    mSource.SetProteins(proteins.data(), /*recordPeptides=*/true);
    mSource.Rewind(&mSettings);
    testing::internal::CaptureStdout();
    if (all) {
      mSource.HandOutAll();
    } else {
      DigestAll(mSource);
    }
    printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(mSource.mEndOfSource);
    // Returning the vector keeps its buffer in place, so the pointer given to SetProteins stays
    // valid while the caller holds the result.
    return proteins;
  };
  std::string serialPrinted;
  std::string parallelPrinted;
  const std::vector<cProtein> serial = pass(false, serialPrinted);
  // The end state is read here, before the next pass replaces it, as the reference that the checks
  // below use.
  const std::uint32_t count = mSource.GetNextId();
  const std::uint64_t position = mSource.GetPosition();
  const std::uint32_t entered = mSource.GetProteinCursor();
  const std::vector<cProtein> parallel = pass(true, parallelPrinted);
  // As the refinement digests its candidates: into copies no pass recorded into, this source
  // standing at the end of its last pass, the proteins in another order.
  std::vector<cProtein> digested = proteinArrays[0];
  mSource.SetProteins(digested.data(), /*recordPeptides=*/false);  // the indexes, as setup
  std::vector<std::uint32_t> every(digested.size());
  for (std::uint32_t i = 0; i < every.size(); ++i) {
    // Runs from the last protein down to 0, so the result must not depend on the order in which
    // proteins are digested.
    every[i] = static_cast<std::uint32_t>(every.size()) - 1 - i;
  }
  mSource.DigestProteins(every, mSettings, digested.data());
  // These values are read after both HandOutAll and DigestProteins: the first must end where the
  // serial pass ended, and the second must leave that state as it found it.
  EXPECT_EQ(mSource.GetNextId(), count);
  // Guards against an agreement between passes that produced next to nothing.
  EXPECT_GT(count, 20000u);
  EXPECT_EQ(mSource.GetPosition(), position);
  EXPECT_EQ(mSource.GetProteinCursor(), entered);
  EXPECT_EQ(parallelPrinted, serialPrinted);
  // With 6002 proteins and a step of 500, 6000 is the last count that can be printed.
  EXPECT_NE(serialPrinted.find("[6000 proteins]"), std::string::npos);
  const std::vector<cProtein>& digestedProteins = digested;
  for (const std::vector<cProtein>* other : {&parallel, &digestedProteins}) {
    SCOPED_TRACE(other == &parallel ? "HandOutAll" : "DigestProteins");
    ASSERT_EQ(other->size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ((*other)[i].GetIndex(), serial[i].GetIndex());
      const QEL::cArray<cPeptide>& want = serial[i].GetPeptides();
      const QEL::cArray<cPeptide>& got = (*other)[i].GetPeptides();
      ASSERT_EQ(got.Count(), want.Count());
      for (std::size_t j = 0; j < want.Count(); ++j) {
        ASSERT_TRUE(got[j].IsSameRange(want[j]));
        // Masses are compared without tolerance, so all three ways must arrive at the identical
        // value.
        ASSERT_EQ(got[j].GetMass(), want[j].GetMass());
      }
    }
  }
}

TEST_F(FastaSource, CrlfAndLfDatabasesGiveTheSamePeptides) {
  mSettings.missedCleavageSites.value = 2;
  // AAR and PEPTIDEK meet across a line break inside one protein, so a carriage return kept as a
  // residue would land within a peptide.
  const std::string lf = ">a one\nMAKGGKAAR\nPEPTIDEK\n>b\nLVNELTEFAKTCVADESHAGCEK\n";
  std::string crlf;
  for (char ch : lf) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  const Strings fromLf = Digest(lf);
  // Taken before FreeProteinDatabase, as the names live in the global arrays.
  const std::string names = proteinArrays[0][0].GetName() + proteinArrays[0][1].GetName();
  FreeProteinDatabase();
  EXPECT_EQ(Digest(crlf), fromLf);
  EXPECT_EQ(proteinArrays[0][0].GetName() + proteinArrays[0][1].GetName(), names);
  // The header of b has no description, so a carriage return left on the line would become part of
  // the name.
  EXPECT_EQ(names, "ab");
}

TEST_F(FastaSource, AByteOrderMarkHidesNoProtein) {
  // Regression: a file starting with a UTF-8 byte-order mark lost its first protein (its header
  // did not begin with '>').
  const std::string plain = ">a one\nMAKGGKAAR\n>b\nPEPTIDEK\n";
  const Strings peptides = Digest(plain);
  FreeProteinDatabase();
  const std::string mark = "\xEF\xBB\xBF";
  for (const std::string& fasta : {mark + plain, mark + ">a one\r\nMAKGGKAAR\r\n>b\r\nPEPTIDEK\r\n"}) {
    SCOPED_TRACE(fasta.substr(3, 6));
    EXPECT_EQ(Digest(fasta), peptides);
    ASSERT_EQ(proteinArrays[0].size(), 2u);
    EXPECT_EQ(proteinArrays[0][0].GetName(), "a");
    // MAKGGKAAR has 9 residues and PEPTIDEK has 8. A mark stored as residues would raise the sum.
    EXPECT_EQ(mSource.GetResidueCount(), 17u);
    FreeProteinDatabase();
  }
  // A mark anywhere else is text like any other.
  EXPECT_EQ(Digest(">a\nMAK\n" + mark + ">b\nGGK\n"), (Strings{"MAK"}));
}

TEST_F(FastaSource, RepeatedAccessionsAreNamedInOneWarning) {
  // Regression: proteins of one accession were loaded without a word.
  struct Row {
    const char* fasta;
    std::string warning;  // empty: none
  };
  // In the last row the repeats are p2, p1 and p2 in file order. That makes three, and the first
  // named is p2, although p1 was the first accession seen.
  const Row rows[] = {
      {">p1 a\nMAK\n>p2 b\nGGK\n", ""},
      {">p1 a\nMAK\n>p2\nGGK\n>p1 again\nAAK\n",
       "warning - 1 protein of FASTA file 'test.fasta' repeats the accession of one before, the "
       "first 'p1': the reports cannot tell them apart.\n"},
      {">p1\nMAK\n>p2\nGGK\n>p2\nAAK\n>p1\nCCK\n>p2\nDDK\n",
       "warning - 3 proteins of FASTA file 'test.fasta' repeat the accession of one before, the "
       "first 'p2': the reports cannot tell them apart.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fasta);
    const std::string printed = LoadFasta(mSource, mSettings, row.fasta);
    // The offset 15 is the length of the searched text with its line break. What remains is the
    // warning, if there is one, and the closing blank line.
    EXPECT_EQ(printed.substr(printed.find("Loading: done.\n") + 15), row.warning + "\n");
    FreeProteinDatabase();
  }
}

TEST_F(FastaSource, ResiduesBeforeTheFirstHeaderAreSkipped) {
  EXPECT_EQ(Digest("AAKAAK\n>p\nGGKGGR\n"), (Strings{"GGK", "GGR"}));
  // Counts GGKGGR alone; the six residues before the header are not stored.
  EXPECT_EQ(mSource.GetResidueCount(), 6u);
}

TEST_F(FastaSource, RefusesADatabaseWithoutHeader) {
  for (const char* fasta : {"AAKAAK\nGGR\n", ""}) {
    SCOPED_TRACE(fasta);
    std::istringstream in(fasta);
    // The statement runs in a child process that must exit with status 1, so this process keeps
    // its own state. The pattern has no leading anchor because the loader prints other steps
    // first.
    EXPECT_FATAL(mSource.Load(&mSettings, in, 10000),
                 "Proteins found: 0\nNo protein in FASTA file 'test.fasta': no header line "
                 "begins with '>'.\n$");
  }
}

// A folder read as a database without proteins.
TEST_F(FastaSource, AMissingFileOrAFolderEndsTheRun) {
  for (const char* path : {"/nonexistent/db.fasta", "/"}) {
    SCOPED_TRACE(path);
    // This Load overload takes its input from the path in the settings instead of from a stream.
    // The pattern below is anchored at both ends, so the message must be all that is printed.
    mSettings.fastaSrc.value = path;
    EXPECT_FATAL(mSource.Load(&mSettings, 10000),
                 std::string("^Could not open file '") + path + "'\n$");
  }
}

TEST_F(FastaSource, GwtMakesTwoProteinArrays) {
  mSettings.gwt.value = 1;
  LoadFasta(mSource, mSettings, ">a\nAAK\n>b\nGGR\n");
  ASSERT_EQ(proteinArrays.size(), 2u);
  ASSERT_EQ(proteinArrays[1].size(), 2u);
  EXPECT_EQ(proteinArrays[1][1].GetName(), "b");
  EXPECT_EQ(proteinArrays[1][1].GetStart(), 3u);
  // The second array must be storage of its own, not a view of the first.
  EXPECT_NE(&proteinArrays[1][0], &proteinArrays[0][0]);
}

// The same peptides as a plain per-protein enumeration of all cleavage sites, on random proteins
// with many sites and up to six missed cleavages (more sites than any fixed window holds).
TEST_F(FastaSource, AgreesWithAPlainEnumeration) {
  std::mt19937 random(7);
  const std::string alphabet = "AAGGLLSSEEDDPPKKKRRMMXJB";
  std::string fasta;
  std::string residues;
  std::vector<std::uint64_t> starts;
  for (int protein = 0; protein < 30; ++protein) {
    const std::size_t length = protein % 10 == 0 ? 6000 : random() % 80;
    fasta += ">p" + std::to_string(protein) + "\n";
    // Recorded before the sequence is appended, so it is the offset of the protein's first residue
    // in the joined text.
    starts.push_back(residues.size());
    std::string sequence = protein % 3 == 0 ? "M" : "";
    while (sequence.size() < length) {
      sequence += alphabet[random() % alphabet.size()];
    }
    residues += sequence;
    // Lines are broken at 60 residues, so peptides also cross line ends in the loaded text.
    for (std::size_t i = 0; i < sequence.size(); i += 60) {
      fasta += sequence.substr(i, 60) + "\n";
    }
  }
  // The last rows once stepped through every missed-cleavage count at every site (2e9 each)
  // or, without a length limit, measured ever longer peptides; the bounds must keep every
  // peptide.
  struct Row {
    int missed, enzyme, maxLength;
    float maxMass;
  };
  const Row rows[] = {{0, 0, 40, 3000.0f},          {0, 5, 40, 3000.0f},
                      {2, 0, 40, 3000.0f},          {2, 5, 40, 3000.0f},
                      {6, 0, 40, 3000.0f},          {6, 5, 40, 3000.0f},
                      {2000000000, 0, 40, 3000.0f}, {2000000000, 5, -1, 3000.0f},
                      {8, 0, -1, 1.0e9f}};
  for (const Row& row : rows) {
    const int missed = row.missed;
    const int enzyme = row.enzyme;
    SCOPED_TRACE(testing::Message() << "missed " << missed << " enzyme " << enzyme
                                    << " maxLength " << row.maxLength);
    mSettings.missedCleavageSites.value = missed;
    mSettings.enzyme.value = enzyme;
    mSettings.afterFirstMethionineInProtein.value = 1;
    mSettings.minPeptideLength.value = 2;
    mSettings.maxPeptideLength.value = row.maxLength;
    mSettings.pepMinMass.value = 300.0f;
    mSettings.pepMaxMass.value = row.maxMass;
    // A maximum of -1 becomes 4294967295, the same reading as "no upper limit" in the source.
    const auto maxLength = static_cast<std::uint32_t>(row.maxLength);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    const char* r = residues.c_str();
    // Decides as the digester must, on an inclusive range. With a limit of 3000 the shortcut
    // refuses 53 residues, since 53 times 57 is 3021, and so spares long mass sums.
    auto accept = [&](std::uint64_t begin, std::uint64_t end) {
      const std::uint64_t length = end - begin + 1;
      // No residue of the alphabet weighs less than 57 Da (glycine): a shortcut, not a rule.
      if (length > maxLength || static_cast<double>(length) * 57.0 > row.maxMass) {
        return false;
      }
      const double mass = PeptideMass(r, begin, end);
      for (std::uint64_t p = begin; p <= end; ++p) {
        if (!IsAllowedResidue(r[p])) {
          return false;
        }
      }
      return length >= 2 && length <= maxLength && mass >= 300.0 &&
             mass <= static_cast<double>(row.maxMass);
    };
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::uint64_t start = starts[k];
      const std::uint64_t next = k + 1 < starts.size() ? starts[k + 1] : residues.size();
      // Starts empty for each protein, so no peptide reaches back across a protein boundary.
      std::vector<std::uint64_t> sites;
      for (std::uint64_t p = start; p < next; ++p) {
        if (!IsAllowedResidue(r[p]) || !IsCleavageSite(r, p, next, enzyme)) {
          continue;
        }
        // Counts above the sites behind p give nothing.
        for (std::int64_t b = std::min<std::int64_t>(missed, sites.size()); b >= 0; --b) {
          const std::size_t n = sites.size();
          std::uint64_t begin;
          if (static_cast<std::size_t>(b) < n) {
            // With sites at 2 and 5 and p at 8, one missed cleavage starts at sites[0] + 1 = 3 and
            // none at sites[1] + 1 = 6. Two missed cleavages use up both sites and take the branch
            // below, which starts at the protein start.
            begin = sites[n - b - 1] + 1;
          } else {
            begin = start;
          }
          // A single residue is no peptide, whatever the limits say.
          if (begin == p || !accept(begin, p)) {
            continue;
          }
          expected.emplace_back(begin, p);
          // The copy is tried after the full peptide was accepted. With a maximum of 40, a peptide
          // of 41 residues is refused and its copy of 40 is not considered.
          if (begin == start && r[begin] == 'M' && accept(begin + 1, p)) {
            expected.emplace_back(begin + 1, p);
          }
        }
        // Added after the loop, so that the sites seen there all lie before p.
        sites.push_back(p);
      }
    }
    LoadFasta(mSource, mSettings, fasta);
    QEL::Index::cDescriptorObject object;
    std::size_t i = 0;
    for (mSource.GetNext(&object); !mSource.mEndOfSource; mSource.GetNext(&object), ++i) {
      // Stops a surplus peptide before expected is read out of range; the count check after the
      // loop catches missing ones.
      ASSERT_LT(i, expected.size());
      const cPeptide peptide = cPeptide::FromPayload(object.Data());
      ASSERT_EQ(object.Id(), static_cast<int>(i));
      ASSERT_EQ(peptide.GetBegin(), expected[i].first) << "peptide " << i;
      ASSERT_EQ(peptide.GetEnd(), expected[i].second) << "peptide " << i;
    }
    EXPECT_EQ(i, expected.size());
    // Keeps a row from passing on an almost empty enumeration.
    EXPECT_GT(expected.size(), 400u);
    FreeProteinDatabase();
  }
}

TEST_F(FastaSource, DemoDatabaseLoadsAndDigestsTheSameTwice) {
  mSettings.fastaSrc.value = std::string(test_paths::kDemoDir) + "/standards.fasta";
  mSettings.missedCleavageSites.value = 1;
  mSettings.minPeptideLength.value = 6;
  mSettings.maxPeptideLength.value = 30;
  mSettings.pepMinMass.value = 500.0f;
  mSettings.pepMaxMass.value = 4000.0f;
  testing::internal::CaptureStdout();
  mSource.Load(&mSettings, 10000);
  testing::internal::GetCapturedStdout();
  mSource.SetProteins(proteinArrays[0].data(), true);
  EXPECT_EQ(mSettings.proteinsCount.value, 119);
  const std::vector<cDigested> first = DigestAll(mSource);
  EXPECT_EQ(first.size(), 4046u);  // pinned: a change here changes every stored index
  mSettings.createOrSearch.value = 0;
  mSettings.CountPeptides(mSource);  // rewinds and reads a second pass
  EXPECT_EQ(mSettings.peptidesCount.value, static_cast<int>(first.size()));
  mSettings.createOrSearch.value = 2;
  // Cleared so that the check below cannot pass on the value left by the previous call.
  mSettings.peptidesCount.value = 0;
  mSettings.CountPeptides(mSource);  // takes the count of the pass just made
  EXPECT_EQ(mSettings.peptidesCount.value, static_cast<int>(first.size()));
}

}  // namespace
