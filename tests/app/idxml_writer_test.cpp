// Writes idXML files and reads them back with OpenMS itself.

#include "app/idxml_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/report_phase.h"
#include "app_test_support.h"
#include "demo_search.h"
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

// Every file of the folder by name, the idXML files without the date of their run (two stores
// of the same identifications differ in it alone). Temporaries left behind show up too.
std::map<std::string, std::string> FolderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : test_support::FileNames(folder)) {
    files[name] = app_test::WithoutRunDate(app_test::ReadFile(folder + "/" + name));
  }
  return files;
}

// What a writer leaves in an emptied folder: the files and the warnings. combinations < 0 is
// WriteIdXMLFile, otherwise WriteIdXMLFiles with that many combinations.
struct cWritten {
  std::map<std::string, std::string> files;
  std::vector<std::string> warnings;
  bool operator==(const cWritten& other) const {
    return files == other.files && warnings == other.warnings;
  }
};

cWritten WriteIntoEmptyFolder(const cIdXMLSearch& search, int combinations, int stores) {
  const std::string& folder = search.settings->indexDir.value;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove_all(entry.path());
  }
  cWritten written;
  written.warnings = combinations < 0 ? WriteIdXMLFile(search, stores)
                                      : WriteIdXMLFiles(search, combinations, stores);
  written.files = FolderFiles(folder);
  return written;
}

// The written files must be what one store of each file writes, whatever the number of parts
// each file is stored in (0: the writer's choice).
void ExpectPartsSpliceIntoOneStore(const cIdXMLSearch& search, int combinations) {
  const cWritten whole = WriteIntoEmptyFolder(search, combinations, 1);
  ASSERT_FALSE(whole.files.empty());
  for (const int stores : {2, 3, 7, 1000, 0}) {
    SCOPED_TRACE(stores);
    EXPECT_TRUE(WriteIntoEmptyFolder(search, combinations, stores) == whole);
  }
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
  search.charges = {2, 3};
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
  // Proteins in database order; TRFE_BOVIN is never used.
  EXPECT_EQ(Accessions(run), (std::vector<std::string>{"ALBU_BOVIN", "CASA1_BOVIN"}));

  const auto& parameters = run.getSearchParameters();
  EXPECT_EQ(parameters.db, "db/bovine.fasta");
  EXPECT_EQ(parameters.mass_type, OpenMS::ProteinIdentification::MONOISOTOPIC);
  EXPECT_EQ(parameters.digestion_enzyme.getName(), "Trypsin");
  EXPECT_EQ(parameters.enzyme_term_specificity, OpenMS::EnzymaticDigestion::SPEC_FULL);
  EXPECT_EQ(parameters.charges, "+2, +3");
  EXPECT_EQ(parameters.getChargeRange(), std::make_pair(2, 3));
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

// A peptide two proteins share was two PeptideHits of one sequence and score: OpenMS's tools
// counted two PSMs for the spectrum, and keeping the best hit kept one protein, which one
// depending on the order the program mode found them in.
TEST_F(IdXMLWriterTest, APeptideSeveralProteinsShareIsOneHitWithEachAsEvidenceInDatabaseOrder) {
  search.spectra = {
      {0, 2, 10.0f, 400.0f,
       {{"YLYEIAR", 0.1, 2},
        {"YLYEIAR", 0.1, 0},
        {"LVNELTEFAK", 0.2, 1},
        {"YLYEIAR", 0.1, 2},  // a second place in the same protein
        {"YLYEIAM(Oxidation)R", 0.3, 0},
        {"YLYEIAR", 0.4, -1}}},  // no protein: adds no evidence
  };
  (void)WriteIdXMLFile(search);
  const cLoaded loaded = LoadIdXML(File("spectra.IdXML"));
  ASSERT_EQ(loaded.proteins.size(), 1u);
  // Database order, not the order of first use (CASA1_BOVIN first).
  EXPECT_EQ(Accessions(loaded.proteins[0]),
            (std::vector<std::string>{"ALBU_BOVIN", "TRFE_BOVIN", "CASA1_BOVIN"}));
  ASSERT_EQ(loaded.peptides.size(), 1u);
  const std::vector<OpenMS::PeptideHit>& hits = loaded.peptides[0].getHits();
  ASSERT_EQ(hits.size(), 3u);
  const auto evidences = [](const OpenMS::PeptideHit& hit) {
    std::vector<std::string> accessions;
    for (const OpenMS::PeptideEvidence& evidence : hit.getPeptideEvidences()) {
      accessions.push_back(evidence.getProteinAccession());
    }
    return accessions;
  };
  EXPECT_EQ(hits[0].getSequence().toString(), "YLYEIAR");
  EXPECT_DOUBLE_EQ(hits[0].getScore(), 0.1);
  EXPECT_EQ(evidences(hits[0]), (std::vector<std::string>{"ALBU_BOVIN", "CASA1_BOVIN"}));
  EXPECT_EQ(hits[1].getSequence().toString(), "LVNELTEFAK");
  EXPECT_EQ(evidences(hits[1]), (std::vector<std::string>{"TRFE_BOVIN"}));
  EXPECT_EQ(hits[2].getSequence().toString(), "YLYEIAM(Oxidation)R");
  EXPECT_EQ(evidences(hits[2]), (std::vector<std::string>{"ALBU_BOVIN"}));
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

TEST_F(IdXMLWriterTest, PartsStoredOnEveryCoreSpliceIntoTheBytesOfOneStore) {
  mVariable.PushBack(Definition(123.456f, "M", "(Mystery)"));
  const char* const texts[] = {"LVNELTEFAK", "C(Carbamidomethyl)EPM(Oxidation)K",
                               "(Acetyl)PEPTIDEK", "YLYEIAR", "PEPM(Mystery)K", "PEPS(Undefined)K"};
  // Slots 3i and 3i + 1: files 0 and 1 of three, file 2 empty; every seventh spectrum without
  // hits.
  for (int i = 0; i < 40; ++i) {
    cIdXMLSpectrum spectrum{3 * i + i % 2, 2 + i % 3, 100.0f + i, 400.5f + i, {}};
    for (int j = 0; i % 7 != 0 && j < 1 + i % 4; ++j) {
      spectrum.hits.push_back({texts[(i + j) % 6], 0.1 * (j + 1), (i + j) % 3});
    }
    search.spectra.push_back(spectrum);
  }
  search.charges = {2, 3, 4};
  testing::internal::CaptureStdout();
  ExpectPartsSpliceIntoOneStore(search, -1);
  ExpectPartsSpliceIntoOneStore(search, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const cWritten files = WriteIntoEmptyFolder(search, 2, 5);
  EXPECT_EQ(files.warnings.size(), 2u);  // (Mystery) and (Undefined), once each
  std::vector<std::string> names;
  for (const auto& [name, text] : files.files) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"spectra_000.IdXML", "spectra_001.IdXML",
                                             "spectra_002.IdXML"}));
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

// The enzyme was trypsin for rule 0 and OpenMS's unknown enzyme for every other rule, with no
// specificity: PeptideIndexer warned and assumed fully tryptic peptides.
TEST_F(IdXMLWriterTest, EveryRuleOpenMSKnowsIsNamedWithItsSpecificity) {
  struct Case {
    int rule;
    const char* name;
    OpenMS::EnzymaticDigestion::Specificity specificity;
  };
  constexpr auto kFull = OpenMS::EnzymaticDigestion::SPEC_FULL;
  constexpr auto kNone = OpenMS::EnzymaticDigestion::SPEC_NONE;  // a rule OpenMS cannot check
  const Case cases[] = {
      {0, "Trypsin", kFull},         {1, "Trypsin/P", kFull},      {2, "Arg-C", kFull},
      {3, "Asp-N/B", kFull},         {4, "CNBr", kFull},           {5, "unknown_enzyme", kNone},
      {6, "unknown_enzyme", kNone},  {7, "Lys-C/P", kFull},        {8, "PepsinA", kFull},
      {9, "unknown_enzyme", kNone},  {10, "unknown_enzyme", kNone}, {11, "no cleavage", kFull},
      {-1, "no cleavage", kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    mSettings.enzyme.value = c.rule;
    (void)WriteIdXMLFile(search);
    const cLoaded loaded = LoadIdXML(File("spectra.IdXML"));
    ASSERT_EQ(loaded.proteins.size(), 1u);
    const auto& parameters = loaded.proteins[0].getSearchParameters();
    EXPECT_EQ(parameters.digestion_enzyme.getName(), c.name);
    EXPECT_EQ(parameters.enzyme_term_specificity, c.specificity);
  }
}

TEST_F(IdXMLWriterTest, NegativeMissedCleavagesDaltonPrecursorsAndNoSpectra) {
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
  EXPECT_EQ(parameters.missed_cleavages, 0u);
  EXPECT_NEAR(parameters.precursor_mass_tolerance, 0.5, 1e-9);
  EXPECT_FALSE(parameters.precursor_mass_tolerance_ppm);
  EXPECT_TRUE(parameters.fixed_modifications.empty());
  EXPECT_EQ(parameters.charges, "");
}

TEST_F(IdXMLWriterDeathTest, AFileThatCannotBeWrittenEndsTheRunNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mSettings.indexDir.value = File("missing");
  EXPECT_EXIT(app_test::WithStdoutOnStderr([&] { (void)WriteIdXMLFile(search); }),
              testing::ExitedWithCode(1),
              "^Could not write the idXML file '.*/missing/spectra\\.IdXML': .+\n$");
}

// OpenMS does not check its writes: a part cut short by the file-size limit must end the run
// as a whole file cut short does, and so must a splice that outgrows the limit; the old file
// stays and no temporary is left.
TEST_F(IdXMLWriterDeathTest, APartCutShortEndsTheRunAndLeavesTheOldFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int i = 0; i < 40; ++i) {
    search.spectra.push_back({i, 2, 100.0f + i, 400.5f + i, {{"LVNELTEFAK", 0.1, i % 3}}});
  }
  (void)WriteIdXMLFile(search);
  const std::uintmax_t size = std::filesystem::file_size(File("spectra.IdXML"));
  std::ofstream(File("spectra.IdXML")) << "old";
  struct Case {
    std::uintmax_t limit;
    const char* reason;
  };
  const Case cases[] = {
      {size / 10, "it came out incomplete \\([0-9]+ bytes\\): the disk may be full or the file "
                  "size limited"},  // every part
      {size - 64, "File too large"},  // only the spliced file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EXIT(app_test::WithStdoutOnStderr([&] {
                  test_support::LimitFileSize(c.limit);
                  (void)WriteIdXMLFile(search, 3);
                }),
                testing::ExitedWithCode(1),
                std::string("^Could not write the idXML file '.*/spectra\\.IdXML': ") +
                    c.reason + "\n$");
    const std::map<std::string, std::string> files = FolderFiles(mDir.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, "old");
  }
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

// The demo, and the demo with a variable modification in both phases and one file per
// combination: the files stored in parts are those of one store.
TEST(IdXMLWriterDemo, PartsSpliceIntoOneStoreWithAndWithoutModifications) {
  const std::string modifications =
      "variablePTMs=M(Oxidation)15.994915\nmaxVariableModificationsPerSpectrum=1\n"
      "queryPhasePTMsEnabled=1\nrerankingPhasePTMsEnabled=1\ngenerateMoreIdXMLFiles=1\n";
  for (const std::string& extra : {std::string(), modifications}) {
    SCOPED_TRACE(extra);
    cTempDir input;
    (void)app_test::SearchDemoInProcess(
        input.Path(), extra, [&](cJobRun& run, const cSearchDriver& driver) {
          cTempDir output;
          spectrometrySettings settings;
          settings.Assign(run.settings);
          settings.indexDir.value = output.Path();
          const cIdXMLSearch search =
              MakeIdXMLSearch(run.job.querySet, run.proteins, settings,
                              &driver.FixedModifications(), &run.variableModifications);
          EXPECT_GT(search.spectra.size(), 40u);
          ExpectPartsSpliceIntoOneStore(search, extra.empty() ? -1 : run.combinationCount);
        });
  }
}

}  // namespace
