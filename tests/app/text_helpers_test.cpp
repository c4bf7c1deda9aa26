#include "app/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

TEST(ReadWholeStream, EndsEveryLineWithOneLineEnd) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"BEGIN IONS\nEND IONS", "BEGIN IONS\nEND IONS\n"},
      {"BEGIN IONS\nEND IONS\n", "BEGIN IONS\nEND IONS\n\n"},  // a final line end: one more line
      {"", "\n"},
      {"a\n\nb", "a\n\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::string out = "stale";
    ReadWholeStream(out, in);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ReplaceChar, WindowsLineEndsBecomeABlankBeforeTheLineEnd) {
  std::istringstream in("PEPMASS=500.1\r\nCHARGE=2+\r\n");
  std::string text;
  ReadWholeStream(text, in);
  ReplaceChar(text, '\r', ' ');
  EXPECT_EQ(text, "PEPMASS=500.1 \nCHARGE=2+ \n\n");
}

TEST(GetNextLine, WalksTheTextAndStopsAtItsEnd) {
  const std::string text = "first\n\nlast without line end";
  std::string line;
  std::size_t cursor = 0;
  GetNextLine(text, line, cursor);
  EXPECT_EQ(line, "first");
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
  unsigned values[] = {4000000000u, 3u, 0u, 3u, 17u};
  std::qsort(values, 5, sizeof(unsigned), CompareUInt);
  EXPECT_EQ(values[0], 0u);
  EXPECT_EQ(values[1], 3u);
  EXPECT_EQ(values[2], 3u);
  EXPECT_EQ(values[3], 17u);
  EXPECT_EQ(values[4], 4000000000u);
}

}  // namespace
