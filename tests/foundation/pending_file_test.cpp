#include "foundation/pending_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/fatal.h"
#include "support/temp_dir.h"

namespace {

using QEL::cPendingFile;
using QEL::cPendingSet;
using test_support::cTempDir;
using test_support::FileNames;
using test_support::ReadText;
using test_support::WriteText;

TEST(PendingFile, AFinishedFileReplacesTheOldOneUnderItsName) {
  cTempDir dir;
  WriteText(dir / "run.IdXML", "old");
  cPendingFile file(dir / "run.IdXML");
  ASSERT_TRUE(file.Create()) << file.Error();
  // Hidden, and not listed by `find -name '*.IdXML'`.
  EXPECT_EQ(file.TemporaryPath().rfind(dir / ".run.IdXML.", 0), 0u) << file.TemporaryPath();
  EXPECT_EQ(file.TemporaryPath().substr(file.TemporaryPath().size() - 8), ".partial");
  WriteText(file.TemporaryPath(), "<doc>\n</IdXML>\n");
  EXPECT_EQ(ReadText(dir / "run.IdXML"), "old") << "untouched until published";
  ASSERT_TRUE(file.Finish("</IdXML>\n")) << file.Error();
  ASSERT_TRUE(file.Publish()) << file.Error();
  EXPECT_EQ(ReadText(dir / "run.IdXML"), "<doc>\n</IdXML>\n");
  EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{"run.IdXML"});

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
    ASSERT_TRUE(file.Create());
    WriteText(file.TemporaryPath(), c.written);
    EXPECT_FALSE(file.Finish(c.end));
    EXPECT_NE(file.Error().find("incomplete"), std::string::npos) << file.Error();
    EXPECT_FALSE(file.Publish());
    EXPECT_EQ(ReadText(dir / "run.IdXML"), "old");
    EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{"run.IdXML"});
  }
}

TEST(PendingFile, AFileNotPublishedLeavesNothingBehind) {
  cTempDir dir;
  {
    cPendingFile file(dir / "a.txt");
    ASSERT_TRUE(file.Create());
    WriteText(file.TemporaryPath(), "x");
    ASSERT_TRUE(file.Finish(""));
  }
  EXPECT_TRUE(FileNames(dir.Path()).empty());

  cPendingFile missing(dir / "no/such/folder/a.txt");
  EXPECT_FALSE(missing.Create());
  EXPECT_NE(missing.Error().find("No such file"), std::string::npos) << missing.Error();
}

TEST(PendingFile, WhyAFileCannotBeWritten) {
  cTempDir dir;
  std::filesystem::create_directory(dir / "folder");
  WriteText(dir / "plain", "x");
  // A folder 20 bytes short of the longest path the system takes.
  std::string deep = dir.Path();
  while (deep.size() < 4075) {
    deep += "/" + std::string(std::min<std::size_t>(200, 4075 - deep.size() - 1), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep.size();
  }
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
      // The longest name the folder takes, and one byte more.
      {dir / std::string(255, 'n'), ""},
      {dir / std::string(256, 'n'), "the name is longer than the 255 bytes its folder takes"},
      // A name whose temporary would pass the system's limit on a path.
      {deep + "/x", "the path leaves no room for the name of its temporary file"},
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
  EXPECT_EQ(FileNames(dir.Path()),
            (std::vector<std::string>{"d" + std::string(199, 'd'), "folder", "plain"}))
      << "nothing created";
}

// A name that fits its folder failed only at its temporary ("File name too long"), after the
// whole search: the temporary's name part is cut to fit.
TEST(PendingFile, ANameThatFitsHasATemporaryThatFits) {
  cTempDir dir;
  for (const std::string& name :
       {std::string(255, 'n'), std::string(240, 'n') + ".IdXML",
        // A cut never splits a UTF-8 sequence.
        std::string(230, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(QEL::WhyFileCannotBeWritten(dir / name), "");
    cPendingFile file(dir / name);
    ASSERT_TRUE(file.Create()) << file.Error();
    const std::string temporary = file.TemporaryPath().substr(dir.Path().size() + 1);
    EXPECT_LE(temporary.size(), 255u);
    const std::size_t cut = temporary.rfind('.', temporary.rfind('.') - 1);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(name.rfind(temporary.substr(1, cut - 1), 0), 0u) << "a start of the name";
    EXPECT_NE(static_cast<unsigned char>(name[cut - 1]) & 0xC0, 0x80) << "a whole character";
    WriteText(file.TemporaryPath(), "x");
    ASSERT_TRUE(file.Finish("x"));
    ASSERT_TRUE(file.Publish()) << file.Error();
    EXPECT_EQ(ReadText(dir / name), "x");
  }
}

TEST(PendingFile, ASetAppearsWhenPublishedAndNotAtAllOtherwise) {
  cTempDir dir;
  WriteText(dir / "a", "old a");
  const auto finished = [&dir](const std::string& name) {
    cPendingFile file(dir / name);
    EXPECT_TRUE(file.Create());
    WriteText(file.TemporaryPath(), "new " + name);
    EXPECT_TRUE(file.Finish(""));
    return file;
  };
  {
    cPendingSet set;
    set.Add(finished("a"), "Could not write a");
    set.Add(finished("b"), "Could not write b");
    EXPECT_EQ(ReadText(dir / "a"), "old a") << "nothing before the end";
    EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  }
  EXPECT_EQ(FileNames(dir.Path()), (std::vector<std::string>{"a"})) << "a set not published";
  EXPECT_EQ(ReadText(dir / "a"), "old a");

  cPendingSet set;
  set.Add(finished("a"), "Could not write a");
  set.Add(finished("b"), "Could not write b");
  ASSERT_TRUE(set.Publish()) << set.Error();
  EXPECT_EQ(FileNames(dir.Path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadText(dir / "a"), "new a");

  // A rename that fails names its file; the files after it are removed.
  std::filesystem::create_directory(dir / "c");
  WriteText(dir / "c/inside", "");
  cPendingSet failing;
  failing.Add(finished("c"), "Could not write c");
  failing.Add(finished("d"), "Could not write d");
  EXPECT_FALSE(failing.Publish());
  EXPECT_EQ(failing.Error().rfind("Could not write c '" + (dir / "c") + "': ", 0), 0u)
      << failing.Error();
  EXPECT_EQ(FileNames(dir.Path()), (std::vector<std::string>{"a", "b", "c"}));
}

// The temporaries of a process that died without removing them (SIGKILL) stayed forever.
TEST(PendingFile, StaleTemporariesOfProcessesThatAreGoneAreRemoved) {
  cTempDir dir;
  // A process id that is gone: a child that has ended.
  const pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string alive = std::to_string(getppid());
  const std::string mine = std::to_string(getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".run.IdXML." + gone + "-0.partial", true},
      {".run.IdXML." + gone + "-12.partial.IdXML", true},  // as earlier versions named them
      {"." + std::string(200, 'x') + "." + gone + "-3.partial", true},
      {".." + gone + "-3.partial", true},  // a name part cut to nothing
      {".run.IdXML." + alive + "-0.partial", false},
      {".run.IdXML." + mine + "-0.partial", false},
      {"run.IdXML." + gone + "-0.partial", false},  // not hidden
      {".run.IdXML." + gone + "-0.partial.txt", false},
      {".run.IdXML." + gone + ".partial", false},
      {".run.IdXML.x" + gone + "-0.partial", false},
      {"." + gone + "-0.partial", false},
      {"run.IdXML", false},
  };
  for (const Case& c : cases) {
    WriteText(dir / c.name, "x");
  }
  int expected = 0;
  for (const Case& c : cases) {
    expected += c.removed ? 1 : 0;
  }
  EXPECT_EQ(QEL::RemoveStalePendingFiles(dir.Path()), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed);
  }
  EXPECT_EQ(QEL::RemoveStalePendingFiles(dir / "missing"), 0);
}

// Fatal runs no destructor: the temporaries of a failed run stayed.
TEST(PendingFileDeathTest, AFatalEndRemovesEveryTemporary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cTempDir dir;
  WriteText(dir / "run.IdXML", "old");
  EXPECT_EXIT(
      {
        cPendingFile first(dir / "run.IdXML");
        cPendingFile second(dir / "report.txt");
        if (first.Create() && second.Create()) {
          WriteText(first.TemporaryPath(), "new");
          QEL::Fatal("stopped");
        }
      },
      testing::ExitedWithCode(1), "stopped");
  EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{"run.IdXML"});
  EXPECT_EQ(ReadText(dir / "run.IdXML"), "old");
}

}  // namespace
