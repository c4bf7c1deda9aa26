/*
 * Decides whether each setting may hold its value and words the message when it may not. The
 * conditions at the top tell from program mode, query type and distance types whether a run reads
 * a key, and the rule table pairs them with a range or a set of codes. Text is checked before it
 * is stored, through SetCheckedValue; once the settings are loaded, CheckSettings walks the table
 * and stops at the first rule that applies and fails. Both routes build their line in Refusal, so
 * the wording stays the same. The table is constant and the checks keep no state between calls.
 */
#include "massspec/settings_check.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "distances/levenshtein_distance.h"
#include "distances/sp_modifier.h"
#include "foundation/fatal.h"
#include "massspec/theoretical_spectrum.h"

using QEL::Format;

namespace {

// As an upper bound this lets every number pass, and Allowed recognises it by equality to write
// "or more".
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
// INT_MAX is exact in a double. For an integer key it is the type's own limit, so Allowed treats
// it as no upper bound at all.
constexpr double kIntMax = INT_MAX;

// --- The runs that read a key --------------------------------------------------------------

bool IsIndexMode(int mode) { return mode == 0 || mode == 1 || mode == 2 || mode == 8; }

// For rules that hold whatever the program mode; the table still needs a function here because
// FirstBrokenRule calls readBy without a null test.
bool Always(const spectrometrySettings&) { return true; }

// Spectra are searched: an index mode that does not end after building (createOrSearch 1).
bool Searches(const spectrometrySettings& s) {
  return IsIndexMode(s.programMode.value) && s.createOrSearch.value != 1;
}

// The primary distance is made: every index builder and the distance experiments make it.
bool MakesDistance(const spectrometrySettings& s) {
  const int mode = s.programMode.value;
  return IsIndexMode(mode) || mode == 3 || mode == 4 || mode == 5;
}

// A distance is set up from the settings (its Init reads the peak range, the tolerances, the ion
// types): by a search, by the builders of modes 0 to 2 and by the distance experiments. The
// precursor filter's builder keeps only the distance's id.
bool SetsUpDistance(const spectrometrySettings& s) {
  // A mode 8 run that only builds (createOrSearch 1) gives false here but true in MakesDistance:
  // its distanceType is checked, its tolerances and ion types are not.
  const int mode = s.programMode.value;
  return Searches(s) || (mode >= 0 && mode <= 5);
}

bool Clusters(const spectrometrySettings& s) {
  return Searches(s) && s.enableClustering.value == 1;
}

// Program mode 8 takes the k nearest of every precursor window whatever queryType says.
bool AsksNearest(const spectrometrySettings& s) {
  return Searches(s) && (s.queryType.value != 0 || s.programMode.value == 8);
}

// The exact complement of AsksNearest among searching runs, so a search has either its range or
// its kNN checked, not both and not neither. A change to one condition needs the matching change
// in the other.
bool AsksRange(const spectrometrySettings& s) {
  return Searches(s) && s.queryType.value == 0 && s.programMode.value != 8;
}

// A type outside the known ones yields no bit instead of an undefined shift. This matters because
// conditions can run on values not yet checked: the indexOfRoot rule stands before the
// clusteringDistanceType rule, yet its condition reads that type through DistanceTypesInUse.
std::uint32_t TypeBit(int type) {
  return type >= 0 && type < spectrometrySettings::kDistanceTypeCount ? 1u << type : 0u;
}

// The mass-spectrometry distance types (0 to 6) the run computes with.
std::uint32_t DistanceTypesInUse(const spectrometrySettings& s) {
  // One bit per type, so the callers test several types with a single mask. A mode 1 search with
  // distanceType 4, secondaryDistanceType 6 and no clustering gives 16 | 64 = 80: UsesHyperscore
  // finds 80 & 48 = 16 and holds, UsesHausdorff finds 80 & 5 = 0 and does not.
  std::uint32_t types = 0;
  if (SetsUpDistance(s)) {
    types |= TypeBit(s.distanceType.value);
    if (s.programMode.value == 2 && s.gwt.value != 0) {
      types |= TypeBit(0) | TypeBit(1);  // the front end's trees
    }
  }
  if (Searches(s)) {
    types |= TypeBit(s.secondaryDistanceType.value);
  }
  if (Clusters(s)) {
    types |= TypeBit(s.clusteringDistanceType.value);
  }
  return types;
}

bool UsesHausdorff(const spectrometrySettings& s) {
  return (DistanceTypesInUse(s) & (TypeBit(0) | TypeBit(2))) != 0;
}

bool UsesHyperscore(const spectrometrySettings& s) {
  return (DistanceTypesInUse(s) & (TypeBit(4) | TypeBit(5))) != 0;
}

bool UsesSharedPeaksCount(const spectrometrySettings& s) {
  return (DistanceTypesInUse(s) & TypeBit(6)) != 0;
}

// The precursor tolerance: every search filters by it, the distances with precursor read it.
bool UsesPrecursorTolerance(const spectrometrySettings& s) {
  return Searches(s) || (DistanceTypesInUse(s) & (TypeBit(2) | TypeBit(3) | TypeBit(5))) != 0;
}

// Heuristic 2 satisfies both this and SelectsInWindows, so that maxQueryPeaks and peaksInWindow
// are then both checked.
bool SelectsMostIntense(const spectrometrySettings& s) {
  const int heuristic = s.peakSelectionHeuristic.value;
  return Searches(s) && (heuristic == 0 || heuristic == 2);
}

bool SelectsInWindows(const spectrometrySettings& s) {
  const int heuristic = s.peakSelectionHeuristic.value;
  return Searches(s) && (heuristic == 1 || heuristic == 2);
}

bool SequentialFile(const spectrometrySettings& s) { return s.programMode.value == 0; }
bool PivotTable(const spectrometrySettings& s) { return s.programMode.value == 1; }
bool PMTree(const spectrometrySettings& s) { return s.programMode.value == 2; }

// With a pivot count of 0 nothing is sampled, and pivotsSampleSize may hold any value.
bool SamplesPivots(const spectrometrySettings& s) {
  return PivotTable(s) && s.createOrSearch.value != 0 && s.pivotTablePivotsCount.value > 0;
}

bool LoadsInBatches(const spectrometrySettings& s) {
  const int mode = s.programMode.value;
  return (mode == 1 || mode == 8) && s.createOrSearch.value != 0 &&
         s.enableParallelIndexing.value != 0;
}

bool PrecomputesModifier(const spectrometrySettings& s) {
  return PMTree(s) && s.usePrecomputedModifier.value != 0;
}

bool TriGen(const spectrometrySettings& s) { return s.programMode.value == 3; }
bool TriangleTest(const spectrometrySettings& s) { return s.programMode.value == 4; }
bool DistanceHistogram(const spectrometrySettings& s) { return s.programMode.value == 5; }
bool PrecursorHistogram(const spectrometrySettings& s) { return s.programMode.value == 6; }

// --- Rule makers ---------------------------------------------------------------------------

constexpr std::uint32_t CodesUpTo(int last) { return (2u << last) - 1u; }
// CodesUpTo sets bits 0 to last: for last = 2 it is (2 << 2) - 1 = 7, the codes 0, 1 and 2.
// Deriving the mask from the type count makes a new distance type allowed here without a change to
// the table.
constexpr std::uint32_t kDistanceTypeCodes =
    CodesUpTo(spectrometrySettings::kDistanceTypeCount - 1);

// The bounds stay 0 because Holds and Allowed look at the mask first and then ignore them. The
// mask must not be 0, which would turn the rule into a range rule.
constexpr cSettingRule Codes(const char* key, SettingsCondition readBy, std::uint32_t codes,
                             const char* meaning, const char* refusal = nullptr) {
  return {key, readBy, 0.0, false, 0.0, codes, meaning, refusal};
}

// The mask 0 marks a range rule. Both ends are allowed values; integer keys without a real maximum
// pass kIntMax as high.
constexpr cSettingRule AtLeast(const char* key, SettingsCondition readBy, double low,
                               const char* meaning, double high = kNoLimit) {
  return {key, readBy, low, false, high, 0, meaning, nullptr};
}

// The low end itself is refused, as a tolerance or a largest mass of 0 would be.
constexpr cSettingRule Above(const char* key, SettingsCondition readBy, double low,
                             const char* meaning) {
  return {key, readBy, low, true, kNoLimit, 0, meaning, nullptr};
}

// In record order; a key's first rule is what a refused text of it is told to be.
constexpr cSettingRule kRules[] = {
    Codes("programMode", Always, CodesUpTo(8),
          "0 sequential file, 1 pivot table, 2 PM-tree, 3 to 6 experiments, 8 precursor filter",
          "No program mode has been selected."),
    AtLeast("sequentialBlockSize", SequentialFile, 28,
            "bytes per block: an 8-byte header and at least one 20-byte peptide entry",
            kIntMax),
    AtLeast("pivotTablePivotsCount", PivotTable, 0, "pivots of the pivot table",
            spectrometrySettings::kMaxPivotTablePivots),
    AtLeast("pivotTableParallelInsertCount", LoadsInBatches, 1,
            "peptides per batch of the parallel indexing", kIntMax),
    Codes("nmtreeNodeSizeType", PMTree, CodesUpTo(2),
          "nmtreeNodeSize counts 0 bytes per node, 1 routing entries per inner node, 2 entries "
          "per leaf"),
    Codes("leafSelection", PMTree, CodesUpTo(2),
          "0 single-way, 1 multi-way, 2 multi-way preferring leaves with room"),
    AtLeast("pivotsSampleSize", SamplesPivots, 1, "peptides the pivots are drawn from", kIntMax),
    AtLeast("precomputedModifierPrecision", PrecomputesModifier, 1,
            "decimal digits of the precomputed modifier's tables",
            QEL::Index::TriGen::cPrecomputedModifier::kMaxPrecision),
    Codes("distanceType", MakesDistance, kDistanceTypeCodes, nullptr, "No distance selected."),
    Codes("secondaryDistanceType", Searches, kDistanceTypeCodes, nullptr,
          "No distance selected."),
    AtLeast("indexOfRoot", UsesHausdorff, 1,
            "the root taken of a peak's cost in the parameterized Hausdorff distances", kIntMax),
    AtLeast("range", AsksRange, 0, "the radius of the range queries"),
    AtLeast("kNN", AsksNearest, 1, "peptides each query asks the index for", kIntMax),
    AtLeast("numOfUsedkNN", Searches, 0, "index results rescored per query", kIntMax),
    AtLeast("maxVariableModificationsPerSpectrum", Searches, 0,
            "variable modifications combined at most", kIntMax),
    AtLeast("finalRank", Searches, 0, "the largest rescoring distance of a hit"),
    AtLeast("bestPeptides", Searches, 1, "hits kept per spectrum", kIntMax),
    Codes("clusteringDistanceType", Clusters, CodesUpTo(3) | 1u << 6,
          "the hyperscores 4 and 5 cannot compare two spectra: spectral library search is not "
          "supported"),
    AtLeast("triangleRandomSet", TriangleTest, 1, "peptides sampled for the triangle test",
            kIntMax),
    AtLeast("trigenAnomalous", TriGen, 0, "the share of anomalous triplets", 1.0),
    AtLeast("trigenSampleSize", TriGen, 1, "peptides TriGen reads", kIntMax),
    AtLeast("trigenSampledTriplets", TriGen, 1, "triplets TriGen samples", kIntMax),
    AtLeast("histogramRandomSet", DistanceHistogram, 1, "peptides sampled for the histogram",
            kIntMax),
    AtLeast("precursorMaxPoints", PrecursorHistogram, 1,
            "buckets of the precursor-mass histogram", kIntMax),
    Above("pepMaxMass", Always, 0, "the largest [M+H]+ of a peptide, Da"),
    AtLeast("minPeptideLength", Always, 0, "residues", kIntMax),
    AtLeast("maxPeptideLength", Always, 1, "residues", kIntMax),
    AtLeast("maxPeptideLength", UsesHyperscore, 3,
            "residues: the hyperscores need a maximum peptide length above 2", kIntMax),
    AtLeast("maxPeptideLength", UsesSharedPeaksCount, 2,
            "residues: the shared peaks count needs a maximum peptide length above 1", kIntMax),
    Codes("enzyme", Always, CodesUpTo(10), "the cleavage rule, 0 trypsin"),
    AtLeast("missedCleavageSites", Always, 0, "internal cleavage sites a peptide may span",
            kIntMax),
    Codes("ionTypes", SetsUpDistance, kIonTypeCodes, nullptr,
          "Invalid type of theoretical ions."),
    Codes("peakSelectionHeuristic", Searches, CodesUpTo(2),
          "0 the most intense, 1 the most intense per window, 2 both",
          "No peak selection heuristic defined."),
    AtLeast("maxQueryPeaks", SelectsMostIntense, 1, "peaks kept per spectrum", kIntMax),
    AtLeast("peaksInWindow", SelectsInWindows, 1, "peaks kept per window", kIntMax),
    Above("massErrorTolerance", SetsUpDistance, 0, "the fragment mass tolerance, Da"),
    Codes("precursorUnits", UsesPrecursorTolerance, CodesUpTo(1),
          "the unit of precursorMassTolerance: 0 ppm, 1 Da"),
    Above("precursorMassTolerance", UsesPrecursorTolerance, 0,
          "the precursor tolerance in the unit of precursorUnits"),
    AtLeast("minPeakMass", SetsUpDistance, 0, "the smallest peak mass, Da"),
    Above("maxPeakMass", SetsUpDistance, 0, "the largest peak mass, Da"),
};

// The casts are unchecked: anything that is not an integer is taken for a floatParameter, so a
// rule may name numeric keys only, never a text key. A double holds both an int and a float
// exactly, so the comparison in Holds loses nothing.
double ValueOf(const spectrometryParameter& parameter) {
  if (parameter.IsInteger()) {
    return static_cast<const intParameter&>(parameter).value;
  }
  return static_cast<const floatParameter&>(parameter).value;
}

// With integer set, the value must lie within int, since the cast of an infinity is undefined;
// Allowed returns before it would pass kNoLimit here.
std::string NumberText(double value, bool integer) {
  return integer ? Format("%d", static_cast<int>(value)) : Format("%g", value);
}

bool Holds(const cSettingRule& rule, double value) {
  if (rule.codes != 0) {
    // The range test comes before the shift, which is undefined for a negative count or one of 32
    // and more. For the clustering types the mask is 15 | 64 = 79: value 6 gives 79 >> 6 = 1 and
    // holds, value 4 gives 79 >> 4 = 4, whose lowest bit is 0, and is refused.
    return value >= 0 && value < 32 && value == std::floor(value) &&
           (rule.codes >> static_cast<int>(value) & 1u) != 0;
  }
  // A NaN fails either comparison and is therefore refused by a range rule.
  const bool aboveLow = rule.lowOpen ? value > rule.low : value >= rule.low;
  return aboveLow && value <= rule.high;
}

// "0 to 4, 7 or 8" of a code mask.
std::string CodeList(std::uint32_t codes) {
  std::vector<std::string> runs;
  for (int c = 0; c < 32; ++c) {
    if ((codes >> c & 1u) == 0) {
      continue;
    }
    int last = c;
    // The bound of 31 comes first so that the shift never reaches 32, even with the top bit set.
    while (last < 31 && (codes >> (last + 1) & 1u) != 0) {
      ++last;
    }
    // Only three or more codes in a row become a span; two are listed singly. The mask 415 (bits 0
    // to 4, 7 and 8) gives the runs "0 to 4", "7" and "8".
    if (last >= c + 2) {
      runs.push_back(Format("%d to %d", c, last));
    } else {
      for (int code = c; code <= last; ++code) {
        runs.push_back(Format("%d", code));
      }
    }
    // The loop's own increment then moves on to the code behind the run, which is known to be
    // absent.
    c = last;
  }
  std::string text;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The first run gets no separator and the last one " or ", so the three runs above join to "0
    // to 4, 7 or 8".
    text += (i == 0 ? "" : i + 1 == runs.size() ? " or " : ", ") + runs[i];
  }
  return text;
}

std::string Allowed(const cSettingRule& rule, bool integer) {
  if (rule.codes != 0) {
    return CodeList(rule.codes);
  }
  const std::string low = NumberText(rule.low, integer);
  if (rule.lowOpen) {
    return "above " + low;
  }
  // Naming INT_MAX would tell the user nothing, so an integer key with that limit reads "1 or
  // more". This test also keeps an infinite high away from NumberText.
  if (rule.high == kNoLimit || (integer && rule.high == kIntMax)) {
    return low + " or more";
  }
  return low + " to " + NumberText(rule.high, integer);
}

// Null for a key without rules, and for a parameter outside a record (no key).
const cSettingRule* FirstRuleOf(const char* key) {
  if (key == nullptr) {
    return nullptr;
  }
  // The keys are compared by their characters; comparing the pointers would miss equal keys stored
  // at different addresses.
  const std::string_view wanted(key);
  const auto found = std::find_if(std::begin(kRules), std::end(kRules),
                                  [wanted](const cSettingRule& rule) { return wanted == rule.key; });
  return found == std::end(kRules) ? nullptr : found;
}

std::string Refusal(const cSettingRule* rule, const spectrometryParameter& parameter,
                    std::string_view shown, const char* problem) {
  // A parameter outside a record goes by its name.
  std::string named = parameter.Key() != nullptr ? parameter.Key() : parameter.name;
  if (!shown.empty()) {
    named += " = " + std::string(shown);
  }
  const std::string what = problem != nullptr ? std::string(problem) : std::string();
  // Without a rule there is nothing to say about allowed values, so the caller's problem is the
  // whole explanation.
  if (rule == nullptr) {
    return "Invalid setting " + named + ": " + what + ".";
  }
  const std::string allowed = "allowed " + Allowed(*rule, parameter.IsInteger());
  // For programMode 9 the line begins "No program mode has been selected. (programMode = 9;
  // allowed 0 to 8: 0 sequential file, ..." and ends with the closing bracket.
  if (rule->refusal != nullptr) {
    return std::string(rule->refusal) + " (" + named + (what.empty() ? "" : ": " + what) + "; " +
           allowed + (rule->meaning != nullptr ? ": " + std::string(rule->meaning) : "") + ")";
  }
  // For pepMaxMass 0 this gives "Invalid setting pepMaxMass = 0: allowed above 0 (the largest
  // [M+H]+ of a peptide, Da)."
  return "Invalid setting " + named + ": " + (what.empty() ? "" : what + "; ") + allowed +
         (rule->meaning != nullptr ? " (" + std::string(rule->meaning) + ")" : "") + ".";
}

}  // namespace

const cSettingRule* SettingRulesBegin() { return std::begin(kRules); }
const cSettingRule* SettingRulesEnd() { return std::end(kRules); }

// The rule's condition is not consulted, so for a key with several rules the answer is the general
// one: maxPeptideLength is given its lower bound of 1, even where a hyperscore asks for 3.
std::string AllowedValues(const spectrometryParameter& parameter) {
  const cSettingRule* rule = FirstRuleOf(parameter.Key());
  return rule == nullptr ? std::string() : Allowed(*rule, parameter.IsInteger());
}

// Text may be refused before the other settings are known, so the key's first rule is used here,
// while SettingsRefusal passes the rule that was actually broken.
std::string RefusalLine(const spectrometryParameter& parameter, std::string_view shownValue,
                        const char* problem) {
  return Refusal(FirstRuleOf(parameter.Key()), parameter, shownValue, problem);
}

namespace {

// The modifier weight lists (modifiersHausdorff and its kin): ';'-separated numbers, an empty
// item being 0.
bool IsNumberList(const spectrometryParameter& parameter) {
  for (int type = 0; type < spectrometrySettings::kDistanceTypeCount; ++type) {
    // The null test must come first, as a string_view cannot be built from a null pointer.
    if (parameter.Key() != nullptr &&
        std::string_view(parameter.Key()) == spectrometrySettings::ModifierListKey(type)) {
      return true;
    }
  }
  return false;
}

const char* NumberListProblem(std::string_view text) {
  // Serves only for its TextProblem, so that an item is judged just as the text of a float
  // parameter is; it never takes a value.
  const floatParameter number;
  // The bound includes text.size(), so an empty text and the end behind a last ';' each count as
  // one empty item. For "1;;2" the items begin at 0, 2 and 3; begin then becomes 5, past the size
  // of 4, and the loop ends.
  for (std::size_t begin = 0; begin <= text.size();) {
    // The min turns the npos of a last item without ';' into the end of the text.
    const std::size_t end = std::min(text.find(';', begin), text.size());
    std::string_view item = text.substr(begin, end - begin);
    while (!item.empty() && item.front() == ' ') {
      item.remove_prefix(1);
    }
    if (!item.empty() && number.TextProblem(item) != nullptr) {
      return "not a list of ';'-separated numbers";
    }
    begin = end + 1;
  }
  return nullptr;
}

}  // namespace

void SetCheckedValue(spectrometryParameter& parameter, const char* text) {
  const char* problem =
      IsNumberList(parameter) ? NumberListProblem(text) : parameter.TextProblem(text);
  // The text goes into the message as it was written, since no value has been stored yet. SetValue
  // relies on Fatal ending the run: it must not see refused text.
  if (problem != nullptr) {
    QEL::Fatal(RefusalLine(parameter, text, problem));
  }
  parameter.SetValue(text);
}

// Table order decides which of several faults is reported. programMode comes first, so a mode
// outside 0 to 8 is refused before the conditions of other rules interpret it.
const cSettingRule* FirstBrokenRule(const spectrometrySettings& settings) {
  for (const cSettingRule& rule : kRules) {
    if (!rule.readBy(settings)) {
      continue;
    }
    // The position is used without a test, so every key in the table has to be a key of the
    // record, spelled exactly as there.
    const int position = spectrometrySettings::FindKey(rule.key);
    if (!Holds(rule, ValueOf(settings.Parameter(position)))) {
      return &rule;
    }
  }
  return nullptr;
}

std::string SettingsRefusal(const spectrometrySettings& settings) {
  const cSettingRule* rule = FirstBrokenRule(settings);
  if (rule == nullptr) {
    return "";
  }
  const spectrometryParameter& parameter =
      settings.Parameter(spectrometrySettings::FindKey(rule->key));
  // A key no line set holds 0: say so, the value was never written.
  const std::string shown = NumberText(ValueOf(parameter), parameter.IsInteger()) +
                            (parameter.name.empty() ? " (not set)" : "");
  // The broken rule itself is passed, not the key's first one: with a hyperscore in use, a
  // maxPeptideLength of 2 is answered with the bound 3. There is no problem text because the value
  // is a proper number, merely one that is not allowed.
  return Refusal(rule, parameter, shown, nullptr);
}

void CheckSettings(const spectrometrySettings& settings) {
  const std::string refusal = SettingsRefusal(settings);
  // An empty line is the sign that every applicable rule holds; a refusal always has text.
  if (!refusal.empty()) {
    QEL::Fatal(refusal);
  }
}

const char* ClosestFileKey(std::string_view key) {
  const auto lower = [](std::string_view text) {
    std::string folded(text);
    for (char& ch : folded) {
      // std::tolower is undefined for negative values other than EOF, which a plain char beyond
      // ASCII can be; hence the cast to unsigned char.
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return folded;
  };
  const std::string wanted = lower(key);
  std::vector<std::uint32_t> rows;
  const char* closest = nullptr;
  std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
  for (int i = 0; i < spectrometrySettings::kParameterCount; ++i) {
    // Parameters with no positive source are passed over, so they are never suggested as a key for
    // the file.
    if (spectrometrySettings::ParameterSource(i) <= 0) {
      continue;
    }
    const std::uint32_t distance =
        QEL::Index::EditDistance(wanted, lower(spectrometrySettings::ParameterKey(i)), rows);
    // The strict comparison keeps the earlier key in record order when two are equally near.
    if (distance < best) {
      best = distance;
      closest = spectrometrySettings::ParameterKey(i);
    }
  }
  // A key of 12 letters may differ by 4 edits, while one of 2 letters, where the division gives 0,
  // may still differ by 1.
  const std::uint32_t near = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(key.size() / 3));
  return best <= near ? closest : nullptr;
}
