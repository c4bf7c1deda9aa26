// Writes idXML files and reads them back with OpenMS itself.

#include "app/idxml_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "idxml_readback.h"

namespace {

using app_test::cTempDir;

using cLoaded = app_test::cLoadedIdXML;
using app_test::LoadIdXML;

std::vector<std::string> Accessions(const OpenMS::ProteinIdentification& run) {
  std::vector<std::string> accessions;
  for (const OpenMS::ProteinHit& hit : run.getHits()) {
    accessions.push_back(hit.getAccession());
  }
  return accessions;
}

std::vector<std::string> Strings(const std::vector<OpenMS::String>& texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

cModification Definition(float mass, const char* residues, const char* label, bool nTerm = false) {
  cModification definition;
  definition.mMass = mass;
  definition.mResidues = residues;
  definition.mLabel = label;
  definition.mNTerm = nTerm;
  return definition;
}

// A search on a temporary index directory, with the settings and modification lists a small
// tryptic search would have.
class IdXMLWriterTest : public testing::Test {
 protected:
  IdXMLWriterTest() {
    mSettings.indexDir.value = mDir.Path();
    mSettings.mgfFile.value = "data.old/spectra.mgf";
    mSettings.fastaSrc.value = "db/bovine.fasta";
    mSettings.enzyme.value = 0;
    mSettings.missedCleavageSites.value = 1;
    mSettings.massErrorTolerance.value = 0.4f;
    mSettings.precursorMassTolerance.value = 10.0f;
    mSettings.precursorUnits.value = 0;
    mFixed.PushBack(Definition(57.021464f, "C", "(Carbamidomethyl)"));
    mVariable.PushBack(Definition(15.994915f, "M", "(Oxidation)"));
    mVariable.PushBack(Definition(42.010565f, "[", "(Acetyl)", true));
    mVariable.PushBack(Definition(-17.026549f, "Q", "(Gln->pyro-Glu)", true));
    search.settings = &mSettings;
    search.fixedModifications = &mFixed;
    search.variableModifications = &mVariable;
    search.proteinAccessions = {"ALBU_BOVIN", "TRFE_BOVIN", "CASA1_BOVIN"};
  }

  std::string File(const std::string& name) const { return mDir.File(name); }

  cTempDir mDir;
  spectrometrySettings mSettings;
  QEL::cArray<cModification> mFixed;
  QEL::cArray<cModification> mVariable;
  cIdXMLSearch search;
};

using IdXMLWriterDeathTest = IdXMLWriterTest;

TEST_F(IdXMLWriterTest, OneFileHoldsTheReportedSpectraAsOpenMSReadsThem) {
  search.spectra = {
      {0, 2, 120.5f, 500.25f,
       {{"LVNELTEFAK", 0.125, 0}, {"C(Carbamidomethyl)EPM(Oxidation)K", 0.25, 2}}},
      {4, 2, 130.0f, 600.5f, {}},  // no hits: idXML has no place for it
      {8, 3, 140.25f, 700.75f, {{"(Acetyl)PEPTIDEK", 0.375, 2}, {"YLYEIAR", 0.5, 0}}},
  };
  testing::internal::CaptureStdout();
  const std::vector<std::string> warnings = WriteIdXMLFile(search);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // OpenMS adds no line of its own
  EXPECT_TRUE(warnings.empty());

  const cLoaded loaded = LoadIdXML(File("spectra.IdXML"));
  ASSERT_EQ(loaded.proteins.size(), 1u);
  const OpenMS::ProteinIdentification& run = loaded.proteins[0];
  EXPECT_EQ(run.getSearchEngine(), "Kestrum");
  EXPECT_EQ(run.getSearchEngineVersion(), "1.1");
  EXPECT_EQ(run.getScoreType(), "Kestrum");
  EXPECT_FALSE(run.isHigherScoreBetter());
  // Proteins in order of first use; TRFE_BOVIN is never used.
  EXPECT_EQ(Accessions(run), (std::vector<std::string>{"ALBU_BOVIN", "CASA1_BOVIN"}));

  const auto& parameters = run.getSearchParameters();
  EXPECT_EQ(parameters.db, "db/bovine.fasta");
  EXPECT_EQ(parameters.mass_type, OpenMS::ProteinIdentification::MONOISOTOPIC);
  EXPECT_EQ(parameters.digestion_enzyme.getName(), "Trypsin");
  EXPECT_EQ(parameters.missed_cleavages, 1u);
  EXPECT_NEAR(parameters.fragment_mass_tolerance, 0.4, 1e-6);
  EXPECT_FALSE(parameters.fragment_mass_tolerance_ppm);
  EXPECT_NEAR(parameters.precursor_mass_tolerance, 10.0, 1e-9);
  EXPECT_TRUE(parameters.precursor_mass_tolerance_ppm);
  EXPECT_EQ(Strings(parameters.fixed_modifications),
            (std::vector<std::string>{"Carbamidomethyl (C)"}));
  EXPECT_EQ(Strings(parameters.variable_modifications),
            (std::vector<std::string>{"Oxidation (M)", "Acetyl (N-term)",
                                      "Gln->pyro-Glu (N-term Q)"}));

  ASSERT_EQ(loaded.peptides.size(), 2u);
  const OpenMS::PeptideIdentification& first = loaded.peptides[0];
  EXPECT_EQ(first.getScoreType(), "Kestrum");
  EXPECT_FALSE(first.isHigherScoreBetter());
  EXPECT_DOUBLE_EQ(first.getRT(), 120.5);
  EXPECT_DOUBLE_EQ(first.getMZ(), 500.25);
  ASSERT_EQ(first.getHits().size(), 2u);
  EXPECT_EQ(first.getHits()[0].getSequence().toString(), "LVNELTEFAK");
  EXPECT_EQ(first.getHits()[0].getCharge(), 2);
  EXPECT_DOUBLE_EQ(first.getHits()[0].getScore(), 0.125);
  EXPECT_EQ(first.getHits()[0].extractProteinAccessionsSet(),
            std::set<OpenMS::String>{"ALBU_BOVIN"});
  EXPECT_EQ(first.getHits()[1].getSequence().toString(), "C(Carbamidomethyl)EPM(Oxidation)K");
  EXPECT_EQ(first.getHits()[1].extractProteinAccessionsSet(),
            std::set<OpenMS::String>{"CASA1_BOVIN"});

  const OpenMS::PeptideIdentification& second = loaded.peptides[1];
  EXPECT_DOUBLE_EQ(second.getRT(), 140.25);
  EXPECT_DOUBLE_EQ(second.getMZ(), 700.75);
  ASSERT_EQ(second.getHits().size(), 2u);
  EXPECT_EQ(second.getHits()[0].getSequence().toString(), ".(Acetyl)PEPTIDEK");
  EXPECT_EQ(second.getHits()[0].getCharge(), 3);
  EXPECT_EQ(second.getHits()[1].extractProteinAccessionsSet(),
            std::set<OpenMS::String>{"ALBU_BOVIN"});
}

TEST_F(IdXMLWriterTest, OneFilePerCombinationAllWrittenAlsoWhenEmpty) {
  // Three combinations: four slots per spectrum, slot index mod 4 picks the file.
  search.spectra = {
      {0, 2, 10.0f, 400.0f, {{"LVNELTEFAK", 0.1, 0}}},
      {4, 2, 20.0f, 450.0f, {{"YLYEIAR", 0.2, 1}}},
      {9, 2, 30.0f, 500.0f, {{"PEPM(Oxidation)K", 0.3, 2}}},
  };
  testing::internal::CaptureStdout();
  const std::vector<std::string> warnings = WriteIdXMLFiles(search, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(warnings.empty());

  const std::vector<std::vector<std::string>> expectedAccessions = {
      {"ALBU_BOVIN", "TRFE_BOVIN"}, {"CASA1_BOVIN"}, {}, {}};
  const std::vector<std::size_t> expectedIdentifications = {2, 1, 0, 0};
  for (int k = 0; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const std::string path = File("spectra_00" + std::to_string(k) + ".IdXML");
    ASSERT_TRUE(std::filesystem::exists(path));
    const cLoaded loaded = LoadIdXML(path);
    ASSERT_EQ(loaded.proteins.size(), 1u);
    EXPECT_EQ(loaded.proteins[0].getSearchEngine(), "Kestrum");
    EXPECT_EQ(loaded.proteins[0].getScoreType(), "");  // this writer names no score type
    EXPECT_EQ(Accessions(loaded.proteins[0]), expectedAccessions[k]);
    EXPECT_EQ(loaded.peptides.size(), expectedIdentifications[k]);
  }
  EXPECT_FALSE(std::filesystem::exists(File("spectra_004.IdXML")));
}

// A label OpenMS does not know used to throw from AASequence::fromString after the whole search
// and end the run; it is now written as a mass delta, with one warning per label.
TEST_F(IdXMLWriterTest, UnknownLabelsBecomeMassDeltasWithOneWarningEach) {
  mVariable.PushBack(Definition(123.456f, "M", "(Mystery)"));
  mVariable.PushBack(Definition(77.5f, "[", "(FrontMystery)", true));
  search.spectra = {
      {0, 2, 10.0f, 400.0f, {{"PEPM(Mystery)K", 0.1, 0}, {"M(Oxidation)EPM(Mystery)K", 0.2, 0}}},
      {1, 2, 20.0f, 450.0f, {{"(FrontMystery)PEPK", 0.3, 1}, {"PEPS(Undefined)K", 0.4, 1}}},
  };
  testing::internal::CaptureStdout();
  const std::vector<std::string> warnings = WriteIdXMLFile(search);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("(Mystery)"), std::string::npos);
  EXPECT_NE(warnings[0].find("[+123.456001]"), std::string::npos);
  EXPECT_NE(warnings[1].find("(FrontMystery)"), std::string::npos);
  EXPECT_NE(warnings[2].find("(Undefined)"), std::string::npos);

  const cLoaded loaded = LoadIdXML(File("spectra.IdXML"));
  ASSERT_EQ(loaded.peptides.size(), 2u);
  ASSERT_EQ(loaded.peptides[0].getHits().size(), 2u);
  ASSERT_EQ(loaded.peptides[1].getHits().size(), 2u);
  const auto mass = [](const char* text) {
    return OpenMS::AASequence::fromString(text).getMonoWeight();
  };
  const OpenMS::AASequence& delta = loaded.peptides[0].getHits()[0].getSequence();
  EXPECT_NEAR(delta.getMonoWeight(), mass("PEPMK") + 123.456, 1e-3);
  // A known label beside an unknown one keeps its name.
  const std::string mixed = loaded.peptides[0].getHits()[1].getSequence().toString();
  EXPECT_EQ(mixed.rfind("M(Oxidation)", 0), 0u) << mixed;
  EXPECT_NEAR(loaded.peptides[0].getHits()[1].getSequence().getMonoWeight(),
              mass("M(Oxidation)EPMK") + 123.456, 1e-3);
  EXPECT_NEAR(loaded.peptides[1].getHits()[0].getSequence().getMonoWeight(), mass("PEPK") + 77.5,
              1e-3);
  // No definition gives the mass of (Undefined): the hit is written without it.
  EXPECT_EQ(loaded.peptides[1].getHits()[1].getSequence().toString(), "PEPSK");
}

TEST_F(IdXMLWriterTest, OtherEnzymesNegativeMissedCleavagesAndDaltonPrecursors) {
  mSettings.enzyme.value = 3;  // a trypsin-like rule is still not trypsin
  mSettings.missedCleavageSites.value = -1;
  mSettings.precursorUnits.value = 1;
  mSettings.precursorMassTolerance.value = 0.5f;
  search.fixedModifications = nullptr;
  mVariable.Clear();
  (void)WriteIdXMLFile(search);
  const cLoaded loaded = LoadIdXML(File("spectra.IdXML"));
  ASSERT_EQ(loaded.proteins.size(), 1u);
  EXPECT_TRUE(loaded.proteins[0].getHits().empty());
  EXPECT_TRUE(loaded.peptides.empty());
  const auto& parameters = loaded.proteins[0].getSearchParameters();
  EXPECT_EQ(parameters.digestion_enzyme.getName(), "unknown_enzyme");
  EXPECT_EQ(parameters.missed_cleavages, 0u);
  EXPECT_NEAR(parameters.precursor_mass_tolerance, 0.5, 1e-9);
  EXPECT_FALSE(parameters.precursor_mass_tolerance_ppm);
  EXPECT_TRUE(parameters.fixed_modifications.empty());
}

TEST_F(IdXMLWriterDeathTest, AFileThatCannotBeWrittenEndsTheRunNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mSettings.indexDir.value = File("missing");
  EXPECT_EXIT(app_test::WithStdoutOnStderr([&] { (void)WriteIdXMLFile(search); }),
              testing::ExitedWithCode(1),
              "^Could not write the idXML file '.*/missing/spectra\\.IdXML': .+\n$");
}

TEST(IdXMLPath, OutputPaths) {
  struct Case {
    const char* indexDir;
    const char* mgfFile;
    int fileNumber;
    const char* expected;
  };
  const Case cases[] = {
      {"idx", "spectra/run.1.mgf", -1, "idx/run.1.IdXML"},
      {"idx", "data.old/spectra", -1, "idx/spectra.IdXML"},  // a folder's dot is no extension
      {"idx/", "run.mgf", -1, "idx/run.IdXML"},
      {"", "run.mgf", -1, "run.IdXML"},  // empty: the current directory, not the root
      {"idx", "run.mgf", 0, "idx/run_000.IdXML"},
      {"idx", "/abs/run.mgf", 12, "idx/run_012.IdXML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(IdXMLPath(c.indexDir, c.mgfFile, c.fileNumber), c.expected);
  }
}

}  // namespace
