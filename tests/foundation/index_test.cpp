/*
 * Covers the life of an index on disk. Create writes a navigation file that lists the chunk paths,
 * and chunk 0, which holds the metadata record, but leaves the index closed; Open reads both back
 * through the navigation path, and Close saves the metadata if the index was opened writable. The
 * index works on the caller's metadata object, so changes made between Open and Close reach the
 * file. Failures of Create and Open are reported on stdout, and the tests compare that text
 * exactly. The last test covers how the query overloads forward.
 */
#include "foundation/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using QEL::cByteArray;
using QEL::cString;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;
using QEL::Index::cIndex;
using QEL::Index::cResultList;
using QEL::Index::cSimilarityIndex;
using QEL::Index::cSimilarityIndexMetadata;
using test_support::cTempDir;

const std::string kNavigationHeader = "QEL multifile, navigation file v1.0";

// Metadata of a flat index kind: the common record and a header of its own.
class cTestMetadata : public cSimilarityIndexMetadata {
 public:
  // The header is set up front because Open checks the one in the file against the one already in
  // this object.
  explicit cTestMetadata(const char* header = "QEL v1.0 - SeqIndex metadata") {
    SetHeader(header);
    SetFirstDataChunk(1);
    EXPECT_TRUE(SetParameters(4096, cDescriptorMetadata{20, 3}));
  }
  std::vector<std::uint8_t> Record() const {
    cByteArray buffer;
    Serialize(buffer);
    return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
  }
};

class cTestIndex : public cIndex {
 public:
  cTestIndex() : cIndex(QEL::Index::CloneBlockHashPrototype()) {}
};

std::string Output(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

TEST(Index, CreateNamesTheFilesFromDirectoriesAndExtensions) {
  cTempDir dir;
  for (const char* sub : {"p", "q", "r"}) {
    ASSERT_EQ(mkdir((dir / sub).c_str(), 0700), 0);
  }
  const std::string d = dir.Path();
  // The first directory and first extension name the navigation file, and the following pairs name
  // chunks 0, 1 and so on. Spaces around items are dropped. The number of directories decides the
  // number of files: with two directories the extensions c and d go unused, and with four
  // directories and two extensions the last extension t is repeated.
  const struct {
    std::string directories, extensions, navigation;
    std::vector<std::string> chunks;
  } cases[] = {
      {d + "," + d + "," + d,
       "mPT, mPTmeta, mPT1",
       d + "/idx.mPT",
       {d + "/idx.mPTmeta", d + "/idx.mPT1"}},
      {d + "/p, " + d + "/q, " + d + "/r", "x", d + "/p/idx.x", {d + "/q/idx.x", d + "/r/idx.x"}},
      {d + ", " + d + ",  " + d + "  ," + d,
       " navi , hdr, piv, pm1",
       d + "/idx.navi",
       {d + "/idx.hdr", d + "/idx.piv", d + "/idx.pm1"}},
      {d + "," + d, "a, b, c, d", d + "/idx.a", {d + "/idx.b"}},
      {d + "," + d + "," + d + "," + d,
       "s, t",
       d + "/idx.s",
       {d + "/idx.t", d + "/idx.t", d + "/idx.t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directories + " | " + c.extensions);
    cTestMetadata metadata;
    cTestIndex index;
    ASSERT_TRUE(index.Create(cString("idx"), cString(c.directories.c_str()),
                             cString(c.extensions.c_str()), &metadata));
    EXPECT_EQ(index.Name().Str(), c.navigation);
    EXPECT_FALSE(index.IsOpened());
    std::string expected = kNavigationHeader + "\n\n";
    for (const std::string& chunk : c.chunks) expected += chunk + "\n";
    EXPECT_EQ(test_support::ReadText(c.navigation), expected);
    EXPECT_EQ(test_support::ReadBytes(c.chunks[0]), metadata.Record());
  }
}

TEST(Index, CreationFailureOutput) {
  cTempDir dir;
  const std::string d = dir.Path();
  // The first directory goes to the navigation file, so a single one leaves no place for chunk 0.
  // A blank entry in front fails with the same text as an empty directory list.
  const struct {
    const char* what;
    std::string name, directories;
    std::string output;
  } cases[] = {
      {"missing directory", "idx", d + "/none," + d,
       "Error during fopen_s: 1\nCreation of index multifile 'idx' failed!\n"},
      {"no chunk 0 for the metadata", "idx", d, "\nCreation of index multifile 'idx' failed!\n"},
      {"comma in the name", "a,b", d + "," + d,
       "\nIndex name 'a,b' cannot hold ',' or a line break.\n"
       "Creation of index multifile 'a,b' failed!\n"},
      {"empty directory", "idx", " ," + d, "\nCreation of index multifile 'idx' failed!\n"},
      {"no directory", "idx", "", "\nCreation of index multifile 'idx' failed!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cTestMetadata metadata;
    cTestIndex index;
    bool created = true;
    EXPECT_EQ(Output([&] {
                created = index.Create(cString(c.name.c_str()), cString(c.directories.c_str()),
                                       cString("n, m"), &metadata);
              }),
              c.output);
    EXPECT_FALSE(created);
  }
}

// Gives each test a freshly created index with a navigation file, chunk 0 for metadata and chunk 1
// for data, all in one temporary directory. Members are destroyed in reverse order, so mIndex goes
// first, while the metadata and the directory still exist.
class IndexLifecycle : public testing::Test {
 protected:
  void SetUp() override {
    mDirectories = mDir.Path() + "," + mDir.Path() + "," + mDir.Path();
    ASSERT_TRUE(mIndex.Create(cString("idx"), cString(mDirectories.c_str()),
                              cString("mseq, mseqmeta, mseqch1"), &mMetadata));
  }
  std::string Navigation() const { return mDir / "idx.mseq"; }
  std::string Chunk0() const { return mDir / "idx.mseqmeta"; }

  cTempDir mDir;
  std::string mDirectories;
  cTestMetadata mMetadata;
  cTestIndex mIndex;
};

TEST_F(IndexLifecycle, CloseAfterCreateWritesNothing) {
  const std::vector<std::uint8_t> created = test_support::ReadBytes(Chunk0());
  // Create left the index unopened, so the 99 must not reach the file.
  mMetadata.SetBlockCount(99);
  mIndex.Close();
  EXPECT_EQ(test_support::ReadBytes(Chunk0()), created);
}

TEST_F(IndexLifecycle, WritableCloseSavesTheMetadata) {
  mIndex.Close();
  cTestMetadata opened;
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &opened, /*readOnly=*/false));
  EXPECT_TRUE(mIndex.IsOpened());
  EXPECT_EQ(opened.BlockSize(), 4096u);
  // Set after Open, so the value reaches the file only if Close serializes the caller's object
  // rather than a copy taken earlier.
  opened.SetBlockCount(7);
  mIndex.Close();
  EXPECT_FALSE(mIndex.IsOpened());
  EXPECT_EQ(test_support::ReadBytes(Chunk0()), opened.Record());

  cTestMetadata again;
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &again, /*readOnly=*/true));
  EXPECT_EQ(again.BlockCount(), 7u);
}

TEST_F(IndexLifecycle, ReadOnlyCloseLeavesChunk0ByteIdentical) {
  mIndex.Close();
  const std::vector<std::uint8_t> before = test_support::ReadBytes(Chunk0());
  for (const char* file : {"idx.mseq", "idx.mseqmeta", "idx.mseqch1"}) {
    // With mode 0400 a read-only Open must get by without asking for write access.
    ASSERT_EQ(chmod((mDir / file).c_str(), 0400), 0);
  }
  cTestMetadata opened;
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &opened, /*readOnly=*/true));
  opened.SetBlockCount(12);
  opened.List() = {1, 2, 3};
  mIndex.Close();
  EXPECT_EQ(test_support::ReadBytes(Chunk0()), before);
}

TEST_F(IndexLifecycle, LongerOldRecordIsReadAndItsTailKept) {
  // An older, longer record: a list of four values.
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &mMetadata, /*readOnly=*/false));
  // Four values take 16 bytes, so the record grows from 49 to 65.
  mMetadata.List() = {1, 2, 3, 4};
  mIndex.Close();
  const std::vector<std::uint8_t> longer = test_support::ReadBytes(Chunk0());
  ASSERT_EQ(longer.size(), 49u + 16);

  cTestMetadata opened;
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &opened, /*readOnly=*/false));
  EXPECT_EQ(opened.List().size(), 4u);
  // The new record is 49 bytes again. It replaces bytes 0 to 48, and bytes 49 to 64 still hold the
  // old ones.
  opened.List().clear();
  mIndex.Close();
  const std::vector<std::uint8_t> after = test_support::ReadBytes(Chunk0());
  ASSERT_EQ(after.size(), longer.size()) << "chunk 0 is never truncated";
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 49), opened.Record());
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 49, after.end()),
            std::vector<std::uint8_t>(longer.begin() + 49, longer.end()));
}

TEST_F(IndexLifecycle, OpenSetsTheBlockHashAndReopensCleanly) {
  mIndex.Close();
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &mMetadata, /*readOnly=*/false));
  // This Open comes without a Close before it and is given the index's own name, so the path has
  // to survive whatever the index resets on reopening.
  ASSERT_TRUE(mIndex.Open(mIndex.Name(), &mMetadata, /*readOnly=*/false));
  std::uint32_t chunk = 0;
  std::uint64_t offset = 0;
  mIndex.BlockHash().GetLocation(3, chunk, offset);
  EXPECT_EQ(chunk, 1u);
  // Chunk 0 is for metadata and the first data chunk is 1; blocks lie there back to back from
  // offset 0, so block 3 starts at 12288.
  EXPECT_EQ(offset, 3u * 4096);
}

TEST_F(IndexLifecycle, OpenFailureOutput) {
  mIndex.Close();
  const std::vector<std::uint8_t> record = test_support::ReadBytes(Chunk0());
  const std::string message = "\nOpening index multifile '" + Navigation() + "' failed!\n";
  const auto truncate = [&](std::size_t n) {
    std::string bytes(record.begin(), record.begin() + n);
    test_support::WriteText(Chunk0(), bytes);
  };
  const auto writeNavigation = [&](const std::string& text) {
    test_support::WriteText(Navigation(), text);
  };
  const std::string chunks = Chunk0() + "\n" + (mDir / "idx.mseqch1") + "\n";
  // The damage is done to intact files, header is the one the reader expects, and an empty output
  // marks the row where Open must succeed.
  const struct {
    const char* what;
    std::function<void()> damage;
    const char* header;
    std::string output;
  } cases[] = {
      {"intact", [] {}, "QEL v1.0 - SeqIndex metadata", ""},
      {"another index kind", [] {}, "QEL v1.0 - PivotTable metadata", message},
      {"truncated chunk 0", [&] { truncate(record.size() - 1); }, "QEL v1.0 - SeqIndex metadata",
       message},
      {"empty chunk 0", [&] { truncate(0); }, "QEL v1.0 - SeqIndex metadata", message},
      {"wrong navigation header", [&] { writeNavigation("QEL multifile\n\n" + chunks); },
       "QEL v1.0 - SeqIndex metadata", message},
      {"no chunks", [&] { writeNavigation(kNavigationHeader + "\n\n"); },
       "QEL v1.0 - SeqIndex metadata", message},
      {"missing navigation file", [&] { std::remove(Navigation().c_str()); },
       "QEL v1.0 - SeqIndex metadata", "Error during fopen_s: 1" + message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are restored first, because the damage done by the previous row would otherwise
    // carry over.
    writeNavigation(kNavigationHeader + "\n\n" + chunks);
    test_support::WriteText(Chunk0(), std::string(record.begin(), record.end()));
    c.damage();
    cTestMetadata opened(c.header);
    cTestIndex index;
    bool ok = false;
    EXPECT_EQ(
        Output([&] { ok = index.Open(cString(Navigation().c_str()), &opened, /*readOnly=*/true); }),
        c.output);
    EXPECT_EQ(ok, c.output.empty());
    EXPECT_EQ(index.IsOpened(), ok);
  }
}

TEST_F(IndexLifecycle, BlocksWithoutDataChunkFailTheOpen) {
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &mMetadata, false));
  // Saved by the Close below: the record now claims one block, while the navigation file written
  // next lists chunk 0 alone, leaving no chunk to hold it.
  mMetadata.SetBlockCount(1);
  mIndex.Close();
  test_support::WriteText(Navigation(), kNavigationHeader + "\n\n" + Chunk0() + "\n");
  cTestMetadata opened;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(mIndex.Open(cString(Navigation().c_str()), &opened, /*readOnly=*/true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nOpening index multifile '" + Navigation() + "' failed!\n");
}

TEST_F(IndexLifecycle, MetadataThatCannotBeSavedEndsTheProcess) {
  mIndex.Close();
  ASSERT_TRUE(mIndex.Open(cString(Navigation().c_str()), &mMetadata, /*readOnly=*/false));
  mMetadata.List().assign(1000, 7);  // a record of 4049 bytes
  // The statement runs in a child process, so neither the file size limit nor the exit touches
  // this one. The death test matches stderr, which is why stdout is redirected there.
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        test_support::LimitFileSize(1000);
        mIndex.Close();
      },
      testing::ExitedWithCode(1), "Writing the metadata of index multifile '.*idx\\.mseq' failed!");
}

// The query forms without a flag pass a flag that is true.
class cFlagIndex : public cSimilarityIndex {
 public:
  cFlagIndex() : cSimilarityIndex(QEL::Index::CloneBlockHashPrototype()) {}
  using cSimilarityIndex::kNNQuery;
  using cSimilarityIndex::RangeQuery;
  // Returns the radius when the flag it is handed is true and 0 otherwise, so the result shows
  // which flag arrived. The flag must not be null.
  std::uint32_t RangeQuery(const cDescriptorObject*, cResultList*, const bool* flag,
                           double radius) override {
    return *flag ? static_cast<std::uint32_t>(radius) : 0;
  }
  std::uint32_t kNNQuery(const cDescriptorObject*, std::uint32_t k, cResultList*,
                         const bool* flag) override {
    return *flag ? k : 0;
  }
};

TEST(SimilarityIndex, QueriesWithoutFlagPassTrue) {
  cFlagIndex index;
  // The calls go through the base class, whose overloads without a flag forward to the virtual
  // ones overridden above. If they passed a false flag, both results would be 0.
  cSimilarityIndex& base = index;
  cDescriptorObject query;
  cResultList result;
  EXPECT_EQ(base.RangeQuery(&query, &result, 5.0), 5u);
  EXPECT_EQ(base.kNNQuery(&query, 3, &result), 3u);
}

}  // namespace
