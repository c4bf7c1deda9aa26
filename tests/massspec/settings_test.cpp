/*
 * Exercises the settings record and the reading of a settings file into it. SetValue converts a
 * text without judging it, whereas LoadFromFile resolves abbreviated keys, warns about ignored
 * text and ends the run on a line it cannot use. The registry lists parameters by pointer: a load
 * adds one entry per accepted line in file order and then the internal ones, while Assign fills it
 * with the whole record in record order. The file tests share a fixture that writes a text to a
 * temporary folder and loads it into mSettings, which lives as long as the test.
 */
#include "massspec/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "massspec_test_util.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a folder and a record of its own. Load may be called several times in a test: it
// overwrites the same file but does nothing itself to reset mSettings, so a test that needs a
// fresh record has to reset it first.
class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps apart test programs that run at the same time, and the test name keeps
    // apart the tests of one program. Without them one TearDown could delete a file that another
    // test is about to load.
    mDirectory = fs::temp_directory_path() /
                 ("kestrum_settings_" + std::to_string(::getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(mDirectory);
  }
  // GoogleTest calls this also after a failed ASSERT has ended the test body early, so the folder
  // goes away in that case too.
  void TearDown() override { fs::remove_all(mDirectory); }

  // Writes the text as a settings file, reads it into mSettings and returns what was printed.
  std::string Load(const std::string& text, bool echo = false) {
    const fs::path path = mDirectory / "settings.txt";
    // The unnamed stream is closed at the end of this statement, which puts the text on disk
    // before the load opens the file. Binary mode writes the line ends as given, which the CRLF
    // row needs.
    std::ofstream(path, std::ios::binary) << text;
    // Capturing begins after the file is written and ends right after the load, so the result
    // holds what the load printed to standard output. A load that ends the run does not come back
    // here; tests of that call LoadFromFile directly.
    testing::internal::CaptureStdout();
    mSettings.LoadFromFile(path.c_str(), echo);
    return testing::internal::GetCapturedStdout();
  }

  // Follows the registered pointers in the order of registration, so a key that was loaded twice
  // appears twice.
  std::vector<std::string> RegistryNames() const {
    std::vector<std::string> names;
    for (const spectrometryParameter* parameter : mSettings.registry) {
      names.push_back(parameter->name);
    }
    return names;
  }

  fs::path mDirectory;
  spectrometrySettings mSettings;
};

// Pins the layout of the record. Positions, keys and argument numbers hang together by index, so a
// parameter inserted in the middle shifts those behind it and fails here.
TEST(SettingsRecord, HasTheParametersInRecordOrderWithTheirKinds) {
  spectrometrySettings settings;
  EXPECT_EQ(settings.registry.Count(), 0u);
  int fileKeys = 0;
  std::set<int> arguments;
  for (int i = 0; i < spectrometrySettings::kParameterCount; ++i) {
    EXPECT_TRUE(settings.Parameter(i).name.empty());
    const int source = spectrometrySettings::ParameterSource(i);
    // Parameters without a positive source belong to no file key and are left out of both tallies.
    // The set drops duplicates, so two keys with the same argument number would leave it smaller
    // than fileKeys.
    if (source > 0) {
      ++fileKeys;
      arguments.insert(source);
    }
  }
  EXPECT_EQ(fileKeys, spectrometrySettings::kFileKeyCount);
  // The positional form: arguments 1 and 3 to 105, each once.
  EXPECT_EQ(arguments.size(), 104u);
  // The numbers 1 to 105 without 2 make 104, and the set holds 104 different ones. With these
  // bounds, no number from 3 to 105 can be skipped.
  EXPECT_EQ(*arguments.begin(), 1);
  EXPECT_EQ(*arguments.rbegin(), 105);
  EXPECT_EQ(arguments.count(2), 0u);
  // Comparing addresses ties a position to its member whatever the value is. Position 117 is the
  // last of the 118 parameters.
  EXPECT_EQ(&settings.Parameter(0), &settings.programMode);
  EXPECT_EQ(&settings.Parameter(21), &settings.nmtreeNodeSize);
  EXPECT_EQ(&settings.Parameter(117), &settings.title);
  EXPECT_STREQ(spectrometrySettings::ParameterKey(108), "fastaSrc");
  // Kinds as the settings file and the positional form will fill them.
  settings.Parameter(39).SetValue("0.25");  // distanceWeight
  EXPECT_EQ(settings.distanceWeight.value, 0.25f);
  // SetValue keeps the leading blank of a text. Reading a file is what skips blanks after the
  // separator, as the row with two blanks before db.fasta shows.
  settings.Parameter(108).SetValue(" db.fasta");
  EXPECT_EQ(settings.fastaSrc.value, " db.fasta");
  // Conversion stops at the first character that cannot belong to an integer, so 20.9 gives 20 and
  // is not rounded to 21.
  settings.Parameter(45).SetValue("20.9");  // kNN
  EXPECT_EQ(settings.kNN.value, 20);
}

// SetValue takes what it can read from the front of the text and gives 0 when there is nothing to
// read. It reports no error, so a caller that must refuse bad text has to ask TextProblem first.
TEST(SettingsParameter, ConvertsTextLikeTheStandardConversions) {
  intParameter number;
  // 4294967297 is 2 to the power of 32 plus 1, and the low 32 bits leave 1. A settings file with
  // this number for kNN is refused instead.
  const std::pair<const char*, int> integers[] = {
      {"12abc", 12}, {"abc", 0}, {" 7", 7}, {"-3", -3}, {"4294967297", 1}, {"", 0}};
  for (const auto& [text, value] : integers) {
    SCOPED_TRACE(text);
    number.SetValue(text);
    EXPECT_EQ(number.value, value);
  }
  floatParameter real;
  real.SetValue("1e-3");
  EXPECT_EQ(real.value, 0.001f);
  real.SetValue("0.1");
  EXPECT_EQ(real.value, static_cast<float>(0.1));
  real.SetValue("x");
  EXPECT_EQ(real.value, 0.0f);
  // 1e40 fits a double but not a float, so the stored value becomes infinity with the sign of the
  // text.
  real.SetValue("1e40");
  EXPECT_TRUE(std::isinf(real.value) && real.value > 0);
  real.SetValue("-1e300");
  EXPECT_TRUE(std::isinf(real.value) && real.value < 0);
}

TEST(SettingsParameter, PrintUsesTheSinkFormatWriteTheStreamFormat) {
  spectrometrySettings settings;
  settings.distanceWeight.name = "distanceWeight";
  settings.distanceWeight.value = 0.5f;
  settings.kNN.name = "kNN";
  settings.kNN.value = 20;
  settings.mgfFile.name = "mgfFile";
  settings.mgfFile.value = "run.mgf";
  std::ostringstream sink;
  // Three fixed digits change the float from 0.5 to 0.500 and leave the integer and the text as
  // they are.
  sink << std::fixed << std::setprecision(3);
  settings.distanceWeight.Print(sink);
  settings.kNN.Print(sink);
  settings.mgfFile.Print(sink);
  EXPECT_EQ(sink.str(), "distanceWeight: 0.500\nkNN: 20\nmgfFile: run.mgf\n");
  // A new stream has the default number format, so the same value comes out as 0.5, the form that
  // the echo of a load prints too.
  std::ostringstream plain;
  settings.distanceWeight.Write(plain);
  settings.kNN.Write(plain);
  EXPECT_EQ(plain.str(), "distanceWeight: 0.5\nkNN: 20\n");
}

// Both registries are uneven before the call: the source lists kNN twice and the copy already
// lists gwt. Neither may carry over, since Assign has to leave one entry for each of the 118
// parameters.
TEST(SettingsRecord, AssignCopiesAllParametersInRecordOrder) {
  spectrometrySettings source;
  source.kNN.name = "kNN";
  source.kNN.value = 10;
  source.registry.PushBack(&source.kNN);
  source.registry.PushBack(&source.kNN);  // named twice
  source.fastaSrc.name = "fasta";
  source.fastaSrc.value = "db.fasta";
  source.distanceWeight.value = 0.5f;  // never named
  spectrometrySettings copy;
  copy.registry.PushBack(&copy.gwt);
  copy.Assign(source);
  // Ends the test on a wrong count, because the loop below indexes the registry up to 117.
  ASSERT_EQ(copy.registry.Count(), 118u);
  for (int i = 0; i < spectrometrySettings::kParameterCount; ++i) {
    // The entries must point into the copy. Pointers taken over from the source would show its
    // later changes and dangle once it is gone.
    EXPECT_EQ(copy.registry[i], &copy.Parameter(i));
  }
  EXPECT_EQ(copy.kNN.value, 10);
  EXPECT_EQ(copy.kNN.name, "kNN");
  EXPECT_EQ(copy.fastaSrc.name, "fasta");
  EXPECT_EQ(copy.fastaSrc.value, "db.fasta");
  EXPECT_EQ(copy.distanceWeight.value, 0.5f);
  // The copy is independent of its source.
  source.fastaSrc.value = "other";
  EXPECT_EQ(copy.fastaSrc.value, "db.fasta");
  // Regression: a parameter never named printed a line that began with ": ", with no key, in
  // the settings dump of every report; it prints its key.
  std::ostringstream sink;
  sink << std::fixed << std::setprecision(3);
  copy.distanceWeight.Print(sink);
  copy.gwt.Print(sink);
  copy.title.Print(sink);
  copy.fastaSrc.Print(sink);  // named: its name, an abbreviation as written
  EXPECT_EQ(sink.str(), "distanceWeight: 0.500\ngwt: 0\ntitle: \nfasta: db.fasta\n");
  intParameter loose;  // outside a record: no key to print
  EXPECT_EQ(loose.Key(), nullptr);
}

// The values set beforehand make the effect visible: demo at 5 and enableParallelQuerying at 1
// must fall to 0, while proteinsCount keeps its 119, so being registered does not clear a value by
// itself.
TEST(SettingsRecord, RegisterInternalParametersNamesTheFourteenAndForcesSixToZero) {
  spectrometrySettings settings;
  settings.demo.value = 5;
  settings.enableParallelQuerying.value = 1;
  settings.proteinsCount.value = 119;
  settings.RegisterInternalParameters();
  // This is the order of registration and not that of the record: title, the last parameter of the
  // record, comes eighth here and demo follows it.
  const std::vector<std::string> expected = {
      "proteinsCount",    "decoyFastaArraySize",   "decoyProteinsCount",    "peptidesCount",
      "selectedIndex",    "invertedIndexOfRoot",   "numOfThreads",          "title",
      "demo",             "innerPivotsCount",      "leafPivotsCount",       "queryInnerPivotsCount",
      "queryLeafPivotsCount", "enableParallelQuerying"};
  ASSERT_EQ(settings.registry.Count(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(settings.registry[i]->name, expected[i]);
  }
  EXPECT_EQ(settings.demo.value, 0);
  EXPECT_EQ(settings.enableParallelQuerying.value, 0);
  EXPECT_EQ(settings.proteinsCount.value, 119);
}

// Each row is a complete settings file with a check of the resulting record. All rows expect no
// output, so abbreviations, comments and repeated keys must be taken without a warning.
TEST_F(SettingsFile, ResolvesKeysAndValuesLineByLine) {
  struct Row {
    const char* text;
    const char* printed;
    // The lambdas of the rows each have a type of their own; std::function gives them a common one
    // that fits in the table.
    std::function<void(const spectrometrySettings&)> check;
  };
  const Row rows[] = {
      {"cacheSize=64\n", "",
       [](const auto& s) {
         EXPECT_EQ(s.cacheSize.value, 64);
         EXPECT_EQ(s.cacheSize.name, "cacheSize");
       }},
      // Abbreviations select the last match in record order and keep their spelling.
      {"cache=64\n", "",
       [](const auto& s) {
         EXPECT_EQ(s.cacheSize.value, 64);
         EXPECT_EQ(s.cacheSize.name, "cache");
       }},
      {"p=10\nm=run.mgf\n", "",
       [](const auto& s) {
         // A single letter is a valid abbreviation, but its meaning depends on the record: another
         // file key with p placed after precursorMassTolerance would take over this line.
         EXPECT_EQ(s.precursorMassTolerance.value, 10.0f);
         EXPECT_EQ(s.mgfFile.value, "run.mgf");
       }},
      // Whichever was meant: distanceType, distanceWeight and distanceModifier begin with it.
      {"distance=4\n", "",
       [](const auto& s) {
         // One line sets one parameter even when several match, so distanceType stays 0.
         EXPECT_EQ(s.distanceModifier.value, 4.0f);
         EXPECT_EQ(s.distanceType.value, 0);
       }},
      {"nmtreeNodeSize=4\nnmtreeNodeSizeT=1\n", "",
       [](const auto& s) {
         // A key written in full selects its own parameter, although nmtreeNodeSizeType begins
         // with the same letters. One more letter, the T, rules out the shorter key.
         EXPECT_EQ(s.nmtreeNodeSize.value, 4);
         EXPECT_EQ(s.nmtreeNodeSizeType.value, 1);
       }},
      {"limit=5\ncoverage=0.5\n", "",
       [](const auto& s) {
         // A key has to match from its first letter on. limit and coverage also occur inside
         // xlimit and xcoverage, and those stay 0.
         EXPECT_EQ(s.limit.value, 5);
         EXPECT_EQ(s.xlimit.value, 0);
         EXPECT_EQ(s.coverage.value, 0.5f);
         EXPECT_EQ(s.xcoverage.value, 0.0f);
       }},
      // Separators between key and value are consumed whole.
      {"kNN 20\n", "", [](const auto& s) { EXPECT_EQ(s.kNN.value, 20); }},
      {"kNN = 20\n", "", [](const auto& s) { EXPECT_EQ(s.kNN.value, 20); }},
      {"kNN=  20\n", "", [](const auto& s) { EXPECT_EQ(s.kNN.value, 20); }},
      {"fastaSrc=  db.fasta\n", "", [](const auto& s) { EXPECT_EQ(s.fastaSrc.value, "db.fasta"); }},
      // A comment after a value, and blanks around a number.
      {"kNN = 20   # twenty\nmassErrorTolerance=0.5\t\n", "",
       [](const auto& s) {
         // The comment must be cut off before the value is checked, because "20   # twenty" is not
         // a number and would end the run.
         EXPECT_EQ(s.kNN.value, 20);
         EXPECT_EQ(s.massErrorTolerance.value, 0.5f);
       }},
      {"a=1\n", "", [](const auto& s) { EXPECT_EQ(s.afterFirstMethionineInProtein.value, 1); }},
      {"fixedPTMs=\n", "",
       [](const auto& s) {
         // An empty text is a value, so the line is accepted and the name is set. For a number the
         // same form, as in kNN=, ends the run.
         EXPECT_EQ(s.fixedPTMs.name, "fixedPTMs");
         EXPECT_EQ(s.fixedPTMs.value, "");
       }},
      {"kNN=10\nkNN=20\n", "", [](const auto& s) { EXPECT_EQ(s.kNN.value, 20); }},
      // Comments, blank lines and CRLF line ends.
      {"# a comment\n\n   \t\n   # indented comment\r\nkNN=3\r\n", "",
       [](const auto& s) { EXPECT_EQ(s.kNN.value, 3); }},
      {"fastaSrc=", "", [](const auto& s) { EXPECT_EQ(s.fastaSrc.name, "fastaSrc"); }},
      // An empty item of a weight list is 0.
      {"modifiersCosine=0.5;;1e-1;\n", "",
       [](const auto& s) { EXPECT_EQ(s.modifiersCosine.value, "0.5;;1e-1;"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Assign clears what the previous row left behind but also registers all 118 parameters.
    // SetCount therefore has to come second, so that the load starts with an empty registry.
    mSettings.Assign(spectrometrySettings());
    mSettings.registry.SetCount(0);
    EXPECT_EQ(Load(row.text), row.printed);
    row.check(mSettings);
  }
}

// A text value stops early and the rest is reported, whereas a number is judged together with the
// rest of its line: fastaSrc=a=b takes a and warns, while a=1 b=2 ends the run.
TEST_F(SettingsFile, TextAfterATextValueIsNamedInAWarning) {
  // Regression: the T modification of this line was dropped without a word.
  struct Row {
    const char* text;
    const char* key;  // as written
    const char* value;
    const char* ignored;
  };
  // The key is reported as the line spells it, so mgf and not mgfFile. A comment is not part of
  // the ignored text: "2 # the second" leaves 2.
  const Row rows[] = {
      {"variablePTMs=S(Phospho)79.966331; T(Phospho)79.966331\n", "variablePTMs",
       "S(Phospho)79.966331;", "T(Phospho)79.966331"},
      {"fastaSrc=my proteins.fasta\n", "fastaSrc", "my", "proteins.fasta"},
      {"fastaSrc=a=b\n", "fastaSrc", "a", "=b"},
      {"mgf=run.mgf 2 # the second\n", "mgf", "run.mgf", "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    mSettings.Assign(spectrometrySettings());
    mSettings.registry.SetCount(0);
    EXPECT_EQ(Load(row.text), std::string("Warning: settings key '") + row.key +
                                  "' takes the value '" + row.value +
                                  "' (a value ends at the first blank or '='); ignored the rest "
                                  "of the line: '" + row.ignored + "'\n");
  }
  // The value is still set, and a line with nothing but a comment after its value stays silent.
  EXPECT_EQ(mSettings.mgfFile.value, "run.mgf");
  EXPECT_EQ(Load("variablePTMs=S(Phospho)79.966331;T(Phospho)79.966331 # S and T\n"), "");
  // Without the blank after the semicolon both modifications stay in the value, where the first
  // row kept one.
  EXPECT_EQ(mSettings.variablePTMs.value, "S(Phospho)79.966331;T(Phospho)79.966331");
}

// Regression: a mistyped key ("massErrorTolerence") printed one "Unresolved line" among the
// settings and the search ran at the value of the default key; a number such as "0.4abc" or
// "abc" was read as 0.4 or 0; a binary file printed an "Unresolved line" per line of it.
TEST_F(SettingsFile, LinesThatSetNoValueEndTheRunWithOneLine) {
  // Matches the position in a message with any line number and any folder, so the rows need not
  // spell them out.
  const std::string at = " \\(line ([0-9]+) of '[^']*settings\\.txt'\\): ";
  struct Row {
    std::string text;
    std::string line;  // a regular expression of the whole output
  };
  // Lines whose key cannot be used give "Unresolved line" with their position in the file. Lines
  // whose value cannot be used give "Invalid setting" with the full key, even if the line wrote
  // cache or a. The string with zero bytes is built with an explicit length, since a plain literal
  // would end at the first of them.
  const Row rows[] = {
      {"massErrorTolerence=0.3\n",
       "Unresolved line: massErrorTolerence" + at +
           "no settings key begins with it; did you mean massErrorTolerance\\?"},
      {"# a comment\n\nknn=20\n", "Unresolved line: knn" + at + "no settings key begins with "
                                    "it; did you mean kNN\\?"},
      {"foo=1\n", "Unresolved line: foo" + at + "no settings key begins with it \\(README\\.md "
                  "lists them\\)"},
      {"kNN\n", "Unresolved line: kNN" + at + "a key without a value \\(kNN=<value>\\)"},
      {"=5\n", "Unresolved line: =5" + at + "no key before the value"},
      {"demo=1\n", "Unresolved line: demo" + at + "demo is set by the program itself, not by a "
                   "settings file"},
      {"title=x\n", "Unresolved line: title" + at + "title is set by the program itself, .*"},
      {std::string("\x7f" "ELF\x02\x01\x01\0\0\0\nkNN=3\n", 14),
       "Unresolved line: binary data" + at + "a settings file holds lines of text, key=value"},
      {"kNN=5\nk\x01NN=3\n",
       "Unresolved line: binary data" + at + "a settings file holds lines of text, key=value"},
      // Numbers: in full, finite, within 32 bits; the key in full whatever the line wrote.
      {"kNN=20x\n", "Invalid setting kNN = 20x: not a number; allowed 1 or more \\(.*\\)\\."},
      {"kNN=7 1 2\n", "Invalid setting kNN = 7 1 2: not a number; allowed 1 or more .*"},
      {"kNN=12.5\n", "Invalid setting kNN = 12\\.5: not a whole number; .*"},
      {"kNN=4294967297\n", "Invalid setting kNN = 4294967297: beyond the 32-bit integer range; .*"},
      {"kNN=\n", "Invalid setting kNN: no value; allowed 1 or more .*"},
      {"a=1 b=2\n", "Invalid setting afterFirstMethionineInProtein = 1 b=2: not a number\\."},
      {"cache=64 MiB\n", "Invalid setting cacheSize = 64 MiB: not a number\\."},
      {"massErrorTolerance=abc\n",
       "Invalid setting massErrorTolerance = abc: not a number; allowed above 0 \\(the fragment "
       "mass tolerance, Da\\)\\."},
      {"massErrorTolerance=0.4abc\n",
       "Invalid setting massErrorTolerance = 0\\.4abc: not a number; .*"},
      {"massErrorTolerance=1e40\n",
       "Invalid setting massErrorTolerance = 1e40: beyond the range of a float; .*"},
      {"massErrorTolerance=nan\n",
       "Invalid setting massErrorTolerance = nan: not a finite number; .*"},
      {"precursorMassTolerance=-inf\n",
       "Invalid setting precursorMassTolerance = -inf: not a finite number; .*"},
      {"modifiersHausdorff=0.5;abc\n",
       "Invalid setting modifiersHausdorff = 0\\.5;abc: not a list of ';'-separated numbers\\."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const fs::path path = mDirectory / "settings.txt";
    std::ofstream(path, std::ios::binary) << row.text;
    // The anchors make the pattern cover the output from start to end, so an extra line before the
    // refusal fails the row. The settings come from a direct call, as Load could not return the
    // text of a run that has ended.
    EXPECT_FATAL(mSettings.LoadFromFile(path.c_str(), false), "^" + row.line + "\n$");
  }
}

TEST_F(SettingsFile, RegistryListsAcceptedLinesInFileOrderThenTheInternalOnes) {
  Load("kNN=10\ncache=8\nkNN=20\n");
  const std::vector<std::string> names = RegistryNames();
  // Three accepted lines, with kNN counted twice, and the fourteen internal parameters make 17
  // entries, so index 16 below is the last.
  ASSERT_EQ(names.size(), 3u + 14u);
  EXPECT_EQ(names[0], "kNN");
  EXPECT_EQ(names[1], "cache");
  EXPECT_EQ(names[2], "kNN");
  EXPECT_EQ(names[3], "proteinsCount");
  EXPECT_EQ(names[16], "enableParallelQuerying");
  // The later line decides the value, although both stay listed.
  EXPECT_EQ(mSettings.kNN.value, 20);
  // A key that no line set keeps an empty name after the load.
  EXPECT_EQ(mSettings.gwt.name, "");
}

// The echo begins with an empty line and stops after the keys of the file. The fourteen internal
// parameters are registered by the same load but do not appear.
TEST_F(SettingsFile, EchoWritesEachAcceptedParameter) {
  EXPECT_EQ(Load("kNN=10\ndistanceWeight=0.5\n", /*echo=*/true),
            "\nkNN: 10\ndistanceWeight: 0.5\n");
}

// A folder opened and read as an empty settings file (every setting 0).
TEST_F(SettingsFile, AMissingFileOrAFolderEndsTheRun) {
  // The first path does not exist, while the second does but is a folder. Both must give the same
  // message, so a test for existence alone would not do in LoadFromFile.
  for (const std::string& path : {(mDirectory / "missing.txt").string(), mDirectory.string()}) {
    SCOPED_TRACE(path);
    // The path enters the regular expression as it is; the dot in missing.txt also matches a plain
    // dot.
    EXPECT_FATAL(mSettings.LoadFromFile(path.c_str(), false),
                 "^Could not open file '" + path + "'\n$");
  }
}

}  // namespace
