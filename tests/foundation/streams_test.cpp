/*
 * Pins down the two file streams on real files in a temporary directory: the text stream's line
 * splitting, truncation and open message, and the binary stream's positions, short reads, byte
 * count, file mode and large offsets. The tests prepare or inspect files through the test_support
 * helpers rather than through the stream under test, so a fault in reading cannot hide one in
 * writing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/io_stream.h"
#include "foundation/text_stream.h"
#include "support/temp_dir.h"

namespace {

using QEL::cIOStream;
using QEL::cString;
using QEL::cTextIOStream;
using test_support::cTempDir;

// Reads until ReadLine returns false, then calls it once more, because a caller may ask again at
// the end and must not get a stale or empty line.
std::vector<std::string> ReadAllLines(const std::string& path) {
  cTextIOStream stream;
  EXPECT_TRUE(stream.Open(path.c_str(), /*write=*/false));
  std::vector<std::string> lines;
  cString line;
  while (stream.ReadLine(line)) {
    lines.push_back(line.Str());
  }
  EXPECT_FALSE(stream.ReadLine(line)) << "the end stays the end";
  return lines;
}

TEST(TextIOStream, ReadLineSplitsAtLineFeedsOnly) {
  // At 70000 characters the line must be assembled from however many pieces reading takes, both
  // with a line feed after it and at the end of the file.
  const std::string longLine(70000, 'x');  // longer than any fixed line buffer
  // A line feed ends a line rather than separating two, so "a\n" is one line and "\n" is one empty
  // line. Blanks and a carriage return stay part of the line.
  const struct {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\n", {"a"}},
      {"", {}},
      {"\n", {""}},
      {"\n\n x \n", {"", "", " x "}},
      {"a\r\nb\n", {"a\r", "b"}},
      {longLine + "\nend", {longLine, "end"}},
      {longLine, {longLine}},
  };
  cTempDir dir;
  for (const auto& c : cases) {
    // Shortened so that a failing long case does not print 70000 characters.
    SCOPED_TRACE(c.content.substr(0, 20));
    test_support::WriteText(dir / "t.txt", c.content);
    EXPECT_EQ(ReadAllLines(dir / "t.txt"), c.lines);
  }
}

TEST(TextIOStream, OpenFailurePrintsTheMessageWithoutLineBreak) {
  cTempDir dir;
  cTextIOStream stream;
  testing::internal::CaptureStdout();
  const bool opened = stream.Open((dir / "missing.txt").c_str(), /*write=*/false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error during fopen_s: 1");
  EXPECT_FALSE(opened);
  EXPECT_FALSE(stream.IsOpen());
}

TEST(TextIOStream, ReadOnlyFileOpensForReading) {
  cTempDir dir;
  test_support::WriteText(dir / "settings.txt", "key=1\n");
  // With only read permission left, an ordinary user's open would fail if the stream also asked
  // for write access.
  ASSERT_EQ(chmod((dir / "settings.txt").c_str(), 0444), 0);
  EXPECT_EQ(ReadAllLines(dir / "settings.txt"), std::vector<std::string>{"key=1"});
}

TEST(TextIOStream, WriteTruncatesAndAppendsAtTheEnd) {
  cTempDir dir;
  // These 25 bytes are longer than the 12 written below, so without truncation a tail of the old
  // text would remain.
  test_support::WriteText(dir / "n.txt", "old content that must go\n");
  cTextIOStream stream;
  ASSERT_TRUE(stream.Open((dir / "n.txt").c_str(), /*write=*/true));
  ASSERT_TRUE(stream.WriteLine("first"));
  ASSERT_TRUE(stream.SeekToEnd());
  ASSERT_TRUE(stream.WriteLine(""));
  ASSERT_TRUE(stream.WriteLine("last"));
  // The file is read back while the stream is still open, so buffered lines must be pushed out
  // first.
  ASSERT_TRUE(stream.Flush());
  EXPECT_EQ(test_support::ReadText(dir / "n.txt"), "first\n\nlast\n");
}

TEST(IOStream, ShortReadFailsAfterTheBytesThatExist) {
  cTempDir dir;
  test_support::WriteText(dir / "c", std::string(200, 'z'));
  cIOStream stream;
  ASSERT_TRUE(stream.Open(cString((dir / "c").c_str()), /*create=*/false, /*buffered=*/true));
  // From 140 only 60 of the 200 bytes remain. The read of 100 fails, yet those 60 are delivered
  // and buffer[60] keeps its zero.
  ASSERT_TRUE(stream.Seek(140, /*fromStart=*/true));
  std::vector<char> buffer(100, '\0');
  EXPECT_FALSE(stream.Read(buffer.data(), 100));
  EXPECT_EQ(std::string(buffer.data(), 60), std::string(60, 'z'));
  EXPECT_EQ(buffer[60], '\0');
  EXPECT_EQ(stream.GetByteCount(), 0u) << "a failed read moves nothing";

  EXPECT_FALSE(stream.ReadAt(140, buffer.data(), 100));
  // Bytes 100 to 199 end exactly at the end of the file, so this succeeds. The empty read after it
  // succeeds too and adds nothing, which leaves the count at 100.
  EXPECT_TRUE(stream.ReadAt(100, buffer.data(), 100));
  EXPECT_TRUE(stream.Read(buffer.data(), 0));
  EXPECT_EQ(stream.GetByteCount(), 100u);
}

TEST(IOStream, SeekAndTransfersAtTheCurrentPosition) {
  cTempDir dir;
  cIOStream stream;
  ASSERT_TRUE(stream.Open(cString((dir / "c").c_str()), /*create=*/true, /*buffered=*/true));
  ASSERT_TRUE(stream.Write("0123456789", 10));
  ASSERT_TRUE(stream.Seek(2, /*fromStart=*/true));
  // Relative to the current position: 2 + 3 = 5, the offset of the digit '5'. The write before had
  // left the position at 10.
  ASSERT_TRUE(stream.Seek(3, /*fromStart=*/false));
  char c = 0;
  ASSERT_TRUE(stream.Read(&c, 1));
  EXPECT_EQ(c, '5');
  EXPECT_EQ(stream.GetSize(), 10);
}

TEST(IOStream, CreateKeepsAnExistingFileAndUsesMode0600) {
  cTempDir dir;
  const cString path((dir / "chunk").c_str());
  test_support::WriteText(path.Str(), "existing bytes");
  ASSERT_EQ(chmod(path.Text(), 0644), 0);
  cIOStream stream;
  ASSERT_TRUE(stream.Open(path, /*create=*/true, /*buffered=*/true));
  // Creating must not truncate: "existing bytes" is still 14 bytes long. Once closed, the stream
  // reports -1 instead of a size.
  EXPECT_EQ(stream.GetSize(), 14);
  stream.Close();
  EXPECT_EQ(stream.GetSize(), -1);

  const cString fresh((dir / "fresh").c_str());
  ASSERT_TRUE(stream.Open(fresh, /*create=*/true, /*buffered=*/true));
  struct stat status {};
  ASSERT_EQ(stat(fresh.Text(), &status), 0);
  // The file is for its owner alone; the mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(IOStream, OpenWithoutCreateNeedsTheFile) {
  cTempDir dir;
  cIOStream stream;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(stream.Open(cString((dir / "none").c_str()), /*create=*/false, true));
  // Unlike the text stream, this one fails without printing, which leaves the report to the
  // caller.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(stream.IsOpen());
}

TEST(IOStream, ReadOnlyStreamRefusesWrites) {
  cTempDir dir;
  const cString path((dir / "c").c_str());
  test_support::WriteText(path.Str(), "abcd");
  cIOStream stream;
  ASSERT_TRUE(stream.Open(path, /*create=*/false, /*buffered=*/true, /*readOnly=*/true));
  char bytes[4] = {};
  EXPECT_TRUE(stream.ReadAt(0, bytes, 4));
  EXPECT_FALSE(stream.WriteAt(0, "wxyz", 4));
  EXPECT_EQ(test_support::ReadText(path.Str()), "abcd");
}

TEST(IOStream, OffsetsBeyondFourGibibytes) {
  cTempDir dir;
  cIOStream stream;
  ASSERT_TRUE(stream.Open(cString((dir / "sparse").c_str()), /*create=*/true, true));
  // Cut to 32 bits, this offset would become 12. The test therefore also reads at 12, where the
  // gap left by the write must still give zeros.
  const std::uint64_t offset = (std::uint64_t{1} << 32) + 12;
  ASSERT_TRUE(stream.WriteAt(offset, "QEL!", 4));
  EXPECT_EQ(stream.GetSize(), static_cast<std::int64_t>(offset + 4));
  char back[4] = {};
  ASSERT_TRUE(stream.ReadAt(offset, back, 4));
  EXPECT_EQ(std::string(back, 4), "QEL!");
  ASSERT_TRUE(stream.ReadAt(12, back, 4));
  EXPECT_EQ(std::string(back, 4), std::string(4, '\0')) << "the low offset is untouched";
}

TEST(IOStream, RemoveDeletesTheFile) {
  cTempDir dir;
  const cString path((dir / "c").c_str());
  test_support::WriteText(path.Str(), "x");
  EXPECT_TRUE(cIOStream::Remove(path));
  EXPECT_FALSE(cIOStream::Remove(path));
}

}  // namespace
