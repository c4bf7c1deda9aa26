/*
 * Checks how spectrometrySettings reads a full positional command line: which argument reaches
 * which parameter, how texts and numbers are converted, and which input ends the program. The
 * helpers ask the settings class itself for the position, key and type of an argument's parameter.
 * The fixture holds a valid command line, and a test changes single arguments before it loads
 * them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "massspec/settings.h"
#include "massspec_test_util.h"

namespace {

// The program name and 105 arguments. One of these is the thread count, which leaves 104 that set
// a parameter.
constexpr int kArgc = 106;

// The record position of the parameter that argument a sets.
int PositionOf(int argument) {
  for (int i = 0; i < spectrometrySettings::kParameterCount; ++i) {
    if (spectrometrySettings::ParameterSource(i) == argument) {
      return i;
    }
  }
  // No parameter is set from this argument. The result is not a valid position, so callers leave
  // out argument 2 before they look up a parameter.
  return -1;
}

bool IsText(int argument) {
  const spectrometrySettings probe;
  // The pointer form of the cast yields null for another type, so the test needs no type tag in
  // the parameter.
  return dynamic_cast<const stringParameter*>(&probe.Parameter(PositionOf(argument))) != nullptr;
}

// A text of its own for each text argument; the modifier weight lists hold numbers.
std::string TextOf(int argument) {
  const std::string key = spectrometrySettings::ParameterKey(PositionOf(argument));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The argument number makes each text distinct.
  return (key.rfind("modifiers", 0) == 0 ? "0." : "text") + std::to_string(argument);
}

bool IsFloat(int argument) {
  const spectrometrySettings probe;
  return dynamic_cast<const floatParameter*>(&probe.Parameter(PositionOf(argument))) != nullptr;
}

// A command line of the positional form: every number 0, every text empty (one character that
// the reader drops), the database and the spectra named whole.
class PositionalSettings : public testing::Test {
 protected:
  PositionalSettings() : mArguments(kArgc) {
    mArguments[0] = "kestrum";
    mArguments[2] = "4";  // the thread count
    for (int a = 1; a < kArgc; ++a) {
      if (a != 2) {
        mArguments[a] = IsText(a) ? "_" : "0";
      }
    }
    // These two replace the "_" set by the loop, as their first character is not dropped.
    mArguments[1] = "db.fasta";
    mArguments[3] = "spectra.mgf";
  }

  void Load(int argc = kArgc) { LoadInto(mSettings, argc); }
  void LoadInto(spectrometrySettings& settings, int argc = kArgc) const {
    // The pointers refer to the strings in mArguments and are used only during the call. All 106
    // are present even when a smaller argc is passed.
    std::vector<const char*> argv;
    for (const std::string& argument : mArguments) {
      argv.push_back(argument.c_str());
    }
    settings.LoadFromArguments(argc, argv.data());
  }

  std::vector<std::string> mArguments;
  spectrometrySettings mSettings;
};

TEST_F(PositionalSettings, EveryFileKeyTakesItsOwnArgument) {
  for (int a = 4; a < kArgc; ++a) {
    // Each value carries its argument number, so two exchanged arguments cannot go unnoticed. The
    // .25 has an exact binary form, which allows comparing floats for equality.
    mArguments[a] = IsText(a) ? "_" + TextOf(a)
                    : IsFloat(a) ? std::to_string(a) + ".25"
                                 : std::to_string(a);
  }
  mArguments[13] = "2";  // ionTypes must name ion series
  Load();

  std::vector<std::string> registered;
  for (const spectrometryParameter* parameter : mSettings.registry) {
    registered.push_back(parameter->name);
  }
  ASSERT_EQ(registered.size(), 118u);
  int listed = 0;
  for (int a = 1; a < kArgc; ++a) {
    if (a == 2) {
      continue;
    }
    const int i = PositionOf(a);
    ASSERT_GE(i, 0) << a;
    const spectrometryParameter& parameter = mSettings.Parameter(i);
    SCOPED_TRACE(spectrometrySettings::ParameterKey(i));
    // Named in full and registered in argument order.
    EXPECT_EQ(parameter.name, spectrometrySettings::ParameterKey(i));
    EXPECT_EQ(registered[listed++], parameter.name);
    // Arguments 1, 3 and 13 do not hold a value made from their number and are checked after the
    // loop.
    if (a <= 3 || a == 13) {
      continue;
    }
    if (const auto* text = dynamic_cast<const stringParameter*>(&parameter)) {
      EXPECT_EQ(text->value, TextOf(a));
    } else if (const auto* number = dynamic_cast<const floatParameter*>(&parameter)) {
      // peakSelectionWindow is read as an integer.
      EXPECT_EQ(number->value, a == 17 ? 17.0f : a + 0.25f);
    } else {
      EXPECT_EQ(static_cast<const intParameter&>(parameter).value, a);
    }
  }
  EXPECT_EQ(listed, 104);
  EXPECT_EQ(mSettings.fastaSrc.value, "db.fasta");
  EXPECT_EQ(mSettings.mgfFile.value, "spectra.mgf");
  EXPECT_EQ(mSettings.ionTypes.value, 2);
  // Then the 14 internal parameters, as after a settings file.
  EXPECT_EQ(registered[104], "proteinsCount");
  EXPECT_EQ(registered[117], "enableParallelQuerying");
}

TEST_F(PositionalSettings, ConversionsOfSingleArguments) {
  struct {
    int argument;
    const char* text;
    std::function<bool(const spectrometrySettings&)> holds;
  } rows[] = {
      {33, "_report.txt", [](const auto& s) { return s.simpleReportFile.value == "report.txt"; }},
      {38, "x", [](const auto& s) { return s.indexDir.value.empty(); }},
      {38, "", [](const auto& s) { return s.indexDir.value.empty(); }},
      {1, "_db.fasta", [](const auto& s) { return s.fastaSrc.value == "_db.fasta"; }},
      {3, "/data/run 1.mgf", [](const auto& s) { return s.mgfFile.value == "/data/run 1.mgf"; }},
      {17, "12.5", [](const auto& s) { return s.peakSelectionWindow.value == 12.0f; }},
      {19, "0.5", [](const auto& s) { return s.massErrorTolerance.value == 0.5f; }},
      {28, " 5 ", [](const auto& s) { return s.programMode.value == 5; }},
      {28, "5", [](const auto& s) { return s.programMode.value == 5; }},
      {2, "16", [](const auto& s) { return s.numOfThreads.value == 0; }},
      {25, "_57.02146@C", [](const auto& s) { return s.fixedPTMs.value == "57.02146@C"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.argument << " " << row.text);
    const std::string saved = mArguments[row.argument];
    mArguments[row.argument] = row.text;
    // Fresh settings for each row, so no value is left over from the one before.
    spectrometrySettings settings;
    LoadInto(settings);
    EXPECT_TRUE(row.holds(settings));
    mArguments[row.argument] = saved;
  }
}

TEST_F(PositionalSettings, InternalParametersAreNamedAndTheForcedOnesCleared) {
  // Nonzero values set beforehand show that loading clears them, rather than finding them at 0
  // already.
  mSettings.demo.value = 5;
  mSettings.enableParallelQuerying.value = 1;
  Load();
  EXPECT_EQ(mSettings.demo.value, 0);
  EXPECT_EQ(mSettings.enableParallelQuerying.value, 0);
  for (int i = 0; i < spectrometrySettings::kParameterCount; ++i) {
    EXPECT_EQ(mSettings.Parameter(i).name, spectrometrySettings::ParameterKey(i));
  }
}

// A number that is no number ended nowhere: "abc" read as programMode 0, a sequential search.
TEST_F(PositionalSettings, NumbersAreCheckedAsInASettingsFile) {
  struct {
    int argument;
    const char* text;
    const char* line;
  } rows[] = {
      {28, "abc",
       "^No program mode has been selected\\. \\(programMode = abc: not a number; allowed 0 to "
       "8: .*\\)\n$"},
      {65, "20x", "^Invalid setting kNN = 20x: not a number; allowed 1 or more \\(.*\\)\\.\n$"},
      {19, "1e40",
       "^Invalid setting massErrorTolerance = 1e40: beyond the range of a float; .*\n$"},
      {17, "12.5x", "^Invalid setting peakSelectionWindow = 12\\.5x: not a number\\.\n$"},
      {5, "", "^Invalid setting cacheSize: no value\\.\n$"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argument);
    const std::string saved = mArguments[row.argument];
    mArguments[row.argument] = row.text;
    EXPECT_FATAL(Load(), row.line);
    mArguments[row.argument] = saved;
  }
  // One argument short of the 106 entries. The count alone is refused, since the arguments
  // themselves are valid.
  EXPECT_FATAL(Load(105), "^Invalid input parameters.\n$");
}

}  // namespace
