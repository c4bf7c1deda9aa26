/*
 * Exercises cMultifile, which spreads its data over chunk files listed in a navigation file, and
 * the hash that turns a block id into a chunk and a byte offset. Create or Open sets up the chunk
 * list, after which ReadAt and WriteAt address a chunk by its index in that list. The multifile
 * tests use real files in a temporary folder of their own. The hash tests touch no file and
 * compare computed locations with worked values.
 */
#include "foundation/multifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using QEL::cByteArray;
using QEL::cMultifile;
using QEL::cString;
using QEL::Index::cBlockMultifileHash;
using QEL::Index::cDefaultBlockMultifileHash;
using test_support::cTempDir;

// Open compares the first line exactly: one trailing blank or a carriage return after this text
// makes it fail.
const std::string kHeader = "QEL multifile, navigation file v1.0";

cByteArray Bytes(const std::string& text) {
  cByteArray buffer;
  buffer.WriteBytes(text.data(), text.size());
  return buffer;
}

// Takes the length from Size(), so the comparison needs no terminator and does not stop at a NUL
// byte.
std::string Text(const cByteArray& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

TEST(Multifile, CreateWritesTheNavigationFileAndChunks) {
  cTempDir dir;
  const std::string meta = dir / "a.meta";
  const std::string data = dir / "a.1";
  cMultifile multifile;
  // Commas separate the chunk paths, and blanks around a path are dropped: neither the three
  // before the second path nor the one after it reach the navigation file.
  ASSERT_TRUE(multifile.Create(cString((dir / "a.nav").c_str()),
                               cString((meta + ",   " + data + " ").c_str())));
  EXPECT_EQ(multifile.GetChunkCount(), 2u);
  EXPECT_EQ(test_support::ReadText(dir / "a.nav"), kHeader + "\n\n" + meta + "\n" + data + "\n");
  for (const std::string& chunk : {meta, data}) {
    struct stat status {};
    ASSERT_EQ(stat(chunk.c_str(), &status), 0) << chunk;
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 0);
  }
}

TEST(Multifile, TransfersAtOffsets) {
  cTempDir dir;
  cMultifile multifile;
  ASSERT_TRUE(
      multifile.Create(cString((dir / "n").c_str()), cString((dir / "c0, " + dir / "c1").c_str())));
  const cByteArray payload = Bytes("0123456789");
  ASSERT_TRUE(multifile.WriteAt(1, 5, payload));  // n = -1: the whole buffer
  ASSERT_TRUE(multifile.WriteAt(0, 0, payload, 4));
  // Ten bytes written from offset 5 end at 15, so the size includes the gap in front. Chunk 0 got
  // only the first 4 bytes, and an index outside the list gives -1.
  EXPECT_EQ(multifile.GetChunkSize(1), 15);
  EXPECT_EQ(multifile.GetChunkSize(0), 4);
  EXPECT_EQ(multifile.GetChunkSize(2), -1);

  cByteArray buffer;
  // The payload starts at offset 5, so offset 7 is its third digit. The cursor must be back at 0
  // for the caller to parse the block from its start.
  ASSERT_TRUE(multifile.ReadAt(1, 7, buffer, 3));
  EXPECT_EQ(Text(buffer), "234");
  EXPECT_EQ(buffer.Cursor(), 0u);

  // A short read hands back nothing that could be mistaken for the block.
  EXPECT_FALSE(multifile.ReadAt(1, 10, buffer, 8));
  // Chunk 1 ends at 15, so only 5 of the 8 bytes exist. The "234" of the previous read must be
  // gone as well.
  EXPECT_EQ(buffer.Size(), 0u);
  // Chunks outside the list fail cleanly.
  EXPECT_FALSE(multifile.ReadAt(2, 0, buffer, 1));
  EXPECT_FALSE(multifile.WriteAt(2, 0, payload));
}

TEST(Multifile, OpenReadsTheNavigationFile) {
  cTempDir dir;
  test_support::WriteText(dir / "c0", "meta");
  test_support::WriteText(dir / "c1", "data");
  const std::string c0 = dir / "c0";
  const std::string c1 = dir / "c1";
  const struct {
    const char* what;
    std::string navigation;
    bool opens;
    std::uint32_t chunks;
  } cases[] = {
      {"plain", kHeader + "\n\n" + c0 + "\n" + c1 + "\n", true, 2},
      {"blank lines and padded paths", kHeader + "\n\n  \n\t" + c0 + "  \n\n" + c1, true, 2},
      {"header only", kHeader + "\n", true, 0},
      {"trailing blank on the header", kHeader + " \n\n" + c0 + "\n", false, 0},
      {"carriage return on the header", kHeader + "\r\n\n" + c0 + "\n", false, 0},
      {"other header", "QEL multifile, navigation file v2.0\n\n" + c0 + "\n", false, 0},
      {"empty file", "", false, 0},
      {"missing chunk", kHeader + "\n\n" + c0 + "\n" + (dir / "none") + "\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::WriteText(dir / "nav", c.navigation);
    cMultifile multifile;
    EXPECT_EQ(multifile.Open(cString((dir / "nav").c_str())), c.opens);
    // A failed Open must leave no partial list: in the "missing chunk" case c0 exists, yet the
    // count is 0. A bare header is valid and gives an empty list.
    EXPECT_EQ(multifile.GetChunkCount(), c.chunks);
  }
}

TEST(Multifile, ReadOnlyOpenReadsReadOnlyFilesAndRefusesWrites) {
  cTempDir dir;
  test_support::WriteText(dir / "c0", "meta");
  test_support::WriteText(dir / "nav", kHeader + "\n\n" + (dir / "c0") + "\n");
  // With mode 0400 an ordinary user cannot open the file for writing, so a read-only Open must ask
  // for read access alone. Root bypasses these bits, which leaves only the refused write below as
  // a check.
  ASSERT_EQ(chmod((dir / "c0").c_str(), 0400), 0);
  ASSERT_EQ(chmod((dir / "nav").c_str(), 0400), 0);
  cMultifile multifile;
  ASSERT_TRUE(multifile.Open(cString((dir / "nav").c_str()), /*readOnly=*/true));
  cByteArray buffer;
  ASSERT_TRUE(multifile.ReadAt(0, 0, buffer, 4));
  EXPECT_EQ(Text(buffer), "meta");
  EXPECT_FALSE(multifile.WriteAt(0, 0, Bytes("XXXX")));
  EXPECT_EQ(test_support::ReadText(dir / "c0"), "meta");
}

TEST(Multifile, RecreatingKeepsOldBytesBeyondWhatIsRewritten) {
  cTempDir dir;
  test_support::WriteText(dir / "c0", "old record, longer");
  cMultifile multifile;
  // Create keeps the content of a chunk that already exists: the 3 bytes written next replace
  // "old" and the rest stays, so the file size does not tell how much data is current.
  ASSERT_TRUE(multifile.Create(cString((dir / "nav").c_str()), cString((dir / "c0").c_str())));
  ASSERT_TRUE(multifile.WriteAt(0, 0, Bytes("new")));
  multifile.Close();
  EXPECT_EQ(test_support::ReadText(dir / "c0"), "new record, longer");
}

TEST(Multifile, AddChunkRefusesPathsTheNavigationFileCannotHold) {
  cTempDir dir;
  cMultifile multifile;
  ASSERT_TRUE(multifile.CreateWithoutChunks(cString((dir / "nav").c_str())));
  // A comma splits the list given to Create, a newline ends a navigation line, an outer blank is
  // trimmed on reading and an empty line is skipped. Such a path would come back changed or not at
  // all.
  for (const std::string& bad : {dir / "a,b", dir / "a\nb", dir / "a ", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(multifile.AddChunk(cString(bad.c_str())));
  }
  ASSERT_TRUE(multifile.AddChunk(cString((dir / "ok").c_str())));
  // The refused paths leave no trace, neither in the count nor as lines in the navigation file.
  EXPECT_EQ(multifile.GetChunkCount(), 1u);
  EXPECT_EQ(test_support::ReadText(dir / "nav"), kHeader + "\n\n" + (dir / "ok") + "\n");
}

TEST(Multifile, RemoveDeletesTheChunksAndTheNavigationFile) {
  cTempDir dir;
  const cString navigation((dir / "nav").c_str());
  {
    cMultifile multifile;
    ASSERT_TRUE(multifile.Create(navigation, cString((dir / "c0, " + dir / "c1").c_str())));
  }
  // Remove gets only the navigation path, so it has to learn the chunk paths from that file before
  // deleting it. The second call below fails because the file is gone.
  EXPECT_TRUE(cMultifile::Remove(navigation));
  for (const char* name : {"nav", "c0", "c1"}) {
    struct stat status {};
    EXPECT_NE(stat((dir / name).c_str(), &status), 0) << name;
  }
  EXPECT_FALSE(cMultifile::Remove(navigation));
}

TEST(BlockMultifileHash, Addressing) {
  // Ids go round robin over the chunks first to last. With 1..3 and block size 100, id 5 has
  // remainder 2 and quotient 1, hence chunk 3 and offset 100. When first lies above last, the
  // expected result is chunk 1 with the offset id times block size.
  const struct {
    std::uint32_t first, last, blockSize, id, chunk;
    // The product needs 64 bits: 50000 * 100000 is 5000000000, which would wrap to 705032704 in 32
    // bits.
    std::uint64_t offset;
  } cases[] = {
      {1, 1, 100, 5, 1, 500},
      {2, 2, 100, 5, 2, 500},  // the PM-tree layout
      {1, 3, 100, 5, 3, 100},
      {1, 3, 100, 3, 1, 100},
      {1, 0, 100, 5, 1, 500},                   // no data chunk
      {2, 0, 100, 5, 1, 500},                   // first chunk past the list
      {1, 1, 100000, 50000, 1, 5000000000ull},  // above 4 GiB
      {1, 3, 4096, 4000000, 2, 1333333ull * 4096},
      {1, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0xFFFFFFFEull * 0xFFFFFFFFull + 0xFFFFFFFFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last << " id " << c.id);
    const cDefaultBlockMultifileHash hash(c.first, c.last, c.blockSize);
    std::unique_ptr<cBlockMultifileHash> clone = hash.Clone();
    // The original and its clone run the same checks through the base class, so a clone that lost
    // its layout would fail here.
    for (const cBlockMultifileHash* h : {static_cast<const cBlockMultifileHash*>(&hash),
                                         static_cast<const cBlockMultifileHash*>(clone.get())}) {
      std::uint32_t chunk = 0;
      std::uint64_t offset = 0;
      h->GetLocation(c.id, chunk, offset);
      EXPECT_EQ(chunk, c.chunk);
      EXPECT_EQ(offset, c.offset);
    }
  }
}

TEST(BlockMultifileHash, PrototypeIsEmptyAndClonesAreIndependent) {
  std::unique_ptr<cBlockMultifileHash> a = QEL::Index::CloneBlockHashPrototype();
  std::unique_ptr<cBlockMultifileHash> b = QEL::Index::CloneBlockHashPrototype();
  // Only a gets a layout. If the clones shared state, b would also place id 3 at 3 * 64 = 192.
  a->SetLayout(1, 1, 64);
  std::uint32_t chunk = 0;
  std::uint64_t offset = 0;
  a->GetLocation(3, chunk, offset);
  EXPECT_EQ(offset, 192u);
  // The variable offset still holds 192 from a, so the zero expected below also proves that b
  // writes its outputs.
  b->GetLocation(3, chunk, offset);
  EXPECT_EQ(chunk, 0u);
  EXPECT_EQ(offset, 0u) << "the prototype's block size is 0";
}

}  // namespace
