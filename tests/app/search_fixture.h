#pragma once

// A small search whose right answers are known: three proteins, and one MGF record per chosen
// tryptic peptide made of that peptide's singly charged b and y ions (carbamidomethyl C), with
// the settings of a program-mode-0 run over them.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "massspec/residue_masses.h"
#include "massspec/spectrum.h"
#include "test_paths.h"

namespace app_test {

inline const char* const kFixtureFasta =
    ">sp|P1|ALBU_TEST Serum albumin fragment\n"
    "MKWVTFISLLLLFSSAYSRGVFRRDTHKSEIAHRFKDLGEEHFKGLVLIAFSQYLQQCPFDEHVKLVNELTEFAK\n"
    ">sp|P2|RAS_TEST GTPase fragment\n"
    "MTEYKLVVVGAGGVGKSALTIQLIQNHFVDEYDPTIEDSYRKQVVIDGETCLLDILDTAGQEEYSAMR\n"
    ">sp|P3|MYG_TEST Myoglobin fragment\n"
    "MGLSDGEWQQVLNVWGKVEADIAGHGQEVLIRLFTGHPETLEKFDKFK\n";

// The peptides the records are made of, in record order, and how the search labels them.
inline const std::vector<std::string> kFixturePeptides = {"DLGEEHFK", "LVNELTEFAK",
                                                          "LFTGHPETLEK",
                                                          "GLVLIAFSQYLQQCPFDEHVK"};
inline const std::vector<std::string> kFixtureSequences = {
    "DLGEEHFK", "LVNELTEFAK", "LFTGHPETLEK", "GLVLIAFSQYLQQC(Carbamidomethyl)PFDEHVK"};

constexpr double kCarbamidomethyl = 57.021464;

inline double FixtureResidueMass(char residue) {
  return static_cast<double>(kResidueMass[residue - 'A']) +
         (residue == 'C' ? kCarbamidomethyl : 0.0);
}

// One MGF record of charge 2: the b ions (intensity 50) and y ions (100) of the peptide, the
// residue at modifiedPosition (0-based; -1 for none) heavier by delta daltons.
inline std::string PeptideRecord(const std::string& peptide, int number,
                                 int modifiedPosition = -1, double delta = 0.0) {
  const auto residueMass = [&](std::size_t i) {
    return FixtureResidueMass(peptide[i]) +
           (static_cast<int>(i) == modifiedPosition ? delta : 0.0);
  };
  std::vector<std::pair<double, int>> peaks;
  double prefix = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < peptide.size(); ++i) {
    total += residueMass(i);
  }
  for (std::size_t i = 0; i + 1 < peptide.size(); ++i) {
    prefix += residueMass(i);
    peaks.push_back({prefix + kHydrogenMass, 50});
    peaks.push_back({total - prefix + kWaterPlusHydrogenMass, 100});
  }
  std::sort(peaks.begin(), peaks.end());
  const double mh = total + kWaterMass + kHydrogenMass;
  char line[128];
  std::string record = "BEGIN IONS\nTITLE=fixture." + std::to_string(number) + "\n";
  std::snprintf(line, sizeof line, "PEPMASS=%.6f\nCHARGE=2+\nRTINSECONDS=%d.5\n",
                (mh + kHydrogenMass) / 2.0, 100 + number);
  record += line;
  record += "PEPTIDE=" + peptide + "\n";
  for (const auto& [mass, intensity] : peaks) {
    std::snprintf(line, sizeof line, "%.4f %d\n", mass, intensity);
    record += line;
  }
  return record + "END IONS\n";
}

inline std::string FixtureMgf() {
  std::string text;
  for (std::size_t i = 0; i < kFixturePeptides.size(); ++i) {
    text += PeptideRecord(kFixturePeptides[i], static_cast<int>(i));
  }
  return text;
}

// Settings of a program-mode-0 search over the fixture; Set overrides or adds a key.
class cSearchSettings {
 public:
  explicit cSearchSettings(const std::string& directory) {
    mValues = {
        {"programMode", "0"},
        {"createOrSearch", "2"},
        {"indexDir", directory},
        {"sequentialFileName", "fixture"},
        {"sequentialBlockSize", "4096"},
        {"cacheSize", "4"},
        {"fastaSrc", directory + "/proteins.fasta"},
        {"mgfFile", directory + "/spectra.mgf"},
        {"enzyme", "0"},
        {"missedCleavageSites", "1"},
        {"pepMinMass", "400"},
        {"pepMaxMass", "4000"},
        {"minPeptideLength", "5"},
        {"maxPeptideLength", "40"},
        {"fixedPTMs", "C(Carbamidomethyl)57.021464"},
        {"massErrorTolerance", "0.4"},
        {"precursorUnits", "0"},
        {"precursorMassTolerance", "10"},
        {"peakSelectionHeuristic", "0"},
        {"maxQueryPeaks", "100"},
        {"minPeaks", "5"},
        {"minPeakMass", "50"},
        {"maxPeakMass", "3000"},
        {"ionTypes", "2"},
        {"distanceType", "1"},
        {"secondaryDistanceType", "1"},
        {"indexOfRoot", "1"},
        {"queryType", "1"},
        {"kNN", "10"},
        {"numOfUsedkNN", "10"},
        {"finalRank", "1.0"},
        {"bestPeptides", "3"},
        {"singlePeptides", "0"},
        {"simpleReportFile", directory + "/report.txt"},
        {"overwriteReports", "1"},
    };
  }

  cSearchSettings& Set(const std::string& key, const std::string& value) {
    mValues[key] = value;
    return *this;
  }

  void Write(const std::string& path) const {
    std::ofstream out(path);
    out << "# fixture search\n";
    for (const auto& [key, value] : mValues) {
      out << key << "=" << value << "\n";
    }
  }

 private:
  std::map<std::string, std::string> mValues;
};

// The bundled demo's settings with its data and outputs named by absolute paths: the index and
// the report in the directory.
inline std::string DemoSettings(const std::string& directory) {
  std::ifstream demo(std::string(test_paths::kDemoDir) + "/demo.settings");
  std::stringstream settings;
  settings << demo.rdbuf() << "\nindexDir=" << directory << "\nfastaSrc=" << test_paths::kDemoDir
           << "/standards.fasta\nmgfFile=" << test_paths::kDemoDir
           << "/BSA1.mgf\nsimpleReportFile=" << directory << "/report.txt\n";
  return settings.str();
}

// main's arguments for a settings file and a thread count; they live as long as the object.
class cProgramArguments {
 public:
  cProgramArguments(const std::string& settingsPath, int threads)
      : mWords{"kestrum", settingsPath, std::to_string(threads)} {
    for (std::string& word : mWords) {
      mPointers.push_back(word.data());
    }
    mPointers.push_back(nullptr);
    mCommandLine.argc = 3;
    mCommandLine.argv = mPointers.data();
    mCommandLine.threadCount = threads;
  }
  cProgramArguments(const cProgramArguments&) = delete;
  cProgramArguments& operator=(const cProgramArguments&) = delete;

  const cCommandLine& CommandLine() const { return mCommandLine; }

 private:
  std::vector<std::string> mWords;
  std::vector<char*> mPointers;
  cCommandLine mCommandLine;
};

// One candidate of a query slot as the reports see it.
struct cCandidate {
  std::string sequence;
  double score = 0.0;
  bool operator==(const cCandidate& other) const {
    return sequence == other.sequence && score == other.score;
  }
};

inline std::vector<cCandidate> CandidatesOf(const cQuerySpectrum& spectrum) {
  std::vector<cCandidate> candidates;
  for (const cPeptideHit& hit : spectrum.Hits()) {
    candidates.push_back({hit.GetSequence(), hit.GetScore()});
  }
  return candidates;
}

// Writes proteins.fasta and spectra.mgf into the directory.
inline void WriteFixtureInputs(const std::string& directory) {
  std::ofstream(directory + "/proteins.fasta") << kFixtureFasta;
  std::ofstream(directory + "/spectra.mgf") << FixtureMgf();
}

}  // namespace app_test
