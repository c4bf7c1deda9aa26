/*
 * Checks the rules that decide whether a settings record may start a run, and the texts that a
 * refused run prints. Rule cases start from kDemo, a list of settings that breaks no rule; Apply
 * lays a few changes over it, and FirstBrokenRule, SettingsRefusal or CheckSettings then judges
 * the record. Since the base list holds, a refusal can come only from what a case changes. Other
 * tests compare the rules with the functions and constants that define the same codes and with the
 * order of the record, and cover the suggestion for a mistyped key and the check of number texts.
 * The tests share constants but no record, so their order does not matter.
 */
#include "massspec/settings_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "distances/sp_modifier.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"
#include "massspec/theoretical_spectrum.h"
#include "massspec_test_util.h"

namespace {

using cSettingList = std::vector<std::pair<std::string, std::string>>;

// Sets each key as a settings file line would, named with its key.
void Apply(spectrometrySettings& settings, const cSettingList& values) {
  // Pairs are applied from first to last, so a later pair for the same key replaces the value of
  // an earlier one. The tests rely on this when they lay changes over kDemo.
  for (const auto& [key, value] : values) {
    const int position = spectrometrySettings::FindKey(key);
    // A negative position means that there is no such key, and it must not reach Parameter below.
    // ASSERT_GE returns from Apply alone, which needs a void function; the caller goes on with the
    // pairs applied so far, and the test counts as failed.
    ASSERT_GE(position, 0) << key;
    settings.Parameter(position).SetValue(value.c_str());
    // The name marks the parameter as set. With an empty name a refusal adds "(not set)" after the
    // value, as the kNN case further down shows.
    settings.Parameter(position).name = key;
  }
}

// The demo's search (program mode 0): every rule holds.
const cSettingList kDemo = {
    {"programMode", "0"},         {"createOrSearch", "2"},       {"sequentialBlockSize", "65536"},
    {"enzyme", "0"},              {"missedCleavageSites", "1"},  {"pepMinMass", "500"},
    {"pepMaxMass", "4000"},       {"minPeptideLength", "5"},     {"maxPeptideLength", "40"},
    {"massErrorTolerance", "0.4"}, {"precursorUnits", "0"},      {"precursorMassTolerance", "10"},
    {"peakSelectionHeuristic", "1"}, {"peaksInWindow", "12"},    {"peakSelectionWindow", "100"},
    {"maxQueryPeaks", "100"},     {"minPeaks", "10"},            {"minPeakMass", "100"},
    {"maxPeakMass", "2000"},      {"ionTypes", "8"},             {"distanceType", "0"},
    {"secondaryDistanceType", "0"}, {"powPrecision", "100"},     {"indexOfRoot", "8"},
    {"queryType", "1"},           {"kNN", "20"},                 {"numOfUsedkNN", "20"},
    {"finalRank", "0.0432"},      {"bestPeptides", "5"},
};

// The key of the rule the settings break first ("" for none).
std::string Broken(const cSettingList& changes) {
  // A new record per call keeps the changes of one row out of the next. Keys in neither list stay
  // at the record's initial value, so programMode 4 without triangleRandomSet is refused for that
  // key.
  spectrometrySettings settings;
  Apply(settings, kDemo);
  Apply(settings, changes);
  // Just the first broken rule is reported. With programMode 3 alone both trigenSampleSize and
  // trigenSampledTriplets are unset, and the answer is trigenSampleSize; the second shows up once
  // the first is given.
  const cSettingRule* rule = FirstBrokenRule(settings);
  return rule == nullptr ? "" : rule->key;
}

// Changes a few keys at a time and expects the key of the first broken rule, or none. Many rows
// form pairs that show when a rule applies: indexOfRoot 0 is refused with the demo's distance
// types, 0 and 0, yet passes with 1 and 4. Whoever edits the condition of a rule should look at
// both halves of its pair.
TEST(SettingsCheck, EachRuleHoldsInTheRunsThatReadItsKey) {
  struct Row {
    cSettingList changes;
    const char* broken;  // "" when the run may go on
  };
  // Some rows stand on both sides of a limit: sequentialBlockSize 27 is refused and 28 passes.
  // Others show a limit that moves with another key: maxPeptideLength 2 is too short for
  // secondaryDistanceType 4 but enough for 6, where 1 is refused.
  const Row rows[] = {
      {{}, ""},
      // The hostile values of a search.
      {{{"massErrorTolerance", "-0.4"}}, "massErrorTolerance"},
      {{{"massErrorTolerance", "0"}}, "massErrorTolerance"},
      {{{"precursorMassTolerance", "-10"}}, "precursorMassTolerance"},
      {{{"precursorUnits", "5"}}, "precursorUnits"},
      {{{"enzyme", "99"}}, "enzyme"},
      {{{"kNN", "0"}}, "kNN"},
      {{{"bestPeptides", "0"}}, "bestPeptides"},
      {{{"finalRank", "-0.1"}}, "finalRank"},
      {{{"numOfUsedkNN", "-1"}}, "numOfUsedkNN"},
      {{{"numOfUsedkNN", "0"}}, ""},  // keeps no candidate, as said of it
      {{{"programMode", "9"}}, "programMode"},
      {{{"programMode", "-1"}}, "programMode"},
      {{{"programMode", "7"}}, ""},  // "Not implemented." is the mode's own answer
      {{{"distanceType", "42"}}, "distanceType"},
      {{{"secondaryDistanceType", "7"}}, "secondaryDistanceType"},
      {{{"ionTypes", "5"}}, "ionTypes"},
      {{{"peakSelectionHeuristic", "9"}}, "peakSelectionHeuristic"},
      {{{"peaksInWindow", "0"}}, "peaksInWindow"},
      {{{"maxQueryPeaks", "0"}}, ""},  // heuristic 1 keeps no most-intense count
      {{{"peakSelectionHeuristic", "0"}, {"maxQueryPeaks", "0"}}, "maxQueryPeaks"},
      {{{"peakSelectionHeuristic", "0"}, {"peaksInWindow", "0"}}, ""},
      {{{"pepMaxMass", "0"}}, "pepMaxMass"},
      {{{"minPeptideLength", "-1"}}, "minPeptideLength"},
      {{{"maxPeptideLength", "0"}}, "maxPeptideLength"},
      {{{"missedCleavageSites", "-1"}}, "missedCleavageSites"},
      {{{"minPeakMass", "-1"}}, "minPeakMass"},
      {{{"maxPeakMass", "0"}}, "maxPeakMass"},
      {{{"maxVariableModificationsPerSpectrum", "-1"}}, "maxVariableModificationsPerSpectrum"},
      {{{"sequentialBlockSize", "27"}}, "sequentialBlockSize"},
      {{{"sequentialBlockSize", "28"}}, ""},
      // kNN is read by kNN queries, range by range queries; program mode 8 takes k anyway.
      {{{"queryType", "0"}, {"kNN", "0"}, {"range", "0.5"}}, ""},
      {{{"queryType", "0"}, {"range", "-0.5"}}, "range"},
      {{{"queryType", "0"}, {"range", "-0.5"}, {"programMode", "8"}}, ""},
      {{{"queryType", "0"}, {"kNN", "0"}, {"programMode", "8"}}, "kNN"},
      // A build-only run searches nothing.
      {{{"createOrSearch", "1"}, {"kNN", "0"}, {"secondaryDistanceType", "9"}}, ""},
      // The build of mode 0 sets its query distance up; that of mode 8 keeps only its id.
      {{{"createOrSearch", "1"}, {"massErrorTolerance", "0"}}, "massErrorTolerance"},
      {{{"createOrSearch", "1"}, {"massErrorTolerance", "0"}, {"programMode", "8"}}, ""},
      {{{"createOrSearch", "1"}, {"indexOfRoot", "0"}, {"programMode", "8"}}, ""},
      {{{"createOrSearch", "1"}, {"distanceType", "9"}}, "distanceType"},
      // Distance parameters where the distance types in use read them.
      {{{"indexOfRoot", "0"}}, "indexOfRoot"},
      {{{"indexOfRoot", "0"}, {"distanceType", "1"}, {"secondaryDistanceType", "4"}}, ""},
      {{{"maxPeptideLength", "2"}, {"secondaryDistanceType", "4"}}, "maxPeptideLength"},
      {{{"maxPeptideLength", "2"}, {"secondaryDistanceType", "6"}}, ""},
      {{{"maxPeptideLength", "1"}, {"secondaryDistanceType", "6"}}, "maxPeptideLength"},
      {{{"precursorUnits", "5"}, {"createOrSearch", "1"}}, ""},
      {{{"precursorUnits", "5"}, {"createOrSearch", "1"}, {"programMode", "2"},
        {"distanceType", "3"}},
       "precursorUnits"},
      // Clustering.
      {{{"enableClustering", "1"}, {"clusteringDistanceType", "4"}}, "clusteringDistanceType"},
      {{{"enableClustering", "1"}, {"clusteringDistanceType", "6"}}, ""},
      {{{"enableClustering", "0"}, {"clusteringDistanceType", "5"}}, ""},
      {{{"enableClustering", "2"}, {"clusteringDistanceType", "5"}}, ""},  // clusters only at 1
      {{{"enableClustering", "1"}, {"clusteringDistanceType", "2"}, {"distanceType", "1"},
        {"secondaryDistanceType", "1"}, {"indexOfRoot", "0"}},
       "indexOfRoot"},
      // Program mode 1.
      {{{"programMode", "1"}, {"pivotTablePivotsCount", "16001"}}, "pivotTablePivotsCount"},
      {{{"programMode", "1"}, {"pivotTablePivotsCount", "4"}}, "pivotsSampleSize"},
      {{{"programMode", "1"}, {"pivotTablePivotsCount", "4"}, {"createOrSearch", "0"}}, ""},
      {{{"programMode", "1"}, {"pivotTablePivotsCount", "0"}}, ""},
      {{{"programMode", "1"}, {"enableParallelIndexing", "1"}}, "pivotTableParallelInsertCount"},
      {{{"programMode", "0"}, {"pivotTablePivotsCount", "16001"}, {"enableParallelIndexing", "1"}},
       ""},
      // Program mode 2.
      {{{"programMode", "2"}, {"leafSelection", "3"}}, "leafSelection"},
      {{{"programMode", "2"}, {"nmtreeNodeSizeType", "3"}}, "nmtreeNodeSizeType"},
      {{{"leafSelection", "3"}, {"nmtreeNodeSizeType", "3"}}, ""},
      {{{"programMode", "2"}, {"usePrecomputedModifier", "1"}}, "precomputedModifierPrecision"},
      {{{"programMode", "2"}, {"usePrecomputedModifier", "1"},
        {"precomputedModifierPrecision", "10"}},
       "precomputedModifierPrecision"},
      {{{"programMode", "2"}, {"precomputedModifierPrecision", "10"}}, ""},
      // The front end's trees take the Hausdorff distance whatever distanceType says.
      {{{"programMode", "2"}, {"gwt", "1"}, {"distanceType", "1"}, {"secondaryDistanceType", "1"},
        {"indexOfRoot", "0"}},
       "indexOfRoot"},
      // Program mode 8.
      {{{"programMode", "8"}, {"enableParallelIndexing", "1"}}, "pivotTableParallelInsertCount"},
      {{{"programMode", "8"}, {"enableParallelIndexing", "1"}, {"createOrSearch", "0"}}, ""},
      // The experiments read their own keys, and digest the database as every run does.
      {{{"programMode", "3"}}, "trigenSampleSize"},
      {{{"programMode", "3"}, {"trigenSampleSize", "100"}}, "trigenSampledTriplets"},
      {{{"programMode", "3"}, {"trigenSampleSize", "100"}, {"trigenSampledTriplets", "10"},
        {"trigenAnomalous", "1.5"}},
       "trigenAnomalous"},
      {{{"programMode", "3"}, {"trigenSampleSize", "100"}, {"trigenSampledTriplets", "10"},
        {"trigenAnomalous", "1"}, {"kNN", "0"}},
       ""},
      {{{"programMode", "4"}}, "triangleRandomSet"},
      {{{"programMode", "4"}, {"triangleRandomSet", "3"}, {"massErrorTolerance", "0"}},
       "massErrorTolerance"},
      {{{"programMode", "5"}}, "histogramRandomSet"},
      {{{"programMode", "6"}}, "precursorMaxPoints"},
      {{{"programMode", "6"}, {"precursorMaxPoints", "10"}, {"massErrorTolerance", "0"},
        {"distanceType", "9"}, {"ionTypes", "5"}},
       ""},
      {{{"programMode", "6"}, {"precursorMaxPoints", "10"}, {"enzyme", "11"}}, "enzyme"},
      {{{"histogramRandomSet", "0"}, {"triangleRandomSet", "0"}, {"trigenSampleSize", "0"},
        {"precursorMaxPoints", "0"}},
       ""},
  };
  for (const Row& row : rows) {
    // Joins the changes into a label such as "queryType=0 range=-0.5 ", since the rows have no
    // names of their own. The row without changes gets an empty label and tests kDemo itself.
    std::string what;
    for (const auto& [key, value] : row.changes) {
      what += key + "=" + value + " ";
    }
    SCOPED_TRACE(what);
    // EXPECT_EQ does not stop the test, so the rows after a failing one are still checked. The
    // std::string on the left makes this a comparison of text and not of pointers.
    EXPECT_EQ(Broken(row.changes), row.broken);
  }
}

// Compares whole lines, so the wording, the printed form of the value and the final punctuation
// are all fixed here. There are two forms: the general "Invalid setting key = value: allowed ...",
// and messages that put key, value and allowed codes in parentheses at the end. A new range or
// text for one of these rules has to be entered here too.
TEST(SettingsCheck, TheRefusalNamesKeyValueAndWhatIsAllowed) {
  struct Row {
    cSettingList changes;
    std::string line;
  };
  // The trigenAnomalous row also sets programMode and the two sample counts, because its rule
  // applies in mode 3 and the rules for the counts are reported before it. The order of the
  // changes within a row has no part in this.
  const Row rows[] = {
      {{{"massErrorTolerance", "-0.4"}},
       "Invalid setting massErrorTolerance = -0.4: allowed above 0 (the fragment mass tolerance, "
       "Da)."},
      {{{"precursorUnits", "5"}},
       "Invalid setting precursorUnits = 5: allowed 0 or 1 (the unit of precursorMassTolerance: "
       "0 ppm, 1 Da)."},
      {{{"enzyme", "99"}},
       "Invalid setting enzyme = 99: allowed 0 to 10 (the cleavage rule, 0 trypsin)."},
      {{{"trigenAnomalous", "1.5"}, {"programMode", "3"}, {"trigenSampleSize", "9"},
        {"trigenSampledTriplets", "9"}},
       "Invalid setting trigenAnomalous = 1.5: allowed 0 to 1 (the share of anomalous "
       "triplets)."},
      {{{"maxPeptideLength", "2"}, {"secondaryDistanceType", "5"}},
       "Invalid setting maxPeptideLength = 2: allowed 3 or more (residues: the hyperscores need a "
       "maximum peptide length above 2)."},
      // The program's own messages, with the value and what is allowed.
      {{{"programMode", "9"}},
       "No program mode has been selected. (programMode = 9; allowed 0 to 8: 0 sequential file, "
       "1 pivot table, 2 PM-tree, 3 to 6 experiments, 8 precursor filter)"},
      {{{"distanceType", "42"}}, "No distance selected. (distanceType = 42; allowed 0 to 6)"},
      {{{"peakSelectionHeuristic", "9"}},
       "No peak selection heuristic defined. (peakSelectionHeuristic = 9; allowed 0 to 2: 0 the "
       "most intense, 1 the most intense per window, 2 both)"},
      {{{"ionTypes", "6"}},
       "Invalid type of theoretical ions. (ionTypes = 6; allowed 0 to 4, 7 or 8)"},
      {{{"enableClustering", "1"}, {"clusteringDistanceType", "4"}},
       "Invalid setting clusteringDistanceType = 4: allowed 0 to 3 or 6 (the hyperscores 4 and 5 "
       "cannot compare two spectra: spectral library search is not supported)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    spectrometrySettings settings;
    Apply(settings, kDemo);
    Apply(settings, row.changes);
    // SettingsRefusal returns the line and lets the run go on, so the texts can be compared
    // directly. CheckSettings, used below, is the call that ends the run.
    EXPECT_EQ(SettingsRefusal(settings), row.line);
  }
  // A key no line set is said to be so; CheckSettings ends the run with the line.
  spectrometrySettings settings;
  Apply(settings, kDemo);
  // Writing the value directly and clearing the name gives the state of a key that no line set.
  // The rule judges it all the same: the 0 is refused like a given 0, with "(not set)" added.
  settings.kNN.value = 0;
  settings.kNN.name.clear();
  EXPECT_EQ(SettingsRefusal(settings),
            "Invalid setting kNN = 0 (not set): allowed 1 or more (peptides each query asks the "
            "index for).");
  // The pattern is a regular expression, hence the escaped parentheses. It ends in a line break,
  // which is printed with the line but is not part of the string that SettingsRefusal returns.
  EXPECT_FATAL(CheckSettings(settings), "^Invalid setting kNN = 0 \\(not set\\): .*\n$");
  // Apply restores both the value and the name, so the record breaks no rule again.
  Apply(settings, {{"kNN", "20"}});
  EXPECT_EQ(SettingsRefusal(settings), "");
  // There is no result to compare: returning is the pass, since a refusal would end the test
  // program here.
  CheckSettings(settings);
  // A parameter outside a record has no key and no rules: it goes by its name.
  intParameter loose;
  loose.name = "threads";
  // Without a rule there is no range to add, so the line stops after the problem. A refused text
  // for kNN goes on with "; allowed 1 or more" and the reason.
  EXPECT_EQ(RefusalLine(loose, "x", "not an integer"),
            "Invalid setting threads = x: not an integer.");
  EXPECT_EQ(AllowedValues(loose), "");
}

// The code tables of the rules are those the code that reads the keys accepts.
TEST(SettingsCheck, CodeTablesAgreeWithTheirReaders) {
  // Tells whether a code gets past the rule of its key. The code is appended last and so overrides
  // both kDemo and the run. A refusal for another key counts as accepted too, so the run passed in
  // must break no other rule, or a bad code could pass for a good one.
  const auto accepted = [](const std::string& key, int code, const cSettingList& run = {}) {
    cSettingList changes = run;
    changes.emplace_back(key, std::to_string(code));
    return Broken(changes) != key;
  };
  // The loop meets negative codes, the valid ones and codes past the end of each table, so a rule
  // that is too wide fails as well as one that is too narrow. For ionTypes this includes the gap:
  // 4 and 7 pass, 5 and 6 must not.
  for (int code = -2; code < 40; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(accepted("ionTypes", code), IsValidIonType(code));
    EXPECT_EQ(accepted("peakSelectionHeuristic", code),
              cQuerySpectrum::IsPeakSelectionHeuristic(code));
    // One count bounds both keys: codes 0 to 6 pass and 7 is the first one refused.
    for (const char* key : {"distanceType", "secondaryDistanceType"}) {
      EXPECT_EQ(accepted(key, code), code >= 0 && code < spectrometrySettings::kDistanceTypeCount)
          << key;
    }
    // The precision is judged in program mode 2 with usePrecomputedModifier at 1. Without that
    // second key a precision of 10 passes, as a row of the first test shows, and the comparison
    // would fail for codes out of range.
    EXPECT_EQ(accepted("precomputedModifierPrecision", code,
                       {{"programMode", "2"}, {"usePrecomputedModifier", "1"}}),
              code >= 1 && code <= QEL::Index::TriGen::cPrecomputedModifier::kMaxPrecision);
  }
}

// Walks the rule table itself, so a new rule is covered as soon as it is in the table. Its key
// must exist, be open to a settings file and hold a number, and the rule must stand where the
// order of the record puts it.
TEST(SettingsCheck, EveryRuleNamesANumericFileKeyInRecordOrder) {
  const spectrometrySettings probe;
  // Starts below position 0, so a rule for the first parameter passes the order check.
  int last = -1;
  for (const cSettingRule* rule = SettingRulesBegin(); rule != SettingRulesEnd(); ++rule) {
    SCOPED_TRACE(rule->key);
    const int position = spectrometrySettings::FindKey(rule->key);
    ASSERT_GE(position, 0);
    EXPECT_GT(spectrometrySettings::ParameterSource(position), 0);
    EXPECT_FALSE(probe.Parameter(position).IsText());
    // Equal positions pass, so several rules for one key may follow each other; a step back to an
    // earlier parameter fails.
    EXPECT_GE(position, last);
    last = position;
    EXPECT_FALSE(AllowedValues(probe.Parameter(position)).empty());
  }
  // cacheSize has no rule, hence the empty text. The lines below fix the wording of each kind of
  // range: "above 0" leaves out 0 itself, while "1 or more" includes its bound.
  EXPECT_EQ(AllowedValues(probe.cacheSize), "");
  EXPECT_EQ(AllowedValues(probe.ionTypes), "0 to 4, 7 or 8");
  EXPECT_EQ(AllowedValues(probe.kNN), "1 or more");
  EXPECT_EQ(AllowedValues(probe.massErrorTolerance), "above 0");
  EXPECT_EQ(AllowedValues(probe.pivotTablePivotsCount), "0 to 16000");
  EXPECT_EQ(AllowedValues(probe.precursorUnits), "0 or 1");
  EXPECT_EQ(AllowedValues(probe.trigenAnomalous), "0 to 1");
}

// A suggestion needs a key that is near enough for the length of the text. peptideMaxMass has 14
// letters and becomes pepMaxMass by dropping 4, less than a third; peptideMaximumMass has 18 and
// would have to drop 8, more than a third. With case counted in full, knn would differ from kNN in
// two letters of three, so a mere change of case has to weigh less.
TEST(SettingsCheck, TheClosestKeyOfAMistypedOne) {
  const std::pair<const char*, const char*> rows[] = {
      {"massErrorTolerence", "massErrorTolerance"},
      {"knn", "kNN"},
      {"KNN", "kNN"},
      {"precursorMassTolerence", "precursorMassTolerance"},
      {"peptideMaxMass", "pepMaxMass"},
      {"peptideMaximumMass", nullptr},  // more than a third of its letters differ: no slip
      {"fastSrc", "fastaSrc"},
      {"minPeptideLenght", "minPeptideLength"},
      {"nmtreeNodeSizeTyp", "nmtreeNodeSizeType"},
      {"eznyme", "enzyme"},
      {"foo", nullptr},
      {"tit", nullptr},
      {"x", nullptr},
      {"demo", nullptr},  // internal: no file key near enough
  };
  for (const auto& [key, closest] : rows) {
    SCOPED_TRACE(key);
    const char* found = ClosestFileKey(key);
    if (closest == nullptr) {
      EXPECT_EQ(found, nullptr) << found;
    } else {
      // ASSERT_NE leaves the whole test, so the rows after a missing suggestion do not run.
      // EXPECT_STREQ then compares the letters, where EXPECT_EQ would compare the addresses of two
      // strings.
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, closest);
    }
  }
}

// Asks whether a text can be converted at all, before a rule looks at the value. So kNN takes
// -2147483648, the lowest 32-bit integer, though its rule wants 1 or more, and fails at
// 2147483648, one above the highest. For floats, 3e38 lies below the largest finite value, about
// 3.4e38, and 4e38 above it.
TEST(SettingsCheck, NumberTexts) {
  const spectrometrySettings settings;
  struct Row {
    // A pointer to the base type lets one table mix the kinds of parameter, and each answers by
    // its own kind: an empty text is a problem for kNN but a value for fastaSrc.
    const spectrometryParameter* parameter;
    const char* text;
    const char* problem;  // null: a value
  };
  const Row rows[] = {
      {&settings.kNN, "20", nullptr},
      {&settings.kNN, " +20\t", nullptr},
      {&settings.kNN, "-2147483648", nullptr},
      {&settings.kNN, "2147483648", "beyond the 32-bit integer range"},
      {&settings.kNN, "20x", "not a number"},
      {&settings.kNN, "2e1", "not a whole number"},
      {&settings.kNN, "", "no value"},
      {&settings.kNN, "  ", "no value"},
      {&settings.massErrorTolerance, "0.4", nullptr},
      {&settings.massErrorTolerance, "-4e-1", nullptr},
      {&settings.massErrorTolerance, "1e-50", nullptr},  // 0 as a float: the range decides
      {&settings.massErrorTolerance, "3e38", nullptr},
      {&settings.massErrorTolerance, "4e38", "beyond the range of a float"},
      {&settings.massErrorTolerance, "inf", "not a finite number"},
      {&settings.massErrorTolerance, "0.4 0.5", "not a number"},
      {&settings.fastaSrc, "any text at all", nullptr},
      {&settings.fastaSrc, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The answer is the bare reason, or null when there is none. RefusalLine is what puts the key
    // and the text around such a reason.
    const char* problem = row.parameter->TextProblem(row.text);
    if (row.problem == nullptr) {
      EXPECT_EQ(problem, nullptr) << problem;
    } else {
      ASSERT_NE(problem, nullptr);
      EXPECT_STREQ(problem, row.problem);
    }
  }
}

}  // namespace
