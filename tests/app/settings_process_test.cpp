// The built program given settings it cannot use: each run ends with one line naming the key,
// the value and what is allowed, exit code 1, before the database is read and before any file
// is written. Each of these once ran to the end with exit code 0 and no identification.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "massspec/settings.h"
#include "search_fixture.h"

#ifdef KESTRUM_PROGRAM

namespace {

using app_test::cProcessResult;
using app_test::cSearchSettings;
using app_test::cTempDir;
using app_test::EndsWith;
using app_test::RunKestrum;

std::size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
  }
  return lines;
}

class SettingsProcess : public testing::Test {
 protected:
  SettingsProcess() : mSettings(mDir.Path()) { app_test::WriteFixtureInputs(mDir.Path()); }

  // Runs the program on a file and checks that it ended with the line and left the folder as
  // it was.
  void ExpectRefused(const std::string& settingsPath, const std::string& line,
                     const std::string& arguments = "") {
    const std::vector<std::string> before = test_support::FileNames(mDir.Path());
    const cProcessResult result =
        RunKestrum(arguments.empty() ? settingsPath + " 2" : arguments, mDir.Path());
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_TRUE(EndsWith(result.output, "\n" + line + "\n")) << result.output;
    // The one line: nothing of the database, the index or a report before it.
    EXPECT_EQ(result.output.find("FASTA file"), std::string::npos) << result.output;
    EXPECT_EQ(test_support::FileNames(mDir.Path()), before);
  }

  cTempDir mDir;
  cSearchSettings mSettings;
};

TEST_F(SettingsProcess, HostileValuesEndTheRunWithOneLine) {
  const char* const tolerance = "(the fragment mass tolerance, Da).";
  struct Case {
    std::vector<std::pair<const char*, const char*>> settings;
    std::string line;
  };
  const Case cases[] = {
      {{{"massErrorTolerance", "abc"}},
       std::string("Invalid setting massErrorTolerance = abc: not a number; allowed above 0 ") +
           tolerance},
      {{{"massErrorTolerance", "-0.4"}},
       std::string("Invalid setting massErrorTolerance = -0.4: allowed above 0 ") + tolerance},
      {{{"massErrorTolerance", "1e40"}},
       std::string("Invalid setting massErrorTolerance = 1e40: beyond the range of a float; "
                   "allowed above 0 ") +
           tolerance},
      {{{"massErrorTolerance", "0.4 0.5"}},
       std::string("Invalid setting massErrorTolerance = 0.4 0.5: not a number; allowed above 0 ") +
           tolerance},
      {{{"precursorMassTolerance", "-10"}},
       "Invalid setting precursorMassTolerance = -10: allowed above 0 (the precursor tolerance "
       "in the unit of precursorUnits)."},
      {{{"precursorUnits", "5"}},
       "Invalid setting precursorUnits = 5: allowed 0 or 1 (the unit of precursorMassTolerance: "
       "0 ppm, 1 Da)."},
      {{{"enzyme", "99"}},
       "Invalid setting enzyme = 99: allowed 0 to 10 (the cleavage rule, 0 trypsin)."},
      {{{"kNN", "0"}},
       "Invalid setting kNN = 0: allowed 1 or more (peptides each query asks the index for)."},
      {{{"bestPeptides", "0"}},
       "Invalid setting bestPeptides = 0: allowed 1 or more (hits kept per spectrum)."},
      {{{"finalRank", "-1"}},
       "Invalid setting finalRank = -1: allowed 0 or more (the largest rescoring distance of a "
       "hit)."},
      {{{"maxPeakMass", "0"}},
       "Invalid setting maxPeakMass = 0: allowed above 0 (the largest peak mass, Da)."},
      {{{"ionTypes", "5"}},
       "Invalid type of theoretical ions. (ionTypes = 5; allowed 0 to 4, 7 or 8)"},
      // The program's own messages name the value.
      {{{"programMode", "9"}},
       "No program mode has been selected. (programMode = 9; allowed 0 to 8: 0 sequential "
       "file, 1 pivot table, 2 PM-tree, 3 to 6 experiments, 8 precursor filter)"},
      {{{"peakSelectionHeuristic", "9"}},
       "No peak selection heuristic defined. (peakSelectionHeuristic = 9; allowed 0 to 2: 0 the "
       "most intense, 1 the most intense per window, 2 both)"},
      {{{"distanceType", "42"}}, "No distance selected. (distanceType = 42; allowed 0 to 6)"},
      // The experiments' sample sizes, a key no line set.
      {{{"programMode", "3"}},
       "Invalid setting trigenSampleSize = 0 (not set): allowed 1 or more (peptides TriGen "
       "reads)."},
      {{{"programMode", "4"}},
       "Invalid setting triangleRandomSet = 0 (not set): allowed 1 or more (peptides sampled "
       "for the triangle test)."},
      {{{"programMode", "5"}, {"histogramRandomSet", "0"}},
       "Invalid setting histogramRandomSet = 0: allowed 1 or more (peptides sampled for the "
       "histogram)."},
      {{{"programMode", "6"}},
       "Invalid setting precursorMaxPoints = 0 (not set): allowed 1 or more (buckets of the "
       "precursor-mass histogram)."},
      {{{"programMode", "2"}, {"nmtreeFileName", "tree"}, {"leafSelection", "7"}},
       "Invalid setting leafSelection = 7: allowed 0 to 2 (0 single-way, 1 multi-way, 2 "
       "multi-way preferring leaves with room)."},
  };
  for (const Case& c : cases) {
    cSearchSettings settings = mSettings;
    std::string what;
    for (const auto& [key, value] : c.settings) {
      settings.Set(key, value);
      what += std::string(key) + "=" + value + " ";
    }
    SCOPED_TRACE(what);
    settings.Write(mDir.File("refused.settings"));
    ExpectRefused(mDir.File("refused.settings"), c.line);
  }
}

TEST_F(SettingsProcess, ALineThatSetsNoKeyEndsTheRunWithOneLine) {
  const std::string path = mDir.File("refused.settings");
  struct Case {
    const char* line;
    std::string refusal;  // after "Unresolved line: <key> (line n of '<path>'): "
  };
  const Case cases[] = {
      // Once "Unresolved line: massErrorTolerence" among the settings, and a search at 0.4 Da.
      {"massErrorTolerence=0.3", "no settings key begins with it; did you mean "
                                 "massErrorTolerance?"},
      {"massErrorTolerance", "a key without a value (massErrorTolerance=<value>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    mSettings.Write(path);
    std::ofstream(path, std::ios::app) << c.line << "\n";
    const std::string key = std::string(c.line).substr(0, std::string(c.line).find('='));
    ExpectRefused(path, "Unresolved line: " + key + " (line " + std::to_string(LineCount(path)) +
                            " of '" + path + "'): " + c.refusal);
  }
  // A binary file: one line, not one per line of it.
  const std::string binary = KESTRUM_PROGRAM;
  ExpectRefused(binary,
                "Unresolved line: binary data (line 1 of '" + binary +
                    "'): a settings file holds lines of text, key=value");
}

// The 105 values of the front end's form go through the same checks.
TEST_F(SettingsProcess, ThePositionalFormIsCheckedAsASettingsFile) {
  const spectrometrySettings probe;
  std::vector<std::string> values(106, "0");
  for (int i = 0; i < spectrometrySettings::kParameterCount; ++i) {
    const int argument = spectrometrySettings::ParameterSource(i);
    if (argument > 0 && probe.Parameter(i).IsText()) {
      values[static_cast<std::size_t>(argument)] = "_";  // the front end's empty text
    }
  }
  values[1] = mDir.File("proteins.fasta");
  values[2] = "2";
  values[3] = mDir.File("spectra.mgf");
  const auto command = [&values] {
    std::string words;
    for (std::size_t a = 1; a < values.size(); ++a) {
      words += (a == 1 ? "" : " ") + values[a];
    }
    return words;
  };
  // Every number 0: the first rule of program mode 0 that 0 breaks.
  ExpectRefused("",
                "Invalid setting sequentialBlockSize = 0: allowed 28 or more (bytes per block: an "
                "8-byte header and at least one 20-byte peptide entry).",
                command());
  values[65] = "20x";  // kNN
  ExpectRefused("",
                "Invalid setting kNN = 20x: not a number; allowed 1 or more (peptides each query "
                "asks the index for).",
                command());
}

// A key that the run's mode never reads is not refused: the search runs.
TEST_F(SettingsProcess, ValuesOfOtherModesAreNotRefused) {
  mSettings.Set("leafSelection", "9")
      .Set("histogramRandomSet", "0")
      .Set("pivotTablePivotsCount", "99999")
      .Set("trigenAnomalous", "7");
  mSettings.Write(mDir.File("search.settings"));
  const cProcessResult result = RunKestrum(mDir.File("search.settings") + " 2", mDir.Path());
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("\nleafSelection: 9\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(mDir.File("spectra.IdXML")));
}

}  // namespace

#endif
