// Lifecycle of a PM-tree: files, create, open with the cache shares, close, read-only, damage.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pmtree_test_util.h"

namespace {

using namespace pmtree_test;  // NOLINT
using test_support::ReadBytes;

// The tree is closed and reopened before anything is read, because the files count as complete
// only after a Close. Height 0 means that the root is itself a leaf, so block 0 is the whole tree.
TEST(PMTreeLifecycle, CreateGivesAnEmptyRootLeafInBlockZero) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  fixture.Reopen();
  const cPMTreeMetadata& metadata = fixture.Metadata();
  EXPECT_EQ(metadata.mHeight, 0u);
  EXPECT_EQ(metadata.mRootNodeId, 0u);
  EXPECT_EQ(metadata.BlockCount(), 1u);
  EXPECT_EQ(metadata.mObjectCount, 0u);
  const auto files = TreeFiles(fixture);
  EXPECT_EQ(files.at("hdr").size(), 76u);
  EXPECT_TRUE(files.at("piv").empty());
  // One block of 12 + 6 x 28 bytes: id 0, level 0, no entries, the rest zero.
  std::vector<std::uint8_t> block(180, 0);
  EXPECT_EQ(files.at("pm1"), block);
  const std::string navigation = test_support::ReadText(fixture.NavigationPath());
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The rest of the text names the temporary directory and differs from run to run.
  EXPECT_EQ(navigation.rfind("QEL multifile, navigation file v1.0", 0), 0u) << navigation;
  EXPECT_NE(navigation.find("tree.hdr"), std::string::npos);
  EXPECT_NE(navigation.find("tree.pm1"), std::string::npos);
}

// With two chunk files (three directories) the tree warns and keeps its nodes in chunk 1.
TEST(PMTreeLifecycle, MissingDataChunkWarnsAndStillWorks) {
  cTreeFixture fixture;
  // The setup is done by hand because CreateEmpty passes four directories and the full extension
  // list. OpenWritable and Fill later read mOptions for the cache budget, the bulk flag and the
  // thread count.
  fixture.mOptions = cBuildOptions();
  fixture.mMetadata = std::make_unique<cPMTreeMetadata>();
  ASSERT_TRUE(fixture.mMetadata->Init(2, 6, -1, cDescriptorMetadata{20, 3}, 0, 0, 1.0, nullptr));
  fixture.mMetadata->SetDistance(std::make_unique<cPointDistance>());
  fixture.mTree = std::make_unique<cPMTree>(fixture.mInnerCache.get(), fixture.mLeafCache.get());
  const std::string dirs = fixture.Directory().Path() + "," + fixture.Directory().Path() + "," +
                           fixture.Directory().Path();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(fixture.mTree->Create(cString("tree"), cString(dirs.c_str()),
                                    cString("navi, hdr, piv"), fixture.mMetadata.get()));
  // The capture has to end before Fill, whose cQuiet starts its own: googletest allows one stdout
  // capture at a time.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nWarning: no data chunk defined for created PM-tree 'tree'!\n");
  fixture.OpenWritable();
  const std::vector<cDescriptorObject> objects = MakeObjects(40);
  fixture.Fill(objects);
  fixture.Reopen();
  EXPECT_EQ(ReadBytes(fixture.Directory() / "tree.piv").size(),
            std::size_t{fixture.Metadata().BlockCount()} * fixture.Metadata().BlockSize());
  cResultList result;
  // The query is a stored object, so the nearest distance must be 0. Its id is not compared, since
  // MakeObjects can place several objects at the same point.
  fixture.Tree().kNNQuery(&objects[5], 1, &result);
  ASSERT_EQ(result.Count(), 1u);
  EXPECT_EQ(result[0].mDistance, 0.0);
}

// The expected slots follow from the number of whole blocks in the budget: an eighth, rounded
// down, for inner nodes and seven times that for leaves. 18000 / 180 = 100 blocks give 12 and 84;
// 1048576 / 4072 = 257 blocks give 32 and 224; 7 blocks give 0, and each cache is left with its
// single slot.
TEST(PMTreeLifecycle, CacheSharesFromTheBudget) {
  struct cCase {
    std::uint64_t mBudget;
    std::uint32_t mLeafCapacity;
    std::uint32_t mInner;
    std::uint32_t mLeaf;
    std::uint32_t mLeafWindow;
  };
  // Blocks of 180 bytes (leaves of 6), and of 4096 (type 0 would give 145: type 2 with 145).
  const cCase cases[] = {
      {100 * 180, 6, 12, 84, 19},
      {1 << 20, 145, 32, 224, 29},  // 4072-byte blocks: q = 257
      {7 * 180, 6, 1, 1, 16},       // below 8 blocks: no shares; the caches still take one slot
  };
  for (const cCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.mBudget));
    cBuildOptions options;
    options.mLeafCapacity = c.mLeafCapacity;
    options.mCacheBytes = c.mBudget;
    // Each case needs a new fixture, because the caches belong to it and keep the size that their
    // first tree gave them.
    cTreeFixture fixture;
    fixture.CreateEmpty(options);
    EXPECT_EQ(fixture.mInnerCache->SlotCount(), c.mInner);
    EXPECT_EQ(fixture.mLeafCache->SlotCount(), c.mLeaf);
    EXPECT_EQ(fixture.mLeafCache->Window(), c.mLeafWindow);
    // The tree works with any share.
    const std::vector<cDescriptorObject> objects = MakeObjects(60);
    fixture.Fill(objects);
    EXPECT_EQ(cTreeChecker(fixture.Tree(), 64.0).Check().mObjects.size(), 60u);
  }
}

// Opening an open tree closes it first: its dirty nodes and its metadata reach the files.
TEST(PMTreeLifecycle, OpeningAnOpenTreeWritesItFirst) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  const std::vector<cDescriptorObject> objects = MakeObjects(50);
  fixture.Fill(objects);
  const std::uint32_t height = fixture.Metadata().mHeight;
  ASSERT_GE(height, 2u);
  fixture.OpenWritable();  // no Close before
  // This metadata gets a distance but no Init, so the height and object count compared below can
  // only come from what Open read from the files.
  cPMTreeMetadata fresh;
  fresh.SetDistance(std::make_unique<cPointDistance>());
  // Declared after the fixture and the metadata, so it is destroyed before the caches it points
  // to.
  cPMTree other(fixture.mInnerCache.get(), fixture.mLeafCache.get());
  fixture.Tree().Close();
  ASSERT_TRUE(other.Open(cString(fixture.NavigationPath().c_str()), 1 << 20, &fresh, true, false));
  EXPECT_EQ(fresh.mHeight, height);
  EXPECT_EQ(fresh.mObjectCount, 50u);
  EXPECT_EQ(cTreeChecker(other, 64.0).Check().mObjects.size(), 50u);
  other.Close();
}

// A search-only tree needs no write permission and leaves every file as it was.
TEST(PMTreeLifecycle, ReadOnlyOpenWritesNothing) {
  cTreeFixture fixture;
  const std::vector<cDescriptorObject> objects = MakeObjects(80);
  fixture.Build(objects);
  fixture.Tree().Close();
  const auto before = TreeFiles(fixture);
  for (const char* extension : {"navi", "hdr", "piv", "pm1"}) {
    // Mode 0400 makes an open for writing fail. A process running as root ignores the mode, and
    // then the byte comparison at the end is what remains of the test.
    chmod((fixture.Directory() / (std::string("tree.") + extension)).c_str(), 0400);
  }
  ASSERT_TRUE(fixture.Tree().Open(cString(fixture.NavigationPath().c_str()), 1 << 20,
                                  &fixture.Metadata(), /*readOnly=*/true, /*preload=*/true));
  cResultList result;
  for (const cDescriptorObject& query : MakeQueries(objects)) {
    fixture.Tree().kNNQuery(&query, 3, &result);
    fixture.Tree().RangeQuery(&query, &result, 0.2);
  }
  // Closing comes before the comparison, so that anything written during Close would show up as
  // well.
  fixture.Tree().Close();
  EXPECT_EQ(TreeFiles(fixture), before);
}

TEST(PMTreeLifecycle, PrintOfARootLeaf) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  fixture.Fill({MakeObject(4, 1, 2), MakeObject(9, 3, 4)});
  testing::internal::CaptureStdout();
  fixture.Tree().Print();
  const std::string text = testing::internal::GetCapturedStdout();
  const std::string noParent = QEL::Format("%.2f", kNoParent);
  // Both entries of a root leaf have the distance kNoParent, so they tie in the index, and the
  // object inserted later (9) is expected first. Formatting the constant with the same pattern
  // keeps its value out of the test.
  EXPECT_EQ(text, "\n" + noParent + " Id:9\n" + noParent + " Id:4\nCount:2 (Capacity:6) \n");
}

TEST(PMTreeLifecycle, PrintOfAnInnerRoot) {
  cTreeFixture fixture;
  fixture.CreateEmpty();
  // Six objects are just enough for an inner root: a leaf of capacity 6 is not left full, so the
  // sixth insertion splits the root leaf and the height becomes 1.
  fixture.Fill(MakeObjects(6));
  ASSERT_EQ(fixture.Metadata().mHeight, 1u);
  testing::internal::CaptureStdout();
  fixture.Tree().Print();
  const std::string text = testing::internal::GetCapturedStdout();
  // The root's entries print their distance to parent as 0, their leaves indented once.
  EXPECT_EQ(text.rfind("\nId:", 0), 0u) << text;
  EXPECT_NE(text.find(", D2P:0.00, Rad:"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Count:"), std::string::npos) << text;
}

// The front-end mode's trees share the two caches (sized by the first): each tree answers from
// its own nodes while the other stays registered, also after the other was closed and reopened.
TEST(PMTreeLifecycle, TreesShareTheNodeCaches) {
  cBuildOptions options;
  // 32 blocks give 4 inner and 28 leaf slots. A leaf at rest holds at most 5 entries, so 150
  // objects need at least 30 leaves: not even one tree fits, and nodes have to be replaced during
  // the queries.
  options.mCacheBytes = 32 * 180;
  cTreeFixture first;
  const std::vector<cDescriptorObject> a = MakeObjects(150, 1);
  first.Build(a, options);
  // The second tree uses the first one's caches.
  test_support::cTempDir directory;
  cPMTreeMetadata metadata;
  ASSERT_TRUE(metadata.Init(2, 6, -1, cDescriptorMetadata{20, 3}, 0, 0, 1.0, nullptr));
  metadata.SetDistance(std::make_unique<cPointDistance>());
  cPMTree tree(first.mInnerCache.get(), first.mLeafCache.get());
  const std::string dirs = directory.Path() + "," + directory.Path() + "," + directory.Path() +
                           "," + directory.Path();
  ASSERT_TRUE(tree.Create(cString("other"), cString(dirs.c_str()), cString(cPMTree::kExtensions),
                          &metadata));
  const std::string path = directory / "other.navi";
  ASSERT_TRUE(tree.Open(cString(path.c_str()), 1 << 20, &metadata, false, false));
  // The second tree's own budget of 1 << 20 would have given 5825 / 8 = 728 shares, that is 5096
  // leaf slots.
  EXPECT_EQ(first.mLeafCache->SlotCount(), 28u) << "the first owner sized the caches";
  // The ids 0 to 149 and the low block numbers occur in both trees, but the seeds differ. A node
  // served from the wrong tree therefore shows up as wrong distances.
  const std::vector<cDescriptorObject> b = MakeObjects(150, 2);
  {
    cVectorSource source(b);
    cQuiet quiet;
    tree.InsertFromSource(&source, &first.Config(), 0, -1, 0);
  }
  const auto answers = [](cPMTree& t, const std::vector<cDescriptorObject>& objects) {
    for (const cDescriptorObject& query : MakeQueries(objects)) {
      cResultList result;
      t.RangeQuery(&query, &result, 0.2);
      EXPECT_EQ(Pairs(result), BruteForceRange(objects, query, 0.2, 64.0));
    }
  };
  answers(first.Tree(), a);
  answers(tree, b);
  // Closing the first tree must leave the other's cached nodes alone. That one is still open for
  // writing and has not been closed since its insertions.
  first.Reopen();
  answers(tree, b);
  tree.Close();
  ASSERT_TRUE(tree.Open(cString(path.c_str()), 1 << 20, &metadata, true, false));
  answers(first.Tree(), a);
  answers(tree, b);
  tree.Close();
}

// Googletest runs suites whose name ends in DeathTest before the others.
class PMTreeLifecycleDeathTest : public ::testing::Test {};

// A flipped byte in a node block (its level) is a damaged tree, never a wrong answer.
TEST_F(PMTreeLifecycleDeathTest, DamagedNodeBlockEndsTheQuery) {
  cTreeFixture fixture;
  const std::vector<cDescriptorObject> objects = MakeObjects(80);
  fixture.Build(objects);
  fixture.Tree().Close();
  const std::string path = fixture.Directory() / "tree.pm1";
  std::vector<std::uint8_t> bytes = ReadBytes(path);
  const std::uint32_t root = fixture.Metadata().mRootNodeId;
  // The level follows the 4-byte node id in the block header. 0x7F makes it 127, far above the
  // height that 80 objects can reach.
  bytes[std::size_t{root} * fixture.Metadata().BlockSize() + 4] = 0x7F;  // the root's level
  test_support::WriteText(path, std::string(bytes.begin(), bytes.end()));
  // Without preload the open itself succeeds, and the damage is met only when the query reads the
  // root.
  ASSERT_TRUE(fixture.Tree().Open(cString(fixture.NavigationPath().c_str()), 1 << 20,
                                  &fixture.Metadata(), true, false));
  // The query runs in a child process, which has to exit with code 1. EXPECT_EXIT matches the text
  // against stderr, hence the redirection of stdout inside the block.
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        cResultList result;
        fixture.Tree().kNNQuery(&objects[0], 1, &result);
      },
      ::testing::ExitedWithCode(1), "is damaged");
}

// Unlike a damaged node, a header that is too short makes Open return false, and the process goes
// on. The fixture's destructor still calls Close on this tree, so Close must also work after a
// failed open.
TEST(PMTreeLifecycle, DamagedMetadataFailsTheOpen) {
  cTreeFixture fixture;
  fixture.Build(MakeObjects(30));
  fixture.Tree().Close();
  const std::string path = fixture.Directory() / "tree.hdr";
  std::vector<std::uint8_t> bytes = ReadBytes(path);
  // An empty tree's header already takes 76 bytes, so 70 cut it off before its end.
  bytes.resize(70);
  test_support::WriteText(path, std::string(bytes.begin(), bytes.end()));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fixture.Tree().Open(cString(fixture.NavigationPath().c_str()), 1 << 20,
                                   &fixture.Metadata(), true, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nOpening index multifile '" + fixture.NavigationPath() + "' failed!\n");
}

}  // namespace
