#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/array.h"
#include "foundation/lib_string.h"

class cFastaSource;

// One configuration value of a run: a name (empty until a reader or RegisterInternalParameters
// names it) and a value of one of three kinds. Parameters live as members of the settings
// record and are never deleted through this base.
class spectrometryParameter {
 public:
  // Copies name and value from the parameter at the same position of another record (so of the
  // same class).
  virtual void Assign(const spectrometryParameter& other) = 0;
  // Sets the value from text with the standard conversions; never fails (no number reads as 0).
  virtual void SetValue(const char* text) = 0;
  // Writes "name: value" and a flushed line end to the stream, floats as doubles in the
  // stream's current number format.
  virtual void Write(std::ostream& out) const = 0;

  // The same line through a report sink: anything that takes << of std::string, const char*,
  // int and double and the std::endl manipulator (which flushes). Floats go out as doubles in
  // the sink's number format. A parameter no reader named prints its key in place of its name.
  template <typename Sink>
  void Print(Sink& sink) const;

  // Why the text is not a value of this parameter's kind, or null when it is one. A number
  // must be one in full, with nothing but blanks around it: an integer within 32 bits, a float
  // that stays finite as a float. Every text is a text value.
  const char* TextProblem(std::string_view text) const;
  bool IsText() const { return mKind == eKind::kString; }
  bool IsInteger() const { return mKind == eKind::kInt; }
  // The key of a member of a settings record (null for a parameter outside a record).
  const char* Key() const { return mKey; }

  std::string name;

 protected:
  enum class eKind { kInt, kFloat, kString };
  explicit spectrometryParameter(eKind kind) : mKind(kind) {}
  spectrometryParameter(const spectrometryParameter&) = default;
  spectrometryParameter& operator=(const spectrometryParameter&) = default;
  ~spectrometryParameter() = default;

 private:
  friend class spectrometrySettings;  // gives each member of a record its key

  eKind mKind;
  const char* mKey = nullptr;  // the key of the record member, a static text; null elsewhere
};

// A parameter holding a value of type T, 0 or empty after construction.
template <typename T>
class cValueParameter : public spectrometryParameter {
 public:
  void Assign(const spectrometryParameter& other) override {
    const auto& source = static_cast<const cValueParameter&>(other);
    name = source.name;
    value = source.value;
  }
  void Write(std::ostream& out) const override;

  T value{};

 protected:
  explicit cValueParameter(eKind kind) : spectrometryParameter(kind) {}
};

// Signed 32-bit value: base-10 strtol, cut to its low 32 bits.
class intParameter : public cValueParameter<std::int32_t> {
 public:
  intParameter() : cValueParameter(eKind::kInt) {}
  void SetValue(const char* text) override;
};

// Single-precision value: strtod rounded to float (beyond the float range: infinite).
class floatParameter : public cValueParameter<float> {
 public:
  floatParameter() : cValueParameter(eKind::kFloat) {}
  void SetValue(const char* text) override;
};

// Text value, taken as it stands.
class stringParameter : public cValueParameter<std::string> {
 public:
  stringParameter() : cValueParameter(eKind::kString) {}
  void SetValue(const char* text) override;
};

template <typename Sink>
void spectrometryParameter::Print(Sink& sink) const {
  if (name.empty() && mKey != nullptr) {
    sink << mKey << ": ";
  } else {
    sink << name << ": ";
  }
  switch (mKind) {
    case eKind::kInt:
      sink << static_cast<int>(static_cast<const intParameter&>(*this).value);
      break;
    case eKind::kFloat:
      sink << static_cast<double>(static_cast<const floatParameter&>(*this).value);
      break;
    case eKind::kString:
      sink << static_cast<const stringParameter&>(*this).value;
      break;
  }
  sink << std::endl;
}

// The 118 parameters in record order: X(class, key, source). The order drives Assign, the
// settings dump and the key matching of the file reader. Source: a positive number is the key's
// argument in the positional form (1 to 105, 2 being the thread count); 0 marks an internal
// run-time value (named by RegisterInternalParameters, value untouched); -1 an internal value
// forced to 0. Only the 104 keys with a positive source can be set from a file or the arguments.
#define KESTRUM_SETTINGS_PARAMETERS(X)                   \
  X(intParameter, programMode, 28)                       \
  X(intParameter, createOrSearch, 37)                    \
  X(stringParameter, indexDir, 38)                       \
  X(intParameter, validationMode, 29)                    \
  X(intParameter, singlePeptides, 30)                    \
  X(intParameter, cacheSize, 5)                          \
  X(intParameter, powPrecision, 31)                      \
  X(intParameter, generateMoreIdXMLFiles, 4)             \
  X(intParameter, gwt, 32)                               \
  X(intParameter, demo, -1)                              \
  X(stringParameter, simpleReportFile, 33)               \
  X(intParameter, generateHTMLReport, 34)                \
  X(stringParameter, htmlReportFile, 35)                 \
  X(intParameter, overwriteReports, 36)                  \
  X(stringParameter, sequentialFileName, 40)             \
  X(intParameter, sequentialBlockSize, 41)               \
  X(stringParameter, pivotTableFileName, 42)             \
  X(intParameter, pivotTablePivotsCount, 43)             \
  X(intParameter, pivotTableParallelInsertCount, 44)     \
  X(stringParameter, nmtreeFileName, 47)                 \
  X(intParameter, nmtreeNodeSizeType, 48)                \
  X(intParameter, nmtreeNodeSize, 49)                    \
  X(intParameter, leafSelection, 50)                     \
  X(intParameter, RIAttempts, 51)                        \
  X(intParameter, innerPivotsCount, -1)                  \
  X(intParameter, leafPivotsCount, -1)                   \
  X(intParameter, queryInnerPivotsCount, -1)             \
  X(intParameter, queryLeafPivotsCount, -1)              \
  X(intParameter, pivotsSampleSize, 45)                  \
  X(floatParameter, minPivotsDistances, 46)              \
  X(floatParameter, toMetricModifierWeight, 52)          \
  X(intParameter, usePrecomputedModifier, 53)            \
  X(intParameter, precomputedModifierPrecision, 54)      \
  X(stringParameter, precursorfilterFileName, 55)        \
  X(intParameter, distanceType, 56)                      \
  X(intParameter, enabledHPmatch, 57)                    \
  X(intParameter, secondaryDistanceType, 58)             \
  X(intParameter, enableParallelIndexing, 39)            \
  X(intParameter, indexOfRoot, 59)                       \
  X(floatParameter, distanceWeight, 60)                  \
  X(floatParameter, secondaryDistanceWeight, 61)         \
  X(floatParameter, distanceModifier, 62)                \
  X(intParameter, queryType, 63)                         \
  X(intParameter, enableParallelQuerying, -1)            \
  X(floatParameter, range, 64)                           \
  X(intParameter, kNN, 65)                               \
  X(intParameter, numOfUsedkNN, 66)                      \
  X(stringParameter, fixedPTMs, 25)                      \
  X(stringParameter, variablePTMs, 26)                   \
  X(intParameter, maxVariableModificationsPerSpectrum, 27) \
  X(intParameter, cropHeuristic, 67)                     \
  X(intParameter, queryPhasePTMsEnabled, 68)             \
  X(intParameter, rerankingPhasePTMsEnabled, 69)         \
  X(intParameter, proteinScore, 70)                      \
  X(intParameter, xproteinScore, 71)                     \
  X(intParameter, limit, 72)                             \
  X(intParameter, xlimit, 73)                            \
  X(floatParameter, finalRank, 74)                       \
  X(intParameter, bestPeptides, 75)                      \
  X(intParameter, reportPeptides, 76)                    \
  X(floatParameter, coverage, 77)                        \
  X(floatParameter, xcoverage, 78)                       \
  X(intParameter, reportSpectraDetails, 79)              \
  X(intParameter, enableClustering, 80)                  \
  X(intParameter, clusteringDistanceType, 81)            \
  X(floatParameter, clusteringDistanceWeight, 82)        \
  X(floatParameter, clustersThreshold, 83)               \
  X(intParameter, clustersCycles, 84)                    \
  X(stringParameter, modifiersHausdorff, 85)             \
  X(stringParameter, modifiersCosine, 86)                \
  X(stringParameter, modifiersPrecursorHausdorff, 87)    \
  X(stringParameter, modifiersPrecursorCosine, 88)       \
  X(stringParameter, modifiersHyperscore, 89)            \
  X(stringParameter, modifiersPrecursorHyperscore, 90)   \
  X(stringParameter, modifiersSPC, 91)                   \
  X(intParameter, selectedModifier, 92)                  \
  X(intParameter, triangleLoadObjects, 96)               \
  X(intParameter, triangleRandomSet, 97)                 \
  X(intParameter, storeBadTriangles, 98)                 \
  X(stringParameter, wrongTrianglesFile, 99)             \
  X(floatParameter, triangleKappa, 100)                  \
  X(intParameter, ptolemaic, 101)                        \
  X(floatParameter, trigenAnomalous, 93)                 \
  X(intParameter, trigenSampleSize, 94)                  \
  X(intParameter, trigenSampledTriplets, 95)             \
  X(intParameter, histogramLoadObjects, 102)             \
  X(intParameter, histogramRandomSet, 103)               \
  X(intParameter, normalizeHistogram, 104)               \
  X(intParameter, precursorMaxPoints, 105)               \
  X(floatParameter, pepMinMass, 6)                       \
  X(floatParameter, pepMaxMass, 7)                       \
  X(intParameter, minPeptideLength, 8)                   \
  X(intParameter, maxPeptideLength, 9)                   \
  X(intParameter, enzyme, 10)                            \
  X(intParameter, missedCleavageSites, 11)               \
  X(intParameter, afterFirstMethionineInProtein, 12)     \
  X(intParameter, ionTypes, 13)                          \
  X(intParameter, minPeaks, 14)                          \
  X(intParameter, peakSelectionHeuristic, 15)            \
  X(intParameter, maxQueryPeaks, 16)                     \
  X(floatParameter, peakSelectionWindow, 17)             \
  X(intParameter, peaksInWindow, 18)                     \
  X(floatParameter, massErrorTolerance, 19)              \
  X(intParameter, precursorUnits, 20)                    \
  X(floatParameter, precursorMassTolerance, 21)          \
  X(intParameter, numberOfSpectraLoaded, 22)             \
  X(floatParameter, minPeakMass, 23)                     \
  X(floatParameter, maxPeakMass, 24)                     \
  X(stringParameter, fastaSrc, 1)                        \
  X(stringParameter, mgfFile, 3)                         \
  X(intParameter, proteinsCount, 0)                      \
  X(intParameter, decoyFastaArraySize, 0)                \
  X(intParameter, decoyProteinsCount, 0)                 \
  X(intParameter, peptidesCount, 0)                      \
  X(intParameter, selectedIndex, 0)                      \
  X(floatParameter, invertedIndexOfRoot, 0)              \
  X(intParameter, numOfThreads, 0)                       \
  X(stringParameter, title, 0)

// The settings record: every configuration value of a run, read as LP->key.value.
//
// Filled once by a reader on the main thread during setup and read-only afterwards; copies
// (per job, per tree, per distance) are made with Assign on a freshly constructed record. The
// record has no lock: a source must not be written while it is being copied.
class spectrometrySettings {
 public:
  static constexpr int kParameterCount = 118;
  static constexpr int kFileKeyCount = 104;
  // The mass-spectrometry distances: distanceType and its kin run from 0 to 6.
  static constexpr int kDistanceTypeCount = 7;
  // The most pivots a pivot table takes (pivotTablePivotsCount): its metadata record, p x (20 +
  // 8p) bytes, is read whole at every open.
  static constexpr int kMaxPivotTablePivots = 16000;

  // Every parameter unnamed with value 0, 0.0 or empty; the registry empty.
  spectrometrySettings();
  ~spectrometrySettings() = default;
  // Copies go through Assign: the registry points into its own record.
  spectrometrySettings(const spectrometrySettings&) = delete;
  spectrometrySettings& operator=(const spectrometrySettings&) = delete;

  // Copies every parameter's name and value from the other record and lists all 118 in record
  // order in the registry, whatever the other registry held.
  void Assign(const spectrometrySettings& other);

  // Names and registers the 14 internal parameters (the last of every reader's steps): the
  // run-time values keep their value, the six forced ones are set to 0.
  void RegisterInternalParameters();

  // Reads "key=value" lines from the settings file; see the .cpp for the syntax. A file that
  // cannot be opened, a line that sets no file key and a number that is not one end the process
  // with one line and exit code 1. With echo, each accepted parameter is also written to
  // standard output. The ranges of the values are CheckSettings' (settings_check.h).
  void LoadFromFile(const char* path, bool echo);

  // Reads the 105 positional values of the web front end's command line (argc 106): argv[k] is
  // the value of the file key whose positional source is k (see KESTRUM_SETTINGS_PARAMETERS),
  // argv[2], the thread count, is not read here. See settings_arguments.cpp for the conversions.
  // Fewer arguments end the process with "Invalid input parameters." and exit code 1, as does a
  // number that is not one.
  void LoadFromArguments(int argc, const char* const* argv);

  // Stores the FASTA source's peptide count in peptidesCount. When createOrSearch is 0 (no index
  // was built, so nothing counted the peptides) the source is first rewound with this record and
  // read to its end.
  void CountPeptides(cFastaSource& source);

  // The parameter at record position i (0 to 117), and its positional-argument source (see
  // KESTRUM_SETTINGS_PARAMETERS).
  spectrometryParameter& Parameter(int i) { return *mParameters[i]; }
  const spectrometryParameter& Parameter(int i) const { return *mParameters[i]; }
  static int ParameterSource(int i);
  // The key of record position i.
  static const char* ParameterKey(int i);
  // The record position of the parameter with this key (in full), or -1.
  static int FindKey(std::string_view key);

  // The modifier weight list of a distance type (distanceType 0 to 6), the ';'-separated weights
  // of the PM-tree's alternative modifiers: modifiersHausdorff, modifiersCosine,
  // modifiersPrecursorHausdorff, modifiersPrecursorCosine, modifiersHyperscore,
  // modifiersPrecursorHyperscore, modifiersSPC. Null, and a null key, for another type.
  const stringParameter* ModifierList(int distanceType) const;
  static const char* ModifierListKey(int distanceType);

  // The current line of the settings file (after tokenizing, the key).
  QEL::cString line;
  // The named parameters in the order they were named; the settings dump walks it. Points into
  // this record and owns nothing.
  QEL::cArray<spectrometryParameter*> registry;

#define KESTRUM_DECLARE_PARAMETER(type, key, source) type key;
  KESTRUM_SETTINGS_PARAMETERS(KESTRUM_DECLARE_PARAMETER)
#undef KESTRUM_DECLARE_PARAMETER

 private:
  // The file key that a (possibly abbreviated) key selects: the last in record order whose name
  // begins with it; null for none.
  spectrometryParameter* SelectFileKey() const;

  spectrometryParameter* mParameters[kParameterCount];
};

// The process-wide settings of the run, set up before anything reads it.
extern spectrometrySettings* LP;  // not owned: the program's setup owns the record
