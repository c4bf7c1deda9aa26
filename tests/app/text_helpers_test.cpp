/*
 * Checks the text helpers against small inputs with known results: reading a whole file or pipe
 * into a buffer, replacing a character in place, stepping through lines with a cursor, and
 * ordering unsigned numbers for qsort. The reading test makes its inputs in a temporary directory;
 * the others work on strings and arrays in memory.
 */
#include "app/text_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(ReadFileText, AFileOfManyPiecesAFifoAndWhatCannotBeRead) {
  test_support::cTempDir dir;
  // More than two of the pieces the threads read, and not a whole number of them.
  std::string bytes;
  // Mixed line ends make a changed or dropped '\r' show up in the comparison below.
  for (int i = 0; bytes.size() < (std::size_t{9} << 20) + 12345; ++i) {
    bytes += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
  }
  std::ofstream(dir.File("big.mgf"), std::ios::binary) << bytes;
  std::ofstream(dir.File("empty.mgf"), std::ios::binary);
  cTextBuffer text;
  ASSERT_EQ(ReadFileText(dir.File("big.mgf"), 2, text), eFileRead::kRead);
  // The second argument is added to the size: 2 here, 1 for the empty file, and 0 for the pipe,
  // whose view is exactly its content.
  ASSERT_EQ(text.Size(), bytes.size() + 2);
  EXPECT_TRUE(text.View().substr(0, bytes.size()) == bytes);
  ASSERT_EQ(ReadFileText(dir.File("empty.mgf"), 1, text), eFileRead::kRead);
  EXPECT_EQ(text.Size(), 1u);

  // A pipe has no size to split: it is read as a stream.
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  // The '&' is needed: opening a FIFO for writing blocks until a reader opens it, so a foreground
  // printf would keep std::system from returning.
  const std::string command = "printf 'BEGIN IONS\\n' > '" + dir.File("pipe") + "' &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(ReadFileText(dir.File("pipe"), 0, text), eFileRead::kRead);
  EXPECT_EQ(text.View(), "BEGIN IONS\n");

  EXPECT_EQ(ReadFileText(dir.File("missing.mgf"), 2, text), eFileRead::kCannotOpen);
  EXPECT_EQ(ReadFileText(dir.Path(), 2, text), eFileRead::kCannotOpen);
}

TEST(ReplaceChar, WindowsLineEndsBecomeABlankBeforeTheLineEnd) {
  std::string text = "PEPMASS=500.1\r\nCHARGE=2+\r\n";
  ReplaceChar(text.data(), text.size(), '\r', ' ');
  EXPECT_EQ(text, "PEPMASS=500.1 \nCHARGE=2+ \n");
}

TEST(GetNextLine, WalksTheTextAndStopsAtItsEnd) {
  const std::string text = "first\n\nlast without line end";
  std::string line;
  std::size_t cursor = 0;
  GetNextLine(text, line, cursor);
  EXPECT_EQ(line, "first");
  // The cursor lands behind the '\n': five letters and the line end give 6.
  EXPECT_EQ(cursor, 6u);
  GetNextLine(text, line, cursor);
  EXPECT_EQ(line, "");
  EXPECT_EQ(cursor, 7u);
  GetNextLine(text, line, cursor);
  EXPECT_EQ(line, "last without line end");
  EXPECT_EQ(cursor, text.size());
  GetNextLine(text, line, cursor);  // at the end: nothing more, never past it
  EXPECT_EQ(line, "");
  EXPECT_EQ(cursor, text.size());
}

TEST(CompareUInt, SortsAscendingWithQsort) {
  // 4000000000 does not fit in an int, so a comparison by signed difference would misplace it.
  unsigned values[] = {4000000000u, 3u, 0u, 3u, 17u};
  std::qsort(values, 5, sizeof(unsigned), CompareUInt);
  EXPECT_EQ(values[0], 0u);
  EXPECT_EQ(values[1], 3u);
  EXPECT_EQ(values[2], 3u);
  EXPECT_EQ(values[3], 17u);
  EXPECT_EQ(values[4], 4000000000u);
}

}  // namespace
