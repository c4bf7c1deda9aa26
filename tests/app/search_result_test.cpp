// What a whole search leaves for its users, read back with OpenMS: the built program over a
// fixture whose answers are known and over the bundled demo run, and the demo's protein ranking
// in this process.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <OpenMS/FILTERING/ID/IDFilter.h>

#include "app_test_support.h"
#include "demo_search.h"
#include "idxml_readback.h"
#include "massspec/variant_scoring.h"
#include "phase_fixture.h"
#include "foundation/runtime.h"
#include "search_fixture.h"
#include "test_paths.h"

#ifdef KESTRUM_PROGRAM

namespace {

using app_test::cProcessResult;
using app_test::cSearchSettings;
using app_test::cTempDir;
using app_test::RunKestrum;

using cLoaded = app_test::cLoadedIdXML;
using app_test::Describe;
using app_test::LoadIdXML;

std::string FirstAccession(const OpenMS::PeptideHit& hit) {
  const std::set<OpenMS::String> accessions = hit.extractProteinAccessionsSet();
  return accessions.empty() ? std::string() : std::string(*accessions.begin());
}

class SearchResult : public testing::Test {
 protected:
  SearchResult() : mSettings(mDir.Path()) {
    app_test::WriteFixtureInputs(mDir.Path());
  }

  cProcessResult Run(const std::string& threads = "2") {
    mSettings.Write(mDir.File("search.settings"));
    return RunKestrum(mDir.File("search.settings") + " " + threads, mDir.Path());
  }

  // The fixture records, then the C-terminal peptide of RAS_TEST with its methionine oxidised.
  void AddOxidisedRecord() {
    const std::string peptide = "QVVIDGETCLLDILDTAGQEEYSAMR";
    std::ofstream(mDir.File("spectra.mgf"), std::ios::app)
        << app_test::PeptideRecord(peptide, 4, static_cast<int>(peptide.find('M')), 15.994915);
    mSettings.Set("variablePTMs", "M(Oxidation)15.994915")
        .Set("maxVariableModificationsPerSpectrum", "1");
  }

  cTempDir mDir;
  cSearchSettings mSettings;
};

TEST_F(SearchResult, ASpectrumMadeOfAPeptidesIonsIsIdentifiedAsThatPeptideAndItsProtein) {
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("\n\nGenerating idXML... ok\n\naverage query time"),
            std::string::npos);
  const cLoaded loaded = LoadIdXML(mDir.File("spectra.IdXML"));

  ASSERT_EQ(loaded.proteins.size(), 1u);
  const OpenMS::ProteinIdentification& run = loaded.proteins[0];
  EXPECT_EQ(run.getSearchEngine(), "Kestrum");
  EXPECT_EQ(run.getSearchEngineVersion(), "1.1");
  EXPECT_EQ(run.getScoreType(), "Kestrum");
  EXPECT_FALSE(run.isHigherScoreBetter());
  const auto& parameters = run.getSearchParameters();
  EXPECT_EQ(parameters.db, mDir.File("proteins.fasta"));
  EXPECT_EQ(parameters.digestion_enzyme.getName(), "Trypsin");
  EXPECT_EQ(parameters.missed_cleavages, 1u);
  ASSERT_EQ(parameters.fixed_modifications.size(), 1u);
  EXPECT_EQ(parameters.fixed_modifications[0], "Carbamidomethyl (C)");
  EXPECT_NEAR(parameters.fragment_mass_tolerance, 0.4, 1e-6);
  EXPECT_NEAR(parameters.precursor_mass_tolerance, 10.0, 1e-6);
  EXPECT_TRUE(parameters.precursor_mass_tolerance_ppm);

  const std::vector<std::string> proteins = {"sp|P1|ALBU_TEST", "sp|P1|ALBU_TEST",
                                             "sp|P3|MYG_TEST", "sp|P1|ALBU_TEST"};
  ASSERT_EQ(loaded.peptides.size(), app_test::kFixtureSequences.size());
  for (std::size_t i = 0; i < loaded.peptides.size(); ++i) {
    SCOPED_TRACE(app_test::kFixtureSequences[i]);
    const OpenMS::PeptideIdentification& identification = loaded.peptides[i];
    EXPECT_DOUBLE_EQ(identification.getRT(), 100.5 + static_cast<double>(i));
    EXPECT_GT(identification.getMZ(), 400.0);
    ASSERT_FALSE(identification.getHits().empty());
    const OpenMS::PeptideHit& best = identification.getHits()[0];
    EXPECT_EQ(best.getSequence().toString(), app_test::kFixtureSequences[i]);
    EXPECT_EQ(best.getCharge(), 2);
    // Every ion of the record is an ion of its peptide: a spectral angle of 0.
    EXPECT_EQ(best.getScore(), 0.0);
    EXPECT_EQ(FirstAccession(best), proteins[i]);
  }
  std::vector<std::string> accessions;
  for (const OpenMS::ProteinHit& hit : run.getHits()) {
    accessions.push_back(hit.getAccession());
  }
  EXPECT_EQ(accessions, (std::vector<std::string>{"sp|P1|ALBU_TEST", "sp|P3|MYG_TEST"}));
}

TEST_F(SearchResult, VariantsSearchedInBothPhasesGoToTheFileOfTheirCombination) {
  // The refinement prepares again, and rescores, the variants the query phase searched.
  AddOxidisedRecord();
  mSettings.Set("queryPhasePTMsEnabled", "1")
      .Set("rerankingPhasePTMsEnabled", "1")
      .Set("generateMoreIdXMLFiles", "1");
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("refinement started\n\nsetSize: 5\nquery type: 0\n\n"
                               "setSize: 5\nquery type: 1\nrefinement finished\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(mDir.File("spectra.IdXML")));

  const cLoaded measured = LoadIdXML(mDir.File("spectra_000.IdXML"));
  ASSERT_EQ(measured.peptides.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(measured.peptides[i].getHits()[0].getSequence().toString(),
              app_test::kFixtureSequences[i]);
  }
  const cLoaded variants = LoadIdXML(mDir.File("spectra_001.IdXML"));
  ASSERT_EQ(variants.peptides.size(), 1u);
  const OpenMS::PeptideHit& best = variants.peptides[0].getHits()[0];
  EXPECT_EQ(best.getSequence().toString(),
            "QVVIDGETC(Carbamidomethyl)LLDILDTAGQEEYSAM(Oxidation)R");
  EXPECT_EQ(best.getScore(), 0.0);
  EXPECT_EQ(FirstAccession(best), "sp|P2|RAS_TEST");
  ASSERT_EQ(variants.proteins.size(), 1u);
  EXPECT_EQ(variants.proteins[0].getHits().size(), 1u);
  ASSERT_EQ(variants.proteins[0].getSearchParameters().variable_modifications.size(), 1u);
  EXPECT_EQ(variants.proteins[0].getSearchParameters().variable_modifications[0],
            "Oxidation (M)");
}

TEST_F(SearchResult, TheSinglePeptidesSettingSkipsRefinementOrProteinAcceptance) {
  struct Case {
    const char* singlePeptides;
    bool refined, mapped;
  };
  const Case cases[] = {{"0", true, true}, {"1", false, false}, {"2", true, false}};
  mSettings.Set("generateHTMLReport", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.singlePeptides);
    mSettings.Set("singlePeptides", c.singlePeptides);
    const cProcessResult result = Run();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("\nproteins matched: ") != std::string::npos, c.refined);
    EXPECT_EQ(result.output.find("\nrefinement started\n") != std::string::npos, c.refined);
    EXPECT_EQ(result.output.find("\nmapping to proteins\nscoring\n") != std::string::npos,
              c.mapped);
    EXPECT_NE(result.output.find("Generating idXML... ok\nGenerating HTML report... ok\n"),
              std::string::npos);
    // The query phase's best answers stand either way.
    const cLoaded loaded = LoadIdXML(mDir.File("spectra.IdXML"));
    ASSERT_EQ(loaded.peptides.size(), 4u);
    EXPECT_EQ(loaded.peptides[3].getHits()[0].getSequence().toString(),
              app_test::kFixtureSequences[3]);
  }
}

TEST_F(SearchResult, ValidationPrintsTheRanksOfTheKnownPeptides) {
  mSettings.Set("validationMode", "1");
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("\nkNN histogram:\n1\t4\t100.000 % \n10\t4\t100.000 % \n"
                               "total: 4/4\nquality: 100.000\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("\nqueries performed: 4\npeptides identified: 4\n"),
            std::string::npos);
}

// Found only once the index was built and the spectra searched.
TEST_F(SearchResult, AnIdXMLFileThatCannotBeWrittenEndsTheRunBeforeAnyWork) {
  std::filesystem::create_directory(mDir.File("spectra.IdXML"));
  const cProcessResult result = Run();
  EXPECT_EQ(result.exitCode, 1);
  const std::string line =
      "Could not write the idXML file '" + mDir.File("spectra.IdXML") + "': the name is a folder\n";
  EXPECT_GE(result.output.size(), line.size());
  EXPECT_EQ(result.output.substr(result.output.size() - line.size()), line) << result.output;
  EXPECT_EQ(result.output.find("\nIndexing... "), std::string::npos) << result.output;
}

TEST(SearchResultDemo, SerumAlbuminIsTheTopProteinOnOneAndOnAllThreads) {
  cTempDir dir;
  const std::string settings = dir.File("demo.settings");
  std::ofstream(settings) << app_test::DemoSettings(dir.Path());
  std::vector<std::string> runs;
  for (const char* threads : {"1", "0"}) {
    SCOPED_TRACE(threads);
    const cProcessResult result = RunKestrum(settings + " " + threads, dir.Path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const cLoaded loaded = LoadIdXML(dir.File("BSA1.IdXML"));
    std::string described;
    for (const OpenMS::PeptideIdentification& identification : loaded.peptides) {
      described += Describe(identification) + "\n";
    }
    runs.push_back(described);

    // Spectra and distinct peptides by protein of the best hit.
    std::map<std::string, int> spectra;
    std::map<std::string, std::set<std::string>> peptides;
    for (const OpenMS::PeptideIdentification& identification : loaded.peptides) {
      const OpenMS::PeptideHit& best = identification.getHits()[0];
      ++spectra[FirstAccession(best)];
      peptides[FirstAccession(best)].insert(best.getSequence().toUnmodifiedString());
    }
    const std::string albumin = "P02769|ALBU_BOVIN";
    for (const auto& [accession, count] : spectra) {
      if (accession != albumin) {
        EXPECT_GT(spectra[albumin], 3 * count) << accession;
        EXPECT_GT(peptides[albumin].size(), 3 * peptides[accession].size()) << accession;
      }
    }
    EXPECT_GE(peptides[albumin].size(), 15u);
    for (const char* named : {"DLGEEHFK", "YICDNQDTISSK", "YLYEIAR", "HLVDEPQNLIK", "AEFVEVTK",
                              "EACFAVEGPK"}) {
      EXPECT_EQ(peptides[albumin].count(named), 1u) << named;
    }
    EXPECT_EQ(peptides["P00761|TRYP_PIG"].count("VATVSLPR"), 1u);
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(SearchResultDemo, SerumAlbuminLeadsTheAcceptedProteins) {
  cTempDir dir;
  std::vector<std::string> accepted;
  std::vector<std::size_t> matched;
  // With a look at the proteins before the job is freed.
  const std::string console =
      app_test::SearchDemoInProcess(dir.Path(), "", [&](cJobRun& run, const cSearchDriver&) {
        for (const cProtein* protein : run.candidateProteins) {
          accepted.push_back(protein->GetName());
          matched.push_back(protein->GetMatches().Count());
        }
      });
  ASSERT_GE(accepted.size(), 2u) << console;
  EXPECT_EQ(accepted[0], "P02769|ALBU_BOVIN");
  EXPECT_GT(matched[0], 3 * matched[1]);
}

// The accessions of the HTML report's protein list, from its "<n>. protein: <accession>" lines.
std::set<std::string> ReportedProteins(const std::string& page) {
  static const std::string kMark = "<div class=\"proteinid\">";
  std::set<std::string> accessions;
  for (std::size_t at = page.find(kMark); at != std::string::npos; at = page.find(kMark, at)) {
    at += kMark.size();
    const std::size_t start = page.find("protein: ", at) + 9;
    accessions.insert(page.substr(start, page.find('<', start) - start));
  }
  return accessions;
}

// The demo with one variable modification searched in both query phases and refined with it.
std::string OxidationSettings(const std::string& directory, const std::string& mode) {
  return app_test::DemoSettings(directory) + "programMode=" + mode +
         "\nprecursorfilterFileName=demo\nvariablePTMs=M(Oxidation)15.994915\n"
         "maxVariableModificationsPerSpectrum=1\nqueryPhasePTMsEnabled=1\n"
         "rerankingPhasePTMsEnabled=1\ngenerateHTMLReport=1\nhtmlReportFile=" +
         directory + "/report" + mode + ".html\n";
}

// Program mode 8 keeps one slot per spectrum, and each pass's variant emptied the hits of the
// pass before, so its refinement drew the candidate proteins from the last pass only: 2
// proteins matched against 21 in mode 0, and transthyretin alone reported.
TEST(SearchResultDemo, SequentialFileAndPrecursorFilterReportTheSameWithAVariableModification) {
  cTempDir dir;
  struct cReported {
    std::string matched;                // the "proteins matched: " count
    std::set<std::string> htmlProteins;
    std::set<std::string> idxmlProteins;
    std::map<std::string, std::string> best;  // RT and m/z -> rank-1 sequence and score
  };
  std::vector<cReported> reported;
  for (const std::string mode : {"0", "8"}) {
    SCOPED_TRACE("programMode " + mode);
    const std::string settings = dir.File("mode" + mode + ".settings");
    // Room for every candidate of a window: a full list keeps, of the copies of a peptide that
    // several proteins share (equal scores), those each index offers first, so the two modes
    // would name different proteins for it, and different partners.
    std::ofstream(settings) << OxidationSettings(dir.Path(), mode) << "bestPeptides=20\n";
    const cProcessResult result = RunKestrum(settings + " 0", dir.Path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    cReported& run = reported.emplace_back();
    const std::size_t matched = result.output.find("\nproteins matched: ");
    ASSERT_NE(matched, std::string::npos);
    run.matched = result.output.substr(matched, result.output.find('\n', matched + 1) - matched);
    run.htmlProteins = ReportedProteins(app_test::ReadFile(dir.File("report" + mode + ".html")));
    const cLoaded loaded = LoadIdXML(dir.File("BSA1.IdXML"));
    ASSERT_EQ(loaded.proteins.size(), 1u);
    for (const OpenMS::ProteinHit& hit : loaded.proteins[0].getHits()) {
      run.idxmlProteins.insert(hit.getAccession());
    }
    for (const OpenMS::PeptideIdentification& identification : loaded.peptides) {
      ASSERT_FALSE(identification.getHits().empty());
      const OpenMS::PeptideHit& hit = identification.getHits()[0];
      run.best[std::to_string(identification.getRT()) + " " +
               std::to_string(identification.getMZ())] =
          std::string(hit.getSequence().toString()) + " " + std::to_string(hit.getScore());
    }
  }
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1].matched, reported[0].matched);
  EXPECT_EQ(reported[1].htmlProteins, reported[0].htmlProteins);
  EXPECT_EQ(reported[1].idxmlProteins, reported[0].idxmlProteins);
  EXPECT_EQ(reported[1].best, reported[0].best);
  EXPECT_EQ(reported[0].htmlProteins.count("P02769|ALBU_BOVIN"), 1u);
  EXPECT_GE(reported[0].htmlProteins.size(), 5u);
  EXPECT_GE(reported[0].best.size(), 40u);
}

// A candidate none of whose variants scored below 1.0 has no sequence: with finalRank 1 such
// hits (score 1.0) reached the idXML file (96 to 597 of them at 1 Da, by mode) and the HTML
// report's candidates. No search mode reports one.
TEST(SearchResultDemo, NoModeReportsAHitWithoutASequence) {
  cTempDir dir;
  const std::string wide = "precursorUnits=1\nprecursorMassTolerance=1\nfinalRank=1\n"
                           "generateHTMLReport=1\nreportSpectraDetails=1\n";
  const std::pair<const char*, const char*> modes[] = {
      {"0", ""},
      // The angle, whose pivot bounds prune nothing: the demo's Hausdorff distance is no metric,
      // so the pivots sampled would decide which answers the bounds drop.
      {"1", "pivotTableFileName=demo\npivotTablePivotsCount=8\npivotsSampleSize=100\n"
            "minPivotsDistances=0.1\ndistanceType=1\n"},
      // The demo's comments name what program mode 2 needs besides.
      {"2", "nmtreeFileName=demo\nnmtreeNodeSize=4096\ndistanceType=1\nmodifiersCosine=0\n"},
      {"8", ""},
  };
  for (const auto& [mode, extra] : modes) {
    SCOPED_TRACE(std::string("programMode ") + mode);
    const std::string settings = dir.File(std::string("mode") + mode + ".settings");
    std::ofstream(settings) << app_test::DemoSettings(dir.Path()) << "programMode=" << mode
                            << "\nprecursorfilterFileName=demo\nhtmlReportFile="
                            << dir.File(std::string("report") + mode + ".html") << "\n"
                            << wide << extra;
    const cProcessResult result = RunKestrum(settings + " 0", dir.Path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const cLoaded loaded = LoadIdXML(dir.File("BSA1.IdXML"));
    EXPECT_GE(loaded.peptides.size(), 900u);
    int hits = 0;
    for (const OpenMS::PeptideIdentification& identification : loaded.peptides) {
      for (const OpenMS::PeptideHit& hit : identification.getHits()) {
        ++hits;
        EXPECT_FALSE(hit.getSequence().empty()) << Describe(identification);
      }
    }
    EXPECT_GE(hits, 900);
    const std::string page = app_test::ReadFile(dir.File(std::string("report") + mode + ".html"));
    EXPECT_NE(page.find("<div class=\"candidate\">"), std::string::npos);
    EXPECT_EQ(page.find("<div class=\"candidate\"></div>"), std::string::npos);
  }
}

// The accessions of the demo database in file order.
std::vector<std::string> DemoAccessions() {
  std::ifstream fasta(std::string(test_paths::kDemoDir) + "/standards.fasta");
  std::vector<std::string> accessions;
  for (std::string line; std::getline(fasta, line);) {
    if (!line.empty() && line[0] == '>') {
      accessions.push_back(line.substr(1, line.find(' ') - 1));
    }
  }
  return accessions;
}

// The trypsins of the demo database share LSSPATLNSR: it was two PeptideHits of one score, so
// OpenMS counted two PSMs for its spectrum and keeping the best hit kept one trypsin, which one
// depending on the program mode. In every mode the file now holds one hit per sequence, every
// protein as its evidence, and proteins and evidences in database order.
TEST(SearchResultDemo, OpenMSFindsOneHitPerSequenceWithEveryProteinInDatabaseOrder) {
  cTempDir dir;
  const std::vector<std::string> database = DemoAccessions();
  const auto inDatabaseOrder = [&database](const std::vector<std::string>& accessions) {
    std::vector<std::size_t> positions;
    for (const std::string& accession : accessions) {
      positions.push_back(static_cast<std::size_t>(
          std::find(database.begin(), database.end(), accession) - database.begin()));
    }
    return std::is_sorted(positions.begin(), positions.end()) &&
           std::adjacent_find(positions.begin(), positions.end()) == positions.end() &&
           (positions.empty() || positions.back() < database.size());
  };
  for (const char* mode : {"0", "8"}) {
    SCOPED_TRACE(std::string("programMode ") + mode);
    const std::string settings = dir.File(std::string("mode") + mode + ".settings");
    std::ofstream(settings) << app_test::DemoSettings(dir.Path()) << "programMode=" << mode
                            << "\nprecursorfilterFileName=demo\n";
    const cProcessResult result = RunKestrum(settings + " 0", dir.Path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    cLoaded loaded = LoadIdXML(dir.File("BSA1.IdXML"));
    ASSERT_EQ(loaded.proteins.size(), 1u);
    std::vector<std::string> proteins;
    for (const OpenMS::ProteinHit& hit : loaded.proteins[0].getHits()) {
      proteins.push_back(hit.getAccession());
    }
    EXPECT_TRUE(inDatabaseOrder(proteins));
    const auto& parameters = loaded.proteins[0].getSearchParameters();
    EXPECT_EQ(parameters.digestion_enzyme.getName(), "Trypsin");
    EXPECT_EQ(parameters.enzyme_term_specificity, OpenMS::EnzymaticDigestion::SPEC_FULL);
    EXPECT_EQ(parameters.getChargeRange(), std::make_pair(2, 6));
    for (const OpenMS::PeptideIdentification& identification : loaded.peptides) {
      std::set<std::pair<std::string, int>> distinct;
      for (const OpenMS::PeptideHit& hit : identification.getHits()) {
        distinct.emplace(hit.getSequence().toString(), hit.getCharge());
        std::vector<std::string> evidences;
        for (const OpenMS::PeptideEvidence& evidence : hit.getPeptideEvidences()) {
          evidences.push_back(evidence.getProteinAccession());
        }
        EXPECT_TRUE(inDatabaseOrder(evidences)) << Describe(identification);
      }
      EXPECT_EQ(distinct.size(), identification.getHits().size()) << Describe(identification);
    }
    OpenMS::IDFilter::keepNBestHits(loaded.peptides, 1);
    int shared = 0;
    for (const OpenMS::PeptideIdentification& identification : loaded.peptides) {
      ASSERT_EQ(identification.getHits().size(), 1u);
      const OpenMS::PeptideHit& best = identification.getHits()[0];
      if (best.getSequence().toString() == "LSSPATLNSR") {
        ++shared;
        EXPECT_EQ(best.extractProteinAccessionsSet(),
                  (std::set<OpenMS::String>{"P06871|TRY1_CANFA", "P00761|TRYP_PIG"}));
      }
    }
    EXPECT_GE(shared, 1);
  }
}

// OpenMS's own tools on the demo's idXML, where they are installed (Debian's topp; the build
// needs only the library): FileInfo counts one peptide hit per matched spectrum, keeping the best
// hit keeps both trypsins, and PeptideIndexer takes the enzyme and its specificity from the file.
TEST(SearchResultDemo, OpenMSToolsCountOneHitPerSpectrumAndReadTheEnzymeSpecificity) {
  if (std::system("command -v FileInfo IDFilter PeptideIndexer >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "OpenMS's tools (FileInfo, IDFilter, PeptideIndexer) are not installed";
  }
  cTempDir dir;
  std::ofstream(dir.File("demo.settings")) << app_test::DemoSettings(dir.Path());
  const cProcessResult result = RunKestrum(dir.File("demo.settings") + " 0", dir.Path());
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto tool = [&dir](const std::string& command) {
    return app_test::RunCommand("QT_QPA_PLATFORM=offscreen " + command, dir.Path());
  };
  const auto count = [](const std::string& output, const std::string& label) {
    const std::size_t at = output.find(label);
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + label.size());
  };

  const cProcessResult info = tool("FileInfo -in BSA1.IdXML");
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_GT(count(info.output, "matched spectra:"), 40) << info.output;
  EXPECT_EQ(count(info.output, "peptide hits:"), count(info.output, "matched spectra:"))
      << info.output;

  const cProcessResult filter =
      tool("IDFilter -in BSA1.IdXML -out best.idXML -best:n_peptide_hits 1");
  ASSERT_EQ(filter.exitCode, 0) << filter.output;
  bool bothTrypsins = false;
  for (const OpenMS::PeptideIdentification& identification :
       LoadIdXML(dir.File("best.idXML")).peptides) {
    for (const OpenMS::PeptideHit& hit : identification.getHits()) {
      bothTrypsins = bothTrypsins || hit.extractProteinAccessionsSet() ==
                                         std::set<OpenMS::String>{"P06871|TRY1_CANFA",
                                                                  "P00761|TRYP_PIG"};
    }
  }
  EXPECT_TRUE(bothTrypsins);

  const cProcessResult indexer =
      tool("PeptideIndexer -in BSA1.IdXML -out indexed.idXML -missing_decoy_action warn -fasta " +
           std::string(test_paths::kDemoDir) + "/standards.fasta");
  ASSERT_EQ(indexer.exitCode, 0) << indexer.output;
  EXPECT_EQ(indexer.output.find("Enzyme specificity neither given nor present"),
            std::string::npos)
      << indexer.output;
  EXPECT_NE(indexer.output.find("using 'full' as enzyme specificity (obtained from idXML)"),
            std::string::npos)
      << indexer.output;
  EXPECT_NE(indexer.output.find("using 'Trypsin' as enzyme (obtained from idXML)"),
            std::string::npos)
      << indexer.output;
}

// Peptides stored first that lie outside a spectrum's precursor window, and share more of its
// ions than the window's peptides: LVNELTEFAR and its neighbours come first, the window holds
// permutations of LVNELTEFAK (one mass) that share 9, 8, 7, 5 and 1 of its b ions.
const char* const kWindowFasta =
    ">sp|P1|NEAR_TEST Outside the window\n"
    "LVNELTEFARLVNELTEFSRLVNELTEFGR\n"
    ">sp|P2|WINDOW_TEST Inside the window\n"
    "LVNELTEFAKVLNELTEFAKNVLELTEFAKLVNEAFLTEKAFLVNELTEK\n";

// The record of one peptide's b and y ions with the precursor of another.
std::string RecordWithPrecursorOf(const std::string& ions, const std::string& precursor,
                                  int number) {
  std::string record = app_test::PeptideRecord(ions, number);
  const std::string own = app_test::PeptideRecord(precursor, number);
  const auto line = [](const std::string& text) {
    const std::size_t at = text.find("PEPMASS=");
    return text.substr(at, text.find('\n', at) - at);
  };
  return record.replace(record.find("PEPMASS="), line(record).size(), line(own));
}

// The sequential file's kNN seeded its heap with the first k stored peptides whatever their
// mass; the candidate filter dropped them, and being closer than the window's peptides they had
// pushed those out of the k (at k = 1 no hit at all). For every k, mode 0 now reports the k best
// peptides of each spectrum's window, scored here exhaustively.
TEST_F(SearchResult, TheKNearestOfModeZeroAreTheBestOfTheWindow) {
  const std::string mgf = RecordWithPrecursorOf("LVNELTEFAR", "LVNELTEFAK", 0) +
                          app_test::PeptideRecord("LVNELTEFAK", 1) +
                          RecordWithPrecursorOf("LVNELTEFSR", "LVNEAFLTEK", 2);
  std::ofstream(mDir.File("proteins.fasta")) << kWindowFasta;
  std::ofstream(mDir.File("spectra.mgf")) << mgf;

  // The reference: every digested peptide of a spectrum's window by its score, best first.
  std::vector<std::vector<std::pair<std::string, double>>> expected;
  std::size_t outsideAndCloser = 0;
  {
    app_test::cPhaseFixture fixture(kWindowFasta);
    const int slots = fixture.LoadSpectra(mgf);
    ASSERT_EQ(slots, 3);
    const auto distance = fixture.Distance();
    std::vector<std::string> labels;
    for (int i = 0; i < slots; ++i) {
      const cQuerySpectrum& spectrum = *fixture.mQuerySet.Peek(static_cast<std::uint32_t>(i));
      std::vector<std::pair<std::string, double>>& window = expected.emplace_back();
      std::vector<double> outside;
      for (const cProtein& protein : fixture.mProteins) {
        for (const cPeptide& peptide : protein.GetPeptides()) {
          const double score = FindBestModifiedVariant(
              peptide, fixture.mQuerySet, spectrum, *distance, residueBuffer, fixture.mSettings,
              {}, &labels, nullptr);
          if (!IsInPrecursorWindow(peptide.GetMass(), spectrum.GetPrecursorMH(),
                                   fixture.mSettings)) {
            outside.push_back(score);
          } else if (!labels.empty()) {
            window.emplace_back(peptide.ToString(), score);
          }
        }
      }
      std::stable_sort(window.begin(), window.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      ASSERT_GE(window.size(), 4u) << i;
      for (std::size_t k = 1; k <= 3; ++k) {
        ASSERT_LT(window[k - 1].second, window[k].second) << i;  // no tie at the k-th
      }
      outsideAndCloser += static_cast<std::size_t>(
          std::count_if(outside.begin(), outside.end(),
                        [&](double score) { return score < window[2].second; }));
    }
  }
  EXPECT_GE(outsideAndCloser, 3u);

  mSettings.Set("singlePeptides", "1").Set("bestPeptides", "3");
  for (const int k : {1, 2, 3}) {
    SCOPED_TRACE("kNN " + std::to_string(k));
    mSettings.Set("kNN", std::to_string(k)).Set("numOfUsedkNN", std::to_string(k));
    const cProcessResult result = Run();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const cLoaded loaded = LoadIdXML(mDir.File("spectra.IdXML"));
    ASSERT_EQ(loaded.peptides.size(), expected.size());
    for (const OpenMS::PeptideIdentification& identification : loaded.peptides) {
      const auto i = static_cast<std::size_t>(identification.getRT() - 100.0);
      SCOPED_TRACE("spectrum " + std::to_string(i));
      ASSERT_LT(i, expected.size());
      const std::vector<OpenMS::PeptideHit>& hits = identification.getHits();
      ASSERT_EQ(hits.size(), static_cast<std::size_t>(k));
      for (std::size_t r = 0; r < hits.size(); ++r) {
        EXPECT_EQ(hits[r].getSequence().toString(), expected[i][r].first) << r;
        EXPECT_NEAR(hits[r].getScore(), expected[i][r].second, 1e-12) << r;
      }
    }
  }
}

// Mode 0 ranked a spectrum's candidates by Compute(query, peptide), the report scored them
// peptide first, and the peak walks are one-sided: with the angle the sequential file missed the
// best-scoring peptide at any k (BSA1.2964.2964.3 under the angle: TLGDFQGDGECPTRTVLP scores
// 0.946887, but its theoretical spectrum holds one mass twice and the query side found no
// match). Under every distance, mode 0 at k = 1 now reports the rank-1 hit of mode 8, which
// scores every peptide of the window. The demo's database with the two proteins of that
// spectrum's best candidates, at the fragment tolerance and peak range where the fault showed.
TEST(SearchResultDemo, ModeZeroAtKOneReportsTheRankOneHitOfModeEightUnderEveryDistance) {
  cTempDir dir;
  std::ofstream(dir.File("proteins.fasta"))
      << app_test::ReadFile(std::string(test_paths::kDemoDir) + "/standards.fasta")
      << ">decoy_TLG\nMRTLGDFQGDGECPTRTVLP\n>decoy_LYA\nMRLYADVTTGYGPECFTIRAPR\n";
  using cHits = std::vector<std::pair<std::string, double>>;
  for (int type = 0; type <= 6; ++type) {
    SCOPED_TRACE("distanceType " + std::to_string(type));
    std::map<std::string, cHits> found[2];  // by RT and m/z, for modes 0 and 8
    for (const int m : {0, 1}) {
      const std::string mode = m == 0 ? "0" : "8";
      const std::string settings = dir.File("mode" + mode + ".settings");
      std::ofstream(settings) << app_test::DemoSettings(dir.Path()) << "programMode=" << mode
                              << "\nprecursorfilterFileName=demo\nfastaSrc="
                              << dir.File("proteins.fasta") << "\ndistanceType=" << type
                              << "\nsecondaryDistanceType=" << type
                              << "\nkNN=1\nnumOfUsedkNN=1\nsinglePeptides=1\nfinalRank=1\n"
                                 "massErrorTolerance=0.4\nminPeakMass=100\ngenerateHTMLReport=0\n";
      const cProcessResult result = RunKestrum(settings + " 0", dir.Path());
      ASSERT_EQ(result.exitCode, 0) << result.output;
      for (const OpenMS::PeptideIdentification& identification :
           LoadIdXML(dir.File("BSA1.IdXML")).peptides) {
        cHits& hits = found[m][std::to_string(identification.getRT()) + " " +
                               std::to_string(identification.getMZ())];
        for (const OpenMS::PeptideHit& hit : identification.getHits()) {
          hits.emplace_back(hit.getSequence().toString(), hit.getScore());
        }
      }
    }
    EXPECT_GE(found[1].size(), 100u);
    ASSERT_EQ(found[0].size(), found[1].size());
    for (const auto& [spectrum, hits] : found[1]) {
      SCOPED_TRACE(spectrum);
      const auto mode0 = found[0].find(spectrum);
      ASSERT_NE(mode0, found[0].end());
      ASSERT_FALSE(mode0->second.empty());
      const auto& [sequence, score] = mode0->second[0];
      EXPECT_EQ(score, hits[0].second);
      // Equal scores: mode 8 may list another of them first.
      EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const auto& hit) {
        return hit.first == sequence && hit.second == score;
      })) << sequence;
    }
    if (type == 1) {
      const cHits& hits = found[0]["2022.760742 654.975342"];
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].first, "TLGDFQGDGEC(Carbamidomethyl)PTRTVLP");
      EXPECT_NEAR(hits[0].second, 0.946887, 1e-6);
    }
  }
}

}  // namespace

#endif  // KESTRUM_PROGRAM

TEST_F(SearchResult, TheHtmlReportIsWrittenToItsFile) {
  mSettings.Set("generateHTMLReport", "1");
  mSettings.Set("htmlReportFile", "report.html");
  mSettings.Set("overwriteReports", "1");
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::ifstream in(mDir.File("report.html"));
  ASSERT_TRUE(in.good());
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(page.find("report.css"), std::string::npos);
  EXPECT_NE(page.find("RAS_TEST"), std::string::npos);
}

// Program mode 8 answers every spectrum from the precursor-mass filter: the same peptides as the
// sequential file, the oxidised one through its variant.
TEST_F(SearchResult, ThePrecursorFilterFindsWhatTheSequentialFileFinds) {
  AddOxidisedRecord();
  mSettings.Set("programMode", "8")
      .Set("precursorfilterFileName", "filter")
      .Set("queryPhasePTMsEnabled", "1")
      .Set("rerankingPhasePTMsEnabled", "1");
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Program mode: PRECURSOR MASS FILTER"), std::string::npos);
  EXPECT_NE(result.output.find("\nclosing precursor filter...\n"), std::string::npos);
  const cLoaded loaded = LoadIdXML(mDir.File("spectra.IdXML"));
  ASSERT_EQ(loaded.peptides.size(), app_test::kFixtureSequences.size() + 1);
  for (std::size_t i = 0; i < app_test::kFixtureSequences.size(); ++i) {
    SCOPED_TRACE(app_test::kFixtureSequences[i]);
    EXPECT_EQ(loaded.peptides[i].getHits()[0].getSequence().toString(),
              app_test::kFixtureSequences[i]);
  }
  EXPECT_EQ(loaded.peptides.back().getHits()[0].getSequence().toString(),
            "QVVIDGETC(Carbamidomethyl)LLDILDTAGQEEYSAM(Oxidation)R");

  // A search-only run opens the filter it built.
  mSettings.Set("createOrSearch", "0");
  const cProcessResult again = Run();
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(Describe(LoadIdXML(mDir.File("spectra.IdXML")).peptides.back()),
            Describe(loaded.peptides.back()));
}

// The experiment modes run from the command line and end the process with code 0.
TEST_F(SearchResult, ThePrecursorMassExperimentRunsFromTheCommandLine) {
  mSettings.Set("programMode", "6").Set("precursorMaxPoints", "10");
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Program mode: PRECURSOR MASS\n"), std::string::npos);
  EXPECT_NE(result.output.find("Peptides generated: "), std::string::npos);
}

// The front-end mode builds four trees, named after nmtreeFileName with the digits 0 to 3.
TEST_F(SearchResult, TheFrontEndModeBuildsFourTrees) {
  mSettings.Set("programMode", "2")
      .Set("gwt", "1")
      .Set("createOrSearch", "1")
      .Set("nmtreeFileName", "tree")
      .Set("nmtreeNodeSizeType", "2")
      .Set("nmtreeNodeSize", "6")
      .Set("toMetricModifierWeight", "0.5")
      .Set("modifiersHausdorff", "0.5")
      .Set("modifiersCosine", "0.5");
  const cProcessResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  for (const char* name : {"tree0", "tree1", "tree2", "tree3"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::exists(mDir.File(std::string(name) + ".navi")));
  }
}

// The pivot table and the PM-tree answer the fixture with the sequential file's best peptides,
// when they build the index and again when they search the index they built (the precursor
// filter has its own test above, with a modified peptide).
TEST_F(SearchResult, ThePivotTableAndThePMTreeFindTheFixturePeptides) {
  struct Case {
    const char* mode;
    const char* title;
    const char* closing;
    std::vector<std::pair<const char*, const char*>> settings;
  };
  const Case cases[] = {
      {"1",
       "PIVOT TABLE",
       "pivot table",
       {{"pivotTableFileName", "pivots"},
        {"pivotTablePivotsCount", "4"},
        {"pivotsSampleSize", "20"},
        {"minPivotsDistances", "0.1"}}},
      {"2",
       "NM-TREE",
       "pm-tree(s)",
       {{"nmtreeFileName", "tree"},
        {"nmtreeNodeSizeType", "2"},
        {"nmtreeNodeSize", "6"},
        {"toMetricModifierWeight", "0.5"},
        {"modifiersCosine", "0.5"}}},
  };
  for (const Case& c : cases) {
    mSettings.Set("programMode", c.mode);
    for (const auto& [key, value] : c.settings) {
      mSettings.Set(key, value);
    }
    for (const char* createOrSearch : {"2", "0"}) {
      SCOPED_TRACE(std::string("programMode ") + c.mode + ", createOrSearch " + createOrSearch);
      mSettings.Set("createOrSearch", createOrSearch);
      const cProcessResult result = Run();
      ASSERT_EQ(result.exitCode, 0) << result.output;
      EXPECT_NE(result.output.find(std::string("Program mode: ") + c.title), std::string::npos);
      EXPECT_NE(result.output.find(std::string("\nclosing ") + c.closing + "...\n"),
                std::string::npos);
      const cLoaded loaded = LoadIdXML(mDir.File("spectra.IdXML"));
      ASSERT_EQ(loaded.peptides.size(), app_test::kFixtureSequences.size());
      for (std::size_t i = 0; i < loaded.peptides.size(); ++i) {
        SCOPED_TRACE(app_test::kFixtureSequences[i]);
        EXPECT_EQ(loaded.peptides[i].getHits()[0].getSequence().toString(),
                  app_test::kFixtureSequences[i]);
      }
    }
  }
}
