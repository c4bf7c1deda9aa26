#include "app/program.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "foundation/runtime.h"

namespace {

// argv as main receives it; the strings live as long as the object.
class cArguments {
 public:
  // The pointers are taken from mWords after the move, not from the parameter, and they stay valid
  // only while mWords is left unchanged. A copy of this object would still point into the strings
  // of the first.
  explicit cArguments(std::vector<std::string> words) : mWords(std::move(words)) {
    for (std::string& word : mWords) {
      mPointers.push_back(word.data());
    }
    // The closing null that main's argv has; Count() counts mWords and so leaves it out.
    mPointers.push_back(nullptr);
  }
  int Count() const { return static_cast<int>(mWords.size()); }
  char** Vector() { return mPointers.data(); }

 private:
  std::vector<std::string> mWords;
  std::vector<char*> mPointers;
};

// count is an argc, the program name included: 1 gives only "kestrum", and 106 gives "4" at index
// 2 and "x" at the 104 other places after the name.
std::vector<std::string> ProgramWithArguments(int count) {
  std::vector<std::string> words{"kestrum"};
  for (int i = 1; i < count; ++i) {
    words.push_back(i == 2 ? "4" : "x");
  }
  return words;
}

TEST(ProgramDeathTest, ArgumentCountsAreCheckedBeforeTheLibraryStarts) {
  // This style runs the test binary afresh for the dying child instead of going on from a plain
  // fork, which matters once the process may hold threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int argc;
    const char* message;
  };
  // 105 and 107 are the neighbours of 106, the count the positional form takes, so one value too
  // few or too many is refused.
  const Case cases[] = {
      {1, "^No settings defined\\.\nUsage: kestrum SETTINGS THREADS\n.*README\\.md.*\n$"},
      {2, "^Number of threads is not defined\\.\n$"},
      {4, "^Invalid input parameters\\.\n$"},
      {105, "^Invalid input parameters\\.\n$"},
      {107, "^Invalid input parameters\\.\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argc);
    cArguments arguments(ProgramWithArguments(c.argc));
    // EXPECT_EXIT matches only what the child writes to standard error, so standard output is sent
    // there for the message to be seen.
    EXPECT_EXIT(app_test::WithStdoutOnStderr(
                    [&] { ReadCommandLine(arguments.Count(), arguments.Vector()); }),
                testing::ExitedWithCode(1), c.message);
  }
}

TEST(Program, HelpAsksForTheUsageText) {
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    cArguments arguments({"kestrum", word});
    EXPECT_TRUE(ReadCommandLine(arguments.Count(), arguments.Vector()).help);
  }
  cArguments other({"kestrum", "--help", "4"});  // a settings file of that name
  EXPECT_FALSE(ReadCommandLine(other.Count(), other.Vector()).help);
  // The two forms and where they are described.
  const std::string usage = UsageText();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with these two forms.
  EXPECT_EQ(usage.rfind("Usage: kestrum SETTINGS THREADS\n       kestrum FASTA THREADS MGF "
                        "VALUE...\n",
                        0),
            0u);
  EXPECT_NE(usage.find("README.md"), std::string::npos);
  EXPECT_NE(usage.find("examples/demo/demo.settings"), std::string::npos);
}

TEST(Program, ThePositionalFormTakesTheThreadCountFromTheSecondValue) {
  cArguments arguments(ProgramWithArguments(106));
  const cCommandLine commandLine = ReadCommandLine(arguments.Count(), arguments.Vector());
  EXPECT_TRUE(commandLine.positional);
  EXPECT_EQ(commandLine.threadCount, 4);
}

TEST(ProgramDeathTest, ThreadCountsThatAreNoCountAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One value below -1, words, trailing characters, nothing at all, a fraction, and a number that
  // does not fit a 32-bit int.
  for (const char* threads : {"-2", "abc", "4x", "", "2.5", "99999999999"}) {
    SCOPED_TRACE(threads);
    cArguments arguments({"kestrum", "settings.txt", threads});
    EXPECT_EXIT(app_test::WithStdoutOnStderr([&] { ReadCommandLine(3, arguments.Vector()); }),
                testing::ExitedWithCode(1), "^Invalid number of threads '.*': .*\n$");
  }
}

TEST(Program, ThreadCountArgument) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {{"1", 1}, {"16", 16}, {"+3", 3}, {" 8", 8}, {"0", 0}, {"-1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is none of the expected values, so a parse that succeeds without storing its result is
    // noticed.
    int threads = 99;
    EXPECT_TRUE(ParseThreadCount(c.text, threads));
    EXPECT_EQ(threads, c.expected);
  }
  int threads = 99;
  EXPECT_FALSE(ParseThreadCount("-2", threads));
  EXPECT_FALSE(ParseThreadCount(nullptr, threads));
  // A refused text, the null pointer included, leaves the caller's value as it was.
  EXPECT_EQ(threads, 99);
}

// Records the stages in the order the run calls them, and what the library looks like meanwhile.
class cRecordingRun final : public iSearchRun {
 public:
  // The log is held by reference and must outlive the run, since the destructor writes to it too;
  // that last entry shows when the run is destroyed.
  explicit cRecordingRun(std::string& log) : mLog(log) {}
  ~cRecordingRun() override { mLog += "destroyed;"; }
  void LoadSettingsAndOpenIndex(const cCommandLine& commandLine) override {
    // The library's own count is logged beside the one asked for, which shows that it was started
    // with that count before the setup stage.
    mLog += "setup " + std::string(commandLine.argv[1]) +
            " threads=" + std::to_string(commandLine.threadCount) +
            " library=" + std::to_string(QEL::ThreadCount()) + ";";
    std::cout << "setup\n";
  }
  void ProcessQuerySet(int job) override { mLog += "job " + std::to_string(job) + ";"; }
  void CloseIndexes() override {
    mLog += "close;";
    std::cout << "\nclosing sequential file...";
  }

 private:
  std::string& mLog;
};

TEST(Program, RunsSetupJobAndCloseBetweenLibraryStartAndEnd) {
  // A count the machine can run, so that it is passed on untouched.
  const std::string some = std::to_string(std::min(3, QEL::AvailableThreadCount()));
  for (const char* threads : {some.c_str(), "0"}) {
    SCOPED_TRACE(threads);
    std::string log;
    cArguments arguments({"kestrum", "my.settings", threads});
    testing::internal::CaptureStdout();
    const int code = RunProgram(3, arguments.Vector(), [&]() -> std::unique_ptr<iSearchRun> {
      log += "made;";
      return std::make_unique<cRecordingRun>(log);
    });
    // The run's last text has no line end of its own, so the blank line before the closing message
    // must come from what follows CloseIndexes.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QEL started...\n\nsetup\n\nclosing sequential file...\n\n...QEL terminated\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(log, "made;setup my.settings threads=" + std::string(threads) + " library=" +
                       threads + ";job 0;close;destroyed;");
    EXPECT_EQ(QEL::ThreadCount(), -1);  // terminated
  }
}

TEST(Program, AThreadCountAboveTheMachineIsLoweredWithOneWarning) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(UsableThreadCount(2000000, 8), 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "warning - 2000000 threads asked, but the machine runs 8 at once: using 8.\n");
  testing::internal::CaptureStdout();
  // 8 equals the limit and is not lowered; 0 and -1 ask for the automatic count and pass through.
  // One capture spans all four calls, so a warning from any of them fails the check below.
  for (int threads : {8, 1, 0, -1}) {
    EXPECT_EQ(UsableThreadCount(threads, 8), threads);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

#ifdef KESTRUM_PROGRAM
using app_test::cProcessResult;
using app_test::RunKestrum;

TEST(ProgramProcess, TheBuiltProgramRefusesBadCommandLines) {
  struct Case {
    const char* arguments;
    std::string output;
    // Refusals are the common case; the two help calls override this with 0.
    int exitCode = 1;
  };
  const Case cases[] = {
      // Regression: no argument said only "No settings defined." and --help was a settings file.
      {"", "No settings defined.\n" + UsageText() + "\n"},
      {"--help", UsageText() + "\n", 0},
      {"-h", UsageText() + "\n", 0},
      {"settings.txt", "Number of threads is not defined.\n"},
      {"settings.txt 4 extra", "Invalid input parameters.\n"},
      {"settings.txt many",
       "Invalid number of threads 'many': give a positive integer, or 0 or -1 for the automatic "
       "count.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const cProcessResult result = RunKestrum(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.output, c.output);
  }
}
#endif

}  // namespace
