// What a run of the built program leaves when it fails or is interrupted: the outputs of the run
// before byte for byte (or a new file whole), no temporary file, and one line saying why it
// ended, on standard error too when standard output goes to a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/html_report.h"
#include "app_test_support.h"
#include "search_fixture.h"

#ifdef KESTRUM_PROGRAM

namespace {

using app_test::cLimitedResult;
using app_test::cRunLimits;
using app_test::cSearchSettings;
using app_test::CountOccurrences;
using app_test::cTempDir;
using app_test::EndsWith;
using app_test::LastLine;
using app_test::ReadFile;

bool IsTemporary(const std::string& name) { return name.find(".partial") != std::string::npos; }

// Every file of the folder but the inputs and the settings, by name, with its bytes.
std::map<std::string, std::string> Outputs(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : test_support::FileNames(dir)) {
    const std::string extension = std::filesystem::path(name).extension().string();
    if (extension != ".mgf" && extension != ".fasta" && extension != ".settings") {
      files[name] = ReadFile(dir + "/" + name);
    }
  }
  return files;
}

std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : test_support::FileNames(dir)) {
    if (IsTemporary(name)) {
      names.push_back(name);
    }
  }
  return names;
}

class OutputsProcess : public testing::Test {
 protected:
  OutputsProcess() : mSettings(mDir.Path()) {
    app_test::WriteFixtureInputs(mDir.Path());
    mSettings.Set("generateHTMLReport", "1").Set("htmlReportFile", mDir.File("report.html"));
  }

  cLimitedResult Run(const cSearchSettings& settings, const cRunLimits& limits = cRunLimits{}) {
    settings.Write(mDir.File("run.settings"));
    return app_test::RunKestrumLimited({mDir.File("run.settings"), "2"}, mDir.Path(), limits);
  }

  cTempDir mDir;
  cSearchSettings mSettings;
};

// A misspelt mgfFile, or a file that was no MGF file, was found only after the database was
// digested and the index built; a failing run truncated the reports of the run before (the
// HTML report stayed at 0 bytes, the text report cut), and a name too long only for the
// temporary file failed after the whole search.
TEST_F(OutputsProcess, BadInputsEndBeforeAnyWorkAndLeaveTheOutputsOfTheRunBefore) {
  const std::string dir = mDir.Path();
  ASSERT_EQ(Run(mSettings).exitCode, 0);
  const std::map<std::string, std::string> before = Outputs(dir);
  ASSERT_EQ(before.count("report.txt") + before.count("report.html") + before.count("report.css") +
                before.count("spectra.IdXML"),
            4u);

  std::string binary;
  for (int i = 0; i < 70000; ++i) {
    binary += static_cast<char>(i * 7 % 256);
  }
  std::ofstream(mDir.File("binary.mgf"), std::ios::binary) << binary;
  std::ofstream(mDir.File("headers.mgf")) << "# no records\nCHARGE=2+\n";
  std::ofstream(mDir.File("empty.mgf")) << "";
  // Base names whose idXML or report file is one byte longer than a name may be.
  const std::string longMgf = mDir.File(std::string(250, 'm') + ".mgf");
  std::filesystem::copy_file(mDir.File("spectra.mgf"), longMgf);
  const std::string fitting = mDir.File(std::string(240, 'f') + ".mgf");
  std::filesystem::copy_file(mDir.File("spectra.mgf"), fitting);

  struct Case {
    const char* what;
    std::string key;
    std::string value;
    int exitCode;
    std::string line;  // a regular expression: the last line (exit 1), or a line (exit 0)
    bool late = false;  // a failure after the search
  };
  const Case cases[] = {
      {"misspelt MGF", "mgfFile", dir + "/spectrum.mgf", 1,
       "Could not open file '.*/spectrum\\.mgf'"},
      {"binary MGF", "mgfFile", dir + "/binary.mgf", 1,
       "Not an MGF file: '.*/binary\\.mgf' holds no BEGIN IONS record\\."},
      {"MGF without records", "mgfFile", dir + "/headers.mgf", 1,
       "Not an MGF file: '.*/headers\\.mgf' holds no BEGIN IONS record\\."},
      {"misspelt FASTA", "fastaSrc", dir + "/protein.fasta", 1,
       "Could not open file '.*/protein\\.fasta'"},
      {"idXML name too long", "mgfFile", longMgf, 1,
       "Could not write the idXML file '.*/m+\\.IdXML': the name is longer than the 255 bytes "
       "its folder takes"},
      {"report name too long", "simpleReportFile", dir + "/" + std::string(252, 'r') + ".txt", 1,
       "Could not create the report file '.*/r+\\.txt': the name is longer than the 255 bytes "
       "its folder takes"},
      {"outputs beyond the file-size limit", "", "", 1, "Could not write the .*", true},
      // Runs that go through. An empty file is a search of nothing, as before.
      {"empty MGF", "mgfFile", dir + "/empty.mgf", 0,
       "warning - no spectrum was loaded from '.*/empty\\.mgf', so nothing is searched: it "
       "holds no BEGIN IONS record\\."},
      // Names too long for their temporaries only failed after the search or the build.
      {"long MGF name", "mgfFile", fitting, 0, "Generating idXML\\.\\.\\. ok"},
      {"long index name", "sequentialFileName", std::string(242, 'i'), 0,
       "Generating idXML\\.\\.\\. ok"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cSearchSettings settings = mSettings;
    // A new index name per run: none of its files may appear.
    const std::string indexName = "case" + std::to_string(index++);
    settings.Set("sequentialFileName", indexName);
    settings.Set("createOrSearch", "2");
    if (!c.key.empty()) {
      settings.Set(c.key, c.value);
    }
    cRunLimits limits;
    if (c.late) {
      // A search of the index built before, whose outputs are cut at their end.
      settings.Set("sequentialFileName", "fixture").Set("createOrSearch", "0");
      limits.fileSize = 1500;
    }
    const cLimitedResult result = Run(settings, limits);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    if (c.exitCode == 0) {
      EXPECT_THAT(result.output, testing::ContainsRegex("\n" + c.line + "\n"));
      EXPECT_EQ(Temporaries(dir), std::vector<std::string>());
      continue;
    }
    const std::string last = LastLine(result.output);
    EXPECT_THAT(last, testing::MatchesRegex(c.line)) << result.output;
    EXPECT_TRUE(EndsWith(result.output, "\n" + last + "\n")) << "a line of its own";
    EXPECT_EQ(CountOccurrences(result.output, last), 1u) << "once on one terminal";
    EXPECT_EQ(result.output.find("FASTA file"), c.late ? result.output.find("FASTA file")
                                                       : std::string::npos)
        << "nothing digested";
    std::map<std::string, std::string> after = Outputs(dir);
    bool indexBuilt = false;
    for (auto it = after.begin(); it != after.end();) {
      if (it->first.rfind(indexName, 0) == 0) {
        indexBuilt = true;
        it = after.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_FALSE(indexBuilt);
    EXPECT_TRUE(after == before) << "the outputs of the run before, byte for byte";
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>());
  }
}

// `kestrum s 0 > log` ended without a word on the terminal; a line that ended a run could
// continue a progress text ("Program mode: Not implemented.").
TEST_F(OutputsProcess, TheLineThatEndsARunStandsAloneAndReachesStandardError) {
  const std::string dir = mDir.Path();
  struct Case {
    const char* key;
    const char* value;
    std::string outputEnd;
    std::string line;
  };
  const Case cases[] = {
      {"mgfFile", "none.mgf", "run.settings\n\nCould not open file 'none.mgf'\n",
       "Could not open file 'none.mgf'\n"},
      {"programMode", "7", "\nProgram mode: \nNot implemented.\n", "Not implemented.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    cSearchSettings settings = mSettings;
    settings.Set(c.key, c.value).Write(mDir.File("run.settings"));
    const std::string run = "cd '" + dir + "' && " + KESTRUM_PROGRAM + " run.settings 2";
    const int separate = std::system((run + " > out.txt 2> err.txt").c_str());
    EXPECT_TRUE(WIFEXITED(separate) && WEXITSTATUS(separate) == 1);
    EXPECT_TRUE(EndsWith(ReadFile(mDir.File("out.txt")), c.outputEnd))
        << ReadFile(mDir.File("out.txt"));
    EXPECT_EQ(ReadFile(mDir.File("err.txt")), c.line);

    const int together = std::system((run + " > both.txt 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(together) && WEXITSTATUS(together) == 1);
    EXPECT_EQ(CountOccurrences(ReadFile(mDir.File("both.txt")), c.line), 1u);
  }
}

// SIGINT, SIGTERM and SIGKILL left the hidden idXML temporaries forever (31 files after 100
// kills), and a set of idXML files could hold files of two runs with nothing to tell.
TEST(OutputsProcessDemo, InterruptedRunsLeaveWholeFilesAndNoTemporary) {
  cTempDir dir;
  const std::string settings = app_test::DemoSettings(dir.Path()) +
                               "variablePTMs=M(Oxidation)15.994915\n"
                               "maxVariableModificationsPerSpectrum=1\ngenerateMoreIdXMLFiles=1\n";
  std::ofstream(dir.File("build.settings")) << settings << "createOrSearch=1\n";
  std::ofstream(dir.File("search.settings")) << settings << "createOrSearch=0\n";
  const cRunLimits limits;
  ASSERT_EQ(app_test::RunKestrumLimited({dir.File("build.settings"), "2"}, dir.Path(), limits)
                .exitCode,
            0);
  const auto search = [&] {
    return app_test::StartKestrum({dir.File("search.settings"), "2"}, dir.Path(), limits);
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(app_test::WaitForKestrum(search(), 120).exitCode, 0);
  const auto duration = std::chrono::steady_clock::now() - started;

  const std::string kIdXML[] = {"BSA1_000.IdXML", "BSA1_001.IdXML"};
  const auto runId = [&dir](const std::string& name) {
    return app_test::RunId(ReadFile(dir.File(name)));
  };
  // Each file old or new but whole; a set whose files carry two run ids is one a kill cut
  // between its renames, and says so.
  const auto checkFiles = [&] {
    for (const std::string& name : kIdXML) {
      EXPECT_TRUE(EndsWith(ReadFile(dir.File(name)), "</IdXML>\n")) << name;
      EXPECT_FALSE(runId(name).empty()) << name;
    }
    EXPECT_TRUE(EndsWith(ReadFile(dir.File("report.txt")), "\nqueries performed: 1120\n"));
    EXPECT_TRUE(EndsWith(ReadFile(dir.File("demo-report.html")), "</body></html>"));
    EXPECT_EQ(ReadFile(dir.File("report.css")), ReportStyleSheet());
  };
  int interrupted = 0;
  int mixedSets = 0;
  for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
    for (const double fraction : {0.3, 0.75, 0.85, 0.92, 0.97}) {
      SCOPED_TRACE(testing::Message() << "signal " << signal << " at " << fraction);
      const app_test::cChild child = search();
      std::this_thread::sleep_for(duration * fraction);
      kill(child.pid, signal);  // the child this test started, by its id
      const cLimitedResult result = app_test::WaitForKestrum(child, 120);
      ASSERT_FALSE(result.timedOut);
      if (result.exitCode == 0) {
        continue;  // it had ended
      }
      ++interrupted;
      if (signal == SIGKILL) {
        EXPECT_EQ(result.signal, SIGKILL);
      } else if (result.signal == 0) {
        EXPECT_EQ(result.exitCode, 128 + signal) << result.output;
        EXPECT_EQ(LastLine(result.output),
                  std::string("Interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                      ": the files this run had not finished are removed.");
        EXPECT_EQ(Temporaries(dir.Path()), std::vector<std::string>());
      }
      checkFiles();
      // An interrupt finds a set renamed whole or not at all; a kill may cut it, and the run
      // ids then tell.
      if (signal != SIGKILL) {
        EXPECT_EQ(runId(kIdXML[0]), runId(kIdXML[1]));
      }
      mixedSets += runId(kIdXML[0]) != runId(kIdXML[1]) ? 1 : 0;
    }
  }
  EXPECT_GT(interrupted, 0);
  testing::Test::RecordProperty("interrupted", interrupted);
  testing::Test::RecordProperty("mixedSets", mixedSets);
  // The next run removes what a killed one left.
  ASSERT_EQ(app_test::WaitForKestrum(search(), 120).exitCode, 0);
  EXPECT_EQ(Temporaries(dir.Path()), std::vector<std::string>());
  checkFiles();
  EXPECT_EQ(runId(kIdXML[0]), runId(kIdXML[1]));
}

}  // namespace

#endif
