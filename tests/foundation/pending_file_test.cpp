#include "foundation/pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using QEL::cPendingFile;
using test_support::cTempDir;
using test_support::ReadText;
using test_support::WriteText;

std::vector<std::string> Names(const cTempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PendingFile, AFinishedFileReplacesTheOldOneUnderItsName) {
  cTempDir dir;
  WriteText(dir / "run.IdXML", "old");
  cPendingFile file(dir / "run.IdXML");
  ASSERT_TRUE(file.Create(".IdXML")) << file.Error();
  EXPECT_EQ(file.TemporaryPath().rfind(dir / ".run.IdXML.", 0), 0u) << file.TemporaryPath();
  EXPECT_EQ(file.TemporaryPath().substr(file.TemporaryPath().size() - 6), ".IdXML");
  WriteText(file.TemporaryPath(), "<doc>\n</IdXML>\n");
  EXPECT_EQ(ReadText(dir / "run.IdXML"), "old") << "untouched until published";
  ASSERT_TRUE(file.Finish("</IdXML>\n")) << file.Error();
  ASSERT_TRUE(file.Publish()) << file.Error();
  EXPECT_EQ(ReadText(dir / "run.IdXML"), "<doc>\n</IdXML>\n");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"run.IdXML"});

  // A new file gets the permissions any file of the process gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "run.IdXML").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// OpenMS stops writing after a failed write (a full disk, a file-size limit) and says nothing:
// the file then lacks its end.
TEST(PendingFile, AFileCutShortIsRemovedAndTheOldOneKept) {
  cTempDir dir;
  WriteText(dir / "run.IdXML", "old");
  struct Case {
    const char* written;
    const char* end;
  };
  const Case cases[] = {{"<doc>\n</Id", "</IdXML>\n"}, {"", "</IdXML>\n"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    cPendingFile file(dir / "run.IdXML");
    ASSERT_TRUE(file.Create(".IdXML"));
    WriteText(file.TemporaryPath(), c.written);
    EXPECT_FALSE(file.Finish(c.end));
    EXPECT_NE(file.Error().find("incomplete"), std::string::npos) << file.Error();
    EXPECT_FALSE(file.Publish());
    EXPECT_EQ(ReadText(dir / "run.IdXML"), "old");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"run.IdXML"});
  }
}

TEST(PendingFile, AFileNotPublishedLeavesNothingBehind) {
  cTempDir dir;
  {
    cPendingFile file(dir / "a.txt");
    ASSERT_TRUE(file.Create(""));
    WriteText(file.TemporaryPath(), "x");
    ASSERT_TRUE(file.Finish(""));
  }
  EXPECT_TRUE(Names(dir).empty());

  cPendingFile missing(dir / "no/such/folder/a.txt");
  EXPECT_FALSE(missing.Create(""));
  EXPECT_NE(missing.Error().find("No such file"), std::string::npos) << missing.Error();
}

TEST(PendingFile, WhyAFileCannotBeWritten) {
  cTempDir dir;
  std::filesystem::create_directory(dir / "folder");
  WriteText(dir / "plain", "x");
  struct Case {
    std::string path;
    std::string reason;  // the start of it; empty: writable
  };
  const Case cases[] = {
      {dir / "new.txt", ""},
      {dir / "plain", ""},
      {"relative-name-in-the-working-folder.txt", ""},
      {dir / "folder", "the name is a folder"},
      {dir / "folder/", "the name is a folder"},
      {dir / "missing/new.txt", "its folder '" + (dir / "missing") + "' cannot be reached"},
      {dir / "plain/new.txt", "'" + (dir / "plain") + "' is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string reason = QEL::WhyFileCannotBeWritten(c.path);
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
  }
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"folder", "plain"})) << "nothing created";
}

}  // namespace
