// The built program run as a user runs it: a search over a small fixture and over the bundled
// demo run in temporary directories, the refused settings, and what each leaves on standard
// output, in files and in its exit code.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/html_report.h"
#include "app_test_support.h"
#include "idxml_readback.h"
#include "search_fixture.h"
#include "test_paths.h"

#ifdef KESTRUM_PROGRAM

namespace {

using app_test::cProcessResult;
using app_test::cSearchSettings;
using app_test::cTempDir;
using app_test::EndsWith;
using app_test::ReadFile;
using app_test::RunId;
using app_test::RunKestrum;

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The report without the lines that change from run to run: times, the thread count and the
// index mode.
std::string StableReportLines(const std::string& report) {
  static const char* const kVarying[] = {
      "average query time", "total query", "query speed-up", "clustering time",
      "reranking time",     "total real time", "numOfThreads", "createOrSearch"};
  std::istringstream in(report);
  std::string stable;
  std::string line;
  while (std::getline(in, line)) {
    if (std::none_of(std::begin(kVarying), std::end(kVarying),
                     [&line](const char* start) { return StartsWith(line, start); })) {
      stable += line + "\n";
    }
  }
  return stable;
}

// The value of the first "name: value" line of the output.
std::string LineValue(const std::string& output, const std::string& name) {
  const std::size_t at = output.find("\n" + name + ": ");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t start = at + name.size() + 3;
  return output.substr(start, output.find('\n', start) - start);
}

class SearchProcess : public testing::Test {
 protected:
  SearchProcess() : mSettings(mDir.Path()) {
    app_test::WriteFixtureInputs(mDir.Path());
  }

  cProcessResult Run(const std::string& threads = "2") {
    mSettings.Write(mDir.File("search.settings"));
    return RunKestrum(mDir.File("search.settings") + " " + threads, mDir.Path());
  }

  cTempDir mDir;
  cSearchSettings mSettings;
};

TEST_F(SearchProcess, BuildsTheIndexSearchesAndReportsThenSearchesTheIndexAgain) {
  const cProcessResult built = Run();
  ASSERT_EQ(built.exitCode, 0) << built.output;
  const std::string report = ReadFile(mDir.File("report.txt"));
  // Every report line reaches the console too, at its place.
  EXPECT_NE(built.output.find(report), std::string::npos);
  EXPECT_EQ(built.output.rfind("QEL started...\n\nLoading settings: ", 0), 0u);
  EXPECT_NE(built.output.find("Program mode: SEQUENTIAL SCAN\n"), std::string::npos);
  EXPECT_NE(built.output.find("Successfully created.\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(built.output, "\nclosing sequential file...\n\n...QEL terminated\n"));

  EXPECT_EQ(report.rfind("programMode: 0\ncreateOrSearch: 2\nindexDir: ", 0), 0u);
  EXPECT_NE(report.find("\nfixedPTMs: C(Carbamidomethyl)57.021464\n"), std::string::npos);
  EXPECT_NE(report.find("\nmassErrorTolerance: 0.400\n"), std::string::npos);
  EXPECT_NE(report.find("\npeptides count: 29\n\nLoading the query set... ok\n\n"
                        "PTM queries:\n0: unmodified\nCombinations of theoretical spectra: 1\n\n"
                        "Parsing the query set... ok\nNumber of queries: 4\n\n"
                        "setSize: 4\nquery type: 0\n\n"
                        // Each protein and its partner: the three of the database.
                        "proteins matched: 3\nrefinement started\n\n"
                        "setSize: 4\nquery type: 0\nrefinement finished\n"
                        "mapping to proteins\nscoring\nsorting\nclearing\nsorting\n\n\n"
                        "Generating idXML... ok\n\naverage query time (process): "),
            std::string::npos);
  // Each kNN query measures the one peptide of its precursor window, and the refinement scores
  // it again.
  EXPECT_NE(report.find("\ntotal DC: 8\naverage DC: 2.000\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(report, "\nproteins count: 3\npeptides count: 29\n"
                               "number of spectra: 4\nqueries performed: 4\n"));
  for (const char* extension : {".mseq", ".mseqmeta", ".mseqch1"}) {
    EXPECT_TRUE(std::filesystem::exists(mDir.File(std::string("fixture") + extension)))
        << extension;
  }

  // Searching the index built before reads it without writing it.
  const std::string chunk = ReadFile(mDir.File("fixture.mseqch1"));
  const std::string metadata = ReadFile(mDir.File("fixture.mseqmeta"));
  mSettings.Set("createOrSearch", "0");
  const cProcessResult searched = Run();
  ASSERT_EQ(searched.exitCode, 0) << searched.output;
  EXPECT_EQ(searched.output.find("\nIndexing... "), std::string::npos);
  EXPECT_NE(searched.output.find("Program mode: SEQUENTIAL SCAN\n"), std::string::npos);
  EXPECT_EQ(StableReportLines(ReadFile(mDir.File("report.txt"))), StableReportLines(report));
  EXPECT_EQ(ReadFile(mDir.File("fixture.mseqch1")), chunk);
  EXPECT_EQ(ReadFile(mDir.File("fixture.mseqmeta")), metadata);
}

TEST_F(SearchProcess, AReportNameGetsTheStartTimeUnlessReportsAreOverwritten) {
  mSettings.Set("overwriteReports", "0");
  ASSERT_EQ(Run().exitCode, 0);
  std::vector<std::string> reports;
  for (const std::string& name : test_support::FileNames(mDir.Path())) {
    if (name.rfind("report", 0) == 0) {
      reports.push_back(name);
    }
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(StartsWith(reports[0], "report_") && EndsWith(reports[0], ".txt") &&
              IsDigits(reports[0].substr(7, reports[0].size() - 11)))
      << reports[0];
}

TEST_F(SearchProcess, SkippedMgfRecordsAreCountedAfterParsing) {
  // Regression: records without a charge or with too few peaks vanished without a word; a
  // missing PEPMASS counted as too few peaks; negative ion mode was searched as positive; a
  // last record without END IONS and a spectrum of several charges went unsaid.
  std::string fixture = app_test::FixtureMgf();
  fixture.replace(fixture.find("CHARGE=2+"), 9, "CHARGE=2+ and 3+");
  std::ofstream(mDir.File("skips.mgf"))
      << fixture
      << "BEGIN IONS\nPEPMASS=500.5\n100 1\n200 2\nEND IONS\n"
      << "BEGIN IONS\nPEPMASS=500.5\nCHARGE=2+\n100 1\nEND IONS\n"
      << "BEGIN IONS\nPEPMASS=500.5\nCHARGE=1-\n100 1\n200 2\nEND IONS\n"
      << "BEGIN IONS\nTITLE=no precursor\nCHARGE=2+\n100 1\n200 2\nEND IONS\n"
      << "BEGIN IONS\nPEPMASS=500.5\nCHARGE=2+\n100 1\n200 2\n";
  mSettings.Set("mgfFile", mDir.File("skips.mgf"));
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string line =
      "Parsing the query set... ok\nSkipped 5 MGF records: 1 without a positive charge, 1 with a "
      "negative charge (negative ion mode is not searched), 1 without a positive PEPMASS, 1 with "
      "fewer than 5 peaks after peak selection, 1 without END IONS.\n"
      "warning - 1 MGF record lists more than one charge (the first: 'fixture.0'): only the "
      "first charge of a record is searched.\nNumber of queries: 4\n";
  EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
  EXPECT_NE(ReadFile(mDir.File("report.txt")).find(line), std::string::npos);
}

TEST_F(SearchProcess, ASelenocysteinePeptideIsFoundAtItsTrueMass) {
  // Regression: U weighed as the free amino acid, 18.0106 Da above its residue, so the peptide
  // at its true m/z got no hit (18 Da heavier it did).
  constexpr double kGlycine = 57.02146372;          // C2H3NO
  constexpr double kSelenocysteine = 150.95363508;  // C3H5NOSe
  std::ofstream(mDir.File("proteins.fasta"))
      << app_test::kFixtureFasta << ">sp|P4|SELU_TEST Selenoprotein fragment\nMGKSAUGLEPVTDLAWKR\n";
  // The b and y ions of SAUGLEPVTDLAWK: those of SAGGLEPVTDLAWK with its third residue a
  // selenocysteine.
  std::ofstream(mDir.File("spectra.mgf"))
      << app_test::PeptideRecord("SAGGLEPVTDLAWK", 0, 2, kSelenocysteine - kGlycine);
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto identifications = app_test::LoadIdXML(mDir.File("spectra.IdXML")).peptides;
  ASSERT_EQ(identifications.size(), 1u) << result.output;
  ASSERT_FALSE(identifications[0].getHits().empty());
  EXPECT_EQ(identifications[0].getHits()[0].getSequence().toString(), "SAUGLEPVTDLAWK");
}

TEST_F(SearchProcess, AnEmptyMgfFileIsASearchOfNoQueries) {
  std::ofstream(mDir.File("empty.mgf")) << "\n";
  mSettings.Set("mgfFile", mDir.File("empty.mgf"));
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string report = ReadFile(mDir.File("report.txt"));
  EXPECT_NE(report.find("\nNumber of queries: 0\nwarning - no spectrum was loaded from '" +
                        mDir.File("empty.mgf") +
                        "', so nothing is searched: it holds no BEGIN IONS record.\n"
                        "\nproteins matched: 0\nrefinement started\n"
                        "refinement finished\nmapping to proteins\nscoring\nsorting\nclearing\n"
                        "sorting\n\n\nGenerating idXML... ok\n\n"
                        "average query time (process): 0.000\naverage query time (real): 0.000\n"),
            std::string::npos);
  // The idXML file is written all the same, without identifications.
  EXPECT_TRUE(std::filesystem::exists(mDir.File("empty.IdXML")));
  EXPECT_NE(report.find("\nquery speed-up: 0.000\n"), std::string::npos);
  EXPECT_NE(report.find("\naverage DC: 0.000\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(report, "\nnumber of spectra: 0\nqueries performed: 0\n"));
}

TEST_F(SearchProcess, RefusedRunsEndWithOneLineAndExitCodeOne) {
  const std::string dir = mDir.Path();
  struct Case {
    const char* key;
    std::string value;
    std::string end;  // the end of the output
    const char* otherKey = "sequentialFileName";
    const char* otherValue = "fixture";
  };
  const Case cases[] = {
      // Found before the database is read.
      {"mgfFile", dir + "/none.mgf",
       "refused.settings\n\nCould not open file '" + dir + "/none.mgf'\n"},
      {"mgfFile", dir, "refused.settings\n\nCould not open file '" + dir + "'\n"},
      // Found before the index is built.
      {"simpleReportFile", dir + "/missing/report.txt",
       "refused.settings\n\nCould not create the report file '" + dir +
           "/missing/report.txt': its folder '" + dir +
           "/missing' cannot be reached: No such file or directory\n"},
      // A line that ends the run never continues the line before.
      {"programMode", "7", "Program mode: \nNot implemented.\n"},
      // Refused as the settings are read, naming the value.
      {"programMode", "9",
       "refused.settings\n\nNo program mode has been selected. (programMode = 9; allowed 0 to "
       "8: 0 sequential file, 1 pivot table, 2 PM-tree, 3 to 6 experiments, 8 precursor "
       "filter)\n"},
      {"programMode", "-1", "\nNo program mode has been selected. (programMode = -1; allowed 0 to 8: "
       "0 sequential file, 1 pivot table, 2 PM-tree, 3 to 6 experiments, 8 precursor filter)\n"},
      {"fixedPTMs", "C(Carbamidomethyl)57.021464;C(Other)1.0",
       "\nerror - multiple fixed modifications defined for the same amino acid. C has "
       "(Carbamidomethyl) and (Other).\n"},
      {"createOrSearch", "0", "Unable to open the index !\n", "sequentialFileName", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "=" << c.value);
    cSearchSettings settings(dir);
    settings.Set(c.key, c.value).Set(c.otherKey, c.otherValue);
    settings.Write(mDir.File("refused.settings"));
    const cProcessResult result = RunKestrum(mDir.File("refused.settings") + " 1", dir);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output, c.end)) << result.output;
  }
}

// The page's validation summary gave the share of query slots searched (100.00% after every
// run) as the correctness and counted each spectrum once per modification variant, and a
// spectrum without a PEPTIDE line was shown as a wrong interpretation.
TEST_F(SearchProcess, TheHtmlValidationFiguresAreThoseOfTheTextReport) {
  using app_test::PeptideRecord;
  // A correct, a wrong and an unannotated spectrum, and an oxidised one that only a search
  // with the variable modification identifies.
  std::string wrong = PeptideRecord("LVNELTEFAK", 1);
  wrong.replace(wrong.find("PEPTIDE=LVNELTEFAK"), 18, "PEPTIDE=LFTGHPETLEK");
  std::string unannotated = PeptideRecord("LFTGHPETLEK", 2);
  unannotated.erase(unannotated.find("PEPTIDE="), std::string("PEPTIDE=LFTGHPETLEK\n").size());
  std::ofstream(mDir.File("spectra.mgf"))
      << PeptideRecord("DLGEEHFK", 0) + wrong + unannotated +
             PeptideRecord("MGLSDGEWQQVLNVWGK", 3, 0, 15.994915);
  mSettings.Set("validationMode", "1")
      .Set("reportSpectraDetails", "1")
      .Set("reportPeptides", "3")
      .Set("generateHTMLReport", "1")
      .Set("htmlReportFile", mDir.File("report.html"));
  struct cCase {
    const char* variablePTMs;
    const char* total;
    const char* share;
  };
  const cCase cases[] = {{"", "1/4", "25.00"}, {"M(Oxidation)15.994915", "2/4", "50.00"}};
  for (const cCase& c : cases) {
    SCOPED_TRACE(c.variablePTMs);
    mSettings.Set("variablePTMs", c.variablePTMs)
        .Set("maxVariableModificationsPerSpectrum", *c.variablePTMs == '\0' ? "0" : "1")
        .Set("queryPhasePTMsEnabled", "1")
        .Set("rerankingPhasePTMsEnabled", "1");
    const cProcessResult result = Run();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(LineValue(ReadFile(mDir.File("report.txt")), "total"), c.total);
    const std::string page = ReadFile(mDir.File("report.html"));
    EXPECT_NE(page.find(std::string("<div class=\"validation\">Spectra interpreted: 4</div>"
                                    "<div class=\"validation\">Correctness of interpretation: ") +
                        c.share + "%</div>"),
              std::string::npos);
    // The unannotated spectrum's candidates are judged neither way.
    const std::size_t at =
        page.find(">fixture.2</span>", page.find("Spectra Interpretation Details:"));
    ASSERT_NE(at, std::string::npos);
    const std::string block = page.substr(at, page.find("<div class=\"spectrum\">", at) - at);
    EXPECT_NE(block.find("<div class=\"candidate\">LFTGHPETLEK</div>"), std::string::npos);
    EXPECT_EQ(block.find("Correct result"), std::string::npos);
    EXPECT_EQ(page.find("19.018390"), std::string::npos);
    // The wrong one names its correct sequence.
    EXPECT_NE(page.find("Correct result: no</div><div class=\"validation\">Correct sequence: "
                        "LFTGHPETLEK<br/>"),
              std::string::npos);
    EXPECT_EQ(ReadFile(mDir.File("report.css")), ReportStyleSheet());
  }
}

// A folder given as the settings file read as an empty one (every setting 0, then a failure
// on the empty FASTA path); program mode 2 with the demo settings, whose modifier list for the
// angle is empty, stopped on "error - cPMTreePoolManager::SetModifiers" without a line end
// after creating the tree's files. Settings that could not be opened ended with
// "Error during fopen_s: 1Could not open file ..." and no line end.
TEST(SearchProcessDemo, AFolderAsSettingsAndAnEmptyModifierListEndWithTheirLine) {
  cTempDir dir;
  const cProcessResult folder = RunKestrum(dir.Path() + " 1", dir.Path());
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_TRUE(EndsWith(folder.output, "Loading settings: " + dir.Path() +
                                          "\nCould not open file '" + dir.Path() + "'\n"))
      << folder.output;

  std::ofstream(dir.File("tree.settings"))
      << app_test::DemoSettings(dir.Path())
      << "programMode=2\nnmtreeFileName=tree\nnmtreeNodeSize=4096\ndistanceType=1\n"
         "modifiersCosine=\n";
  const cProcessResult tree = RunKestrum(dir.File("tree.settings") + " 1", dir.Path());
  EXPECT_EQ(tree.exitCode, 1);
  EXPECT_TRUE(EndsWith(tree.output,
                       "Program mode: NM-TREE\nerror - cPMTreePoolManager::SetModifiers\n"
                       "The modifier list modifiersCosine of distanceType 1 is empty: a PM-tree "
                       "needs at least one ';'-separated weight (modifiersCosine=0 keeps the "
                       "distance as it is).\n"))
      << tree.output;
  EXPECT_FALSE(std::filesystem::exists(dir.File("tree.navi")));
}

TEST(SearchProcessDemo, BuildThenSearchOnOneAndAllThreadsReportTheSame) {
  cTempDir dir;
  const std::string base = app_test::DemoSettings(dir.Path());
  std::ofstream(dir.File("build.settings")) << base;
  std::ofstream(dir.File("search.settings")) << base << "createOrSearch=0\n";

  const cProcessResult built = RunKestrum(dir.File("build.settings") + " 1", dir.Path());
  ASSERT_EQ(built.exitCode, 0) << built.output;
  const std::string serial = ReadFile(dir.File("report.txt"));
  const cProcessResult searched =
      RunKestrum(dir.File("search.settings") + " 0", dir.Path());
  ASSERT_EQ(searched.exitCode, 0) << searched.output;
  const std::string parallel = ReadFile(dir.File("report.txt"));

  EXPECT_NE(serial.find("\nNumber of queries: 1120\n"), std::string::npos);
  EXPECT_NE(serial.find("\nqueries performed: 1120\n"), std::string::npos);
  EXPECT_EQ(StableReportLines(parallel), StableReportLines(serial));
  // The automatic thread count is shown as the count the loops get.
  const std::string threads = LineValue(searched.output, "numOfThreads");
  EXPECT_TRUE(IsDigits(threads) && std::stoi(threads) >= 1) << threads;
  EXPECT_EQ(LineValue(built.output, "numOfThreads"), "1");
}

// Every output file of a search of the demo run, at 1, 3 and all threads: the idXML files
// (apart from their date), the HTML report and the text report (apart from its times and thread
// count) must be the same bytes. A variable modification makes the query and refinement passes
// of the variants run, and one idXML file per combination is written.
TEST(SearchProcessDemo, OutputFilesAreTheSameOnOneAndManyThreads) {
  for (const char* mode : {"0", "8"}) {
    SCOPED_TRACE(std::string("programMode ") + mode);
    cTempDir dir;
    const std::string base = app_test::DemoSettings(dir.Path()) + "programMode=" + mode +
                             "\nprecursorfilterFileName=demo\n"
                             "variablePTMs=M(Oxidation)15.994915\n"
                             "maxVariableModificationsPerSpectrum=1\nqueryPhasePTMsEnabled=1\n"
                             "rerankingPhasePTMsEnabled=1\ngenerateMoreIdXMLFiles=1\n"
                             "generateHTMLReport=1\nhtmlReportFile=" +
                             dir.File("report.html") + "\n";
    std::ofstream(dir.File("build.settings")) << base << "createOrSearch=1\n";
    std::ofstream(dir.File("search.settings")) << base << "createOrSearch=0\n";
    const cProcessResult built = RunKestrum(dir.File("build.settings") + " 0", dir.Path());
    ASSERT_EQ(built.exitCode, 0) << built.output;

    std::vector<std::string> first;
    std::set<std::string> seenRunIds;
    for (const char* threads : {"1", "3", "0"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      const cProcessResult searched =
          RunKestrum(dir.File("search.settings") + " " + threads, dir.Path());
      ASSERT_EQ(searched.exitCode, 0) << searched.output;
      const std::vector<std::string> outputs = {
          app_test::WithoutRunDate(ReadFile(dir.File("BSA1_000.IdXML"))),
          app_test::WithoutRunDate(ReadFile(dir.File("BSA1_001.IdXML"))),
          ReadFile(dir.File("report.html")),
          StableReportLines(ReadFile(dir.File("report.txt")))};
      EXPECT_NE(outputs[0].find("<PeptideHit"), std::string::npos);
      // The files of one run carry one run id, another run's another.
      const std::string runIds[] = {RunId(ReadFile(dir.File("BSA1_000.IdXML"))),
                                    RunId(ReadFile(dir.File("BSA1_001.IdXML")))};
      EXPECT_FALSE(runIds[0].empty());
      EXPECT_EQ(runIds[0], runIds[1]);
      EXPECT_TRUE(seenRunIds.insert(runIds[0]).second) << runIds[0];
      if (first.empty()) {
        first = outputs;
        continue;
      }
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_TRUE(outputs[i] == first[i]) << "output " << i << " differs";
      }
    }
  }
}

}  // namespace

#endif
