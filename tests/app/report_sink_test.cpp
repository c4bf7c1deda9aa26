#include "app/report_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/html_report.h"
#include "app_test_support.h"
#include "massspec/settings.h"

namespace {

using app_test::cTempDir;
using app_test::ReadFile;

TEST(TeeStream, WritesTheSameTextToConsoleAndFileInFixedThreeDecimals) {
  cTempDir dir;
  const std::string path = dir.File("report.txt");
  std::ofstream file(path);
  testing::internal::CaptureStdout();
  {
    cTeeStream sink(true, &file);
    sink << "distanceWeight: " << 0.5f << ' ' << 2.0 << ' ' << 12 << ' ' << 1.23456 << std::endl;
    // The line end flushed both: the file holds the line while the sink is still open.
    EXPECT_EQ(ReadFile(path), "distanceWeight: 0.500 2.000 12 1.235\n");
    sink << "peptides count: " << 7u;
    sink << std::endl;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "distanceWeight: 0.500 2.000 12 1.235\npeptides count: 7\n");
  EXPECT_EQ(ReadFile(path), "distanceWeight: 0.500 2.000 12 1.235\npeptides count: 7\n");
  // The console itself was switched to the report format, as the file was.
  EXPECT_TRUE(std::cout.flags() & std::ios::fixed);
  EXPECT_EQ(std::cout.precision(), 3);
  EXPECT_EQ(file.precision(), 3);
  std::cout.unsetf(std::ios::floatfield);
  std::cout.precision(6);
}

TEST(TeeStream, ConsoleOnlyAndFileOnly) {
  std::ostringstream file;
  testing::internal::CaptureStdout();
  {
    cTeeStream consoleOnly(false, nullptr);
    consoleOnly << "nothing" << std::endl;  // neither destination: dropped
    cTeeStream fileOnly(false, &file);
    fileOnly << "only the file " << 1.0f << std::endl;
    cTeeStream console(true, nullptr);
    console << "only the console" << std::endl;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "only the console\n");
  EXPECT_EQ(file.str(), "only the file 1.000\n");
  std::cout.unsetf(std::ios::floatfield);
  std::cout.precision(6);
}

// Any std::ostream target takes the sink, so code below the driver can print report lines into it.
TEST(TeeStream, ServesAsAPlainOutputStream) {
  std::ostringstream file;
  cTeeStream sink(false, &file);
  std::ostream& out = sink;
  out << "kNN: " << 20 << '\n' << "range: " << 0.25;
  out.flush();
  EXPECT_EQ(file.str(), "kNN: 20\nrange: 0.250");
  EXPECT_TRUE(out.good());
}

// The settings dump prints each parameter through the sink: floats in its format, one flushed
// line each.
TEST(TeeStream, CarriesTheSettingsDump) {
  spectrometrySettings settings;
  settings.distanceWeight.name = "distanceWeight";
  settings.distanceWeight.value = 0.5f;
  settings.kNN.name = "kNN";
  settings.kNN.value = 20;
  std::ostringstream file;
  cTeeStream sink(false, &file);
  settings.distanceWeight.Print(sink);
  settings.kNN.Print(sink);
  EXPECT_EQ(file.str(), "distanceWeight: 0.500\nkNN: 20\n");
}

TEST(MakeReportFileName, PutsTheStampBeforeTheExtensionOfTheLastComponent) {
  struct Case {
    const char* name;
    int overwrite;
    const char* expected;
  };
  const Case cases[] = {
      {"report.txt", 0, "report_1234.txt"},
      {"run.1.txt", 0, "run.1_1234.txt"},                 // before the last dot
      {"out/report.txt", 0, "out/report_1234.txt"},
      {"out.d/report", 0, "out.d/report_1234"},           // a folder's dot is no extension
      {"report", 0, "report_1234"},                       // no extension: appended
      {"out/.hidden", 0, "out/.hidden_1234"},             // a leading dot is no extension
      {"report.txt", 1, "report.txt"},                    // overwrite: unchanged
      {"out.d/report", 7, "out.d/report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeReportFileName(c.name, c.overwrite, 1234u), c.expected);
  }
  EXPECT_EQ(MakeReportFileName("a.txt", 0, 4294967295u), "a_4294967295.txt");
}

TEST(ReportFileDeathTest, AFileThatCannotBeCreatedEndsTheRunNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cTempDir dir;
  const std::string path = dir.File("missing/report.txt");
  EXPECT_EXIT(app_test::WithStdoutOnStderr(
                  [&] { cReportFile file(path, "Could not create the report file"); }),
              testing::ExitedWithCode(1),
              "^Could not create the report file '.*missing/report\\.txt': No such file or "
              "directory\n$");
}

// A failing run truncated the report of the run before at its start and left it cut.
TEST(ReportFile, AppearsWhenTheOutputsArePublishedAndNotBefore) {
  cTempDir dir;
  const std::string path = dir.File("report.txt");
  std::ofstream(path) << "old report text";
  QEL::cPendingSet outputs;
  {
    cReportFile file(path, "Could not create the report file");
    file.Stream() << "new";
    EXPECT_EQ(ReadFile(path), "old report text");
    file.Finish(outputs, "Could not write the report file");
  }
  EXPECT_EQ(ReadFile(path), "old report text");
  ASSERT_TRUE(outputs.Publish()) << outputs.Error();
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(test_support::FileNames(dir.Path()).size(), 1u);

  // A file not finished leaves the old one.
  {
    cReportFile file(path, "Could not create the report file");
    file.Stream() << "cut";
  }
  EXPECT_EQ(ReadFile(path), "new");
}

// The page linked a report.css that nothing wrote: in a browser it read as plain text.
TEST(AddReportStyleSheet, WritesTheStyleSheetBesideThePageUnlessOneIsThere) {
  cTempDir dir;
  std::filesystem::create_directory(dir.File("out"));
  QEL::cPendingSet outputs;
  AddReportStyleSheet(dir.File("out/page.html"), outputs);
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/report.css"))) << "published with the page";
  ASSERT_TRUE(outputs.Publish());
  EXPECT_EQ(ReadFile(dir.File("out/report.css")), ReportStyleSheet());
  EXPECT_FALSE(std::filesystem::exists(dir.File("report.css")));

  // A style sheet of the user's own stays as it is.
  std::ofstream(dir.File("report.css")) << "/* mine */";
  AddReportStyleSheet(dir.File("page.html"), outputs);
  ASSERT_TRUE(outputs.Publish());
  EXPECT_EQ(ReadFile(dir.File("report.css")), "/* mine */");
}

TEST(AddReportStyleSheet, IsPlainCssOverThePagesHighlightClasses) {
  const std::string_view css = ReportStyleSheet();
  for (const char* selector : {".hlight", ".colorion", ".colorptm", ".expand", ".peptidetab"}) {
    EXPECT_NE(css.find(selector), std::string_view::npos) << selector;
  }
  // Nothing from elsewhere: the page must read the same offline.
  for (const char* outside : {"@import", "url(", "@font-face", "http"}) {
    EXPECT_EQ(css.find(outside), std::string_view::npos) << outside;
  }
}

TEST(AddReportStyleSheetDeathTest, AStyleSheetThatCannotBeWrittenEndsTheRunAndGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cTempDir dir;
  const std::string path = dir.File("report.css");
  EXPECT_EXIT(app_test::WithStdoutOnStderr([&] {
                test_support::LimitFileSize(1000);  // beyond the line, below the style sheet
                QEL::cPendingSet outputs;
                AddReportStyleSheet(dir.File("page.html"), outputs);
              }),
              testing::ExitedWithCode(1),
              "^Could not write the style sheet '.*/report\\.css': a write failed \\(the disk may "
              "be full\\)\n$");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "no temporary left";
}

}  // namespace
