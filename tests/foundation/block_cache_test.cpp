#include "foundation/block_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/runtime.h"
#include "support/temp_dir.h"

namespace {

using QEL::cByteArray;
using QEL::cLockableObject;
using QEL::cScopedLock;
using QEL::cString;
using QEL::Index::cBlockCache;
using QEL::Index::cCacheBlock;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cIndex;
using QEL::Index::cSimilarityIndexMetadata;
using test_support::cTempDir;

// A block of 32-bit values. On disk: int32 id, uint32 count, the values.
class cValueBlock : public cCacheBlock {
 public:
  void Clear() { mValues.clear(); }
  void Add(std::uint32_t value) {
    mValues.push_back(value);
    MarkDirty();
  }
  void Serialize(cByteArray& buffer) const {
    buffer.WriteInt32(mBlockId);
    buffer.WriteUInt32(static_cast<std::uint32_t>(mValues.size()));
    for (const std::uint32_t value : mValues) buffer.WriteUInt32(value);
  }
  [[nodiscard]] bool Deserialize(cByteArray& buffer) {
    std::int32_t id = 0;
    std::uint32_t count = 0;
    if (!buffer.ReadInt32(id) || !buffer.ReadUInt32(count) ||
        count > (Metadata()->BlockSize() - 8) / 4) {
      return false;
    }
    mValues.resize(count);
    for (std::uint32_t& value : mValues) {
      if (!buffer.ReadUInt32(value)) return false;
    }
    mBlockId = id;
    return true;
  }
  std::vector<std::uint32_t> mValues;
};

using cCache = cBlockCache<cValueBlock>;

constexpr std::uint32_t kBlockSize = 64;  // 14 values

class cTestMetadata : public cSimilarityIndexMetadata {
 public:
  cTestMetadata() {
    SetHeader("QEL v1.0 - test metadata");
    SetFirstDataChunk(1);
    EXPECT_TRUE(SetParameters(kBlockSize, cDescriptorMetadata{4, 0}));
  }
};

// An index of value blocks in a temporary directory, created and opened writable.
class cTestIndex : public cIndex {
 public:
  cTestIndex(const cTempDir& dir, const std::string& name)
      : cIndex(QEL::Index::CloneBlockHashPrototype()), mDataPath(dir / (name + ".data")) {
    const std::string dirs = dir.Path() + "," + dir.Path() + "," + dir.Path();
    EXPECT_TRUE(Create(cString(name.c_str()), cString(dirs.c_str()), cString("nav, meta, data"),
                       &mMetadata));
    EXPECT_TRUE(Open(cString((dir / (name + ".nav")).c_str()), &mMetadata, false));
  }
  cTestMetadata mMetadata;
  std::string mDataPath;
};

// The value blocks of a data chunk as the file holds them: id -> values.
std::map<std::int32_t, std::vector<std::uint32_t>> BlocksOnDisk(const std::string& path) {
  const std::vector<std::uint8_t> bytes = test_support::ReadBytes(path);
  EXPECT_EQ(bytes.size() % kBlockSize, 0u);
  std::map<std::int32_t, std::vector<std::uint32_t>> blocks;
  cByteArray buffer;
  buffer.WriteBytes(bytes.data(), bytes.size());
  for (std::size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
    buffer.SetCursor(at);
    std::int32_t id = 0;
    std::uint32_t count = 0;
    EXPECT_TRUE(buffer.ReadInt32(id) && buffer.ReadUInt32(count));
    std::vector<std::uint32_t>& values = blocks[id];
    values.resize(count);
    for (std::uint32_t& value : values) EXPECT_TRUE(buffer.ReadUInt32(value));
    EXPECT_EQ(id, static_cast<std::int32_t>(at / kBlockSize)) << "block at its own offset";
  }
  return blocks;
}

// Slot positions of the cached blocks: (owner, id) -> slot.
std::map<std::pair<const cLockableObject*, std::int32_t>, std::size_t> Placement(
    const cCache& cache) {
  std::map<std::pair<const cLockableObject*, std::int32_t>, std::size_t> placement;
  const auto slots = cache.Slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].mBlockId == -1) continue;
    const bool fresh =
        placement.emplace(std::make_pair(slots[i].mOwner, slots[i].mBlockId), i).second;
    EXPECT_TRUE(fresh) << "block " << slots[i].mBlockId << " cached twice";
  }
  return placement;
}

// A new block holding the given values, released at once.
std::int32_t NewBlock(cCache& cache, const cIndex& owner, std::vector<std::uint32_t> values) {
  cScopedLock lock;
  cValueBlock* block = cache.GetBlock(lock, &owner, -1, /*shared=*/false);
  EXPECT_TRUE(block->mValues.empty());
  EXPECT_FALSE(block->IsDirty());
  for (const std::uint32_t value : values) block->Add(value);
  return block->BlockId();
}

std::vector<std::uint32_t> ValuesOf(cCache& cache, const cIndex& owner, std::int32_t id) {
  cScopedLock lock;
  cValueBlock* block = cache.GetBlock(lock, &owner, id, /*shared=*/true);
  EXPECT_EQ(block->BlockId(), id);
  return block->mValues;
}

TEST(BlockCache, WindowSizes) {
  const struct {
    std::uint32_t slots, window, probe;
  } cases[] = {
      {1, 16, 1},   {2, 16, 1},   {7, 16, 2},   {8, 16, 1},    {10, 16, 6},    {16, 16, 1},
      {17, 16, 16}, {32, 16, 16}, {64, 17, 17}, {224, 29, 29}, {1000, 47, 47}, {65536, 122, 122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots);
    EXPECT_EQ(cCache::WindowFor(c.slots), c.window);
    EXPECT_EQ(cCache::ProbeLengthFor(c.slots), c.probe);
  }
}

class BlockCacheTest : public testing::Test {
 protected:
  cTempDir mDir;
};

TEST_F(BlockCacheTest, NewBlocksTakeConsecutiveIdsAndTheirHomeWindow) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 1000, false, false));
  EXPECT_EQ(cache.SlotCount(), 1000u);
  EXPECT_EQ(cache.Window(), 47u);
  index.mMetadata.SetBlockCount(1234);
  EXPECT_EQ(NewBlock(cache, index, {1}), 1234);
  EXPECT_EQ(NewBlock(cache, index, {2}), 1235);
  index.mMetadata.SetBlockCount(2234);
  EXPECT_EQ(NewBlock(cache, index, {3}), 2234);
  EXPECT_EQ(index.mMetadata.BlockCount(), 2235u);
  const auto placement = Placement(cache);
  EXPECT_EQ(placement.at({&index, 1234}), 234u);
  EXPECT_EQ(placement.at({&index, 1235}), 235u);
  EXPECT_EQ(placement.at({&index, 2234}), 236u) << "first empty slot of the window";
}

TEST_F(BlockCacheTest, MissingBlockTakesTheLastEmptySlotOfItsWindow) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 32, false, false));
  NewBlock(cache, index, {7, 8});
  cache.Flush(/*empty=*/true);
  EXPECT_TRUE(Placement(cache).empty());
  const std::uint64_t misses = cache.Misses();
  EXPECT_EQ(ValuesOf(cache, index, 0), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(cache.Misses(), misses + 1);
  EXPECT_EQ(Placement(cache).at({&index, 0}), 15u);
  ValuesOf(cache, index, 0);
  EXPECT_EQ(cache.Misses(), misses + 1) << "a hit";
}

TEST_F(BlockCacheTest, LeastRecentlyUsedVictimWithinTheWindow) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 10, false, false));  // probe window of 6 slots
  for (std::uint32_t i = 0; i < 10; ++i) NewBlock(cache, index, {i});
  // Blocks 0..9 sit in slots 0..9, stamped 0..9. Touch 0 and 2: slot 1 is now the oldest of
  // the window 0..5.
  ValuesOf(cache, index, 0);
  ValuesOf(cache, index, 2);
  EXPECT_EQ(NewBlock(cache, index, {10}), 10);
  auto placement = Placement(cache);
  EXPECT_EQ(placement.at({&index, 10}), 1u);
  EXPECT_EQ(placement.count({&index, 1}), 0u);
  // Block 1 was dirty: it went to its own place on disk before the slot was reused.
  EXPECT_EQ(BlocksOnDisk(index.mDataPath).at(1), std::vector<std::uint32_t>{1});
  // Block 1 comes back from disk into the oldest slot of window 1..6: slot 3.
  EXPECT_EQ(ValuesOf(cache, index, 1), std::vector<std::uint32_t>{1});
  placement = Placement(cache);
  EXPECT_EQ(placement.at({&index, 1}), 3u);
  EXPECT_EQ(placement.size(), 10u);
}

TEST_F(BlockCacheTest, SingleSlotCacheReplacesItsBlock) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 0, false, false));
  EXPECT_EQ(cache.SlotCount(), 1u);
  NewBlock(cache, index, {1});
  NewBlock(cache, index, {2});
  EXPECT_EQ(ValuesOf(cache, index, 0), std::vector<std::uint32_t>{1});
  EXPECT_EQ(ValuesOf(cache, index, 1), std::vector<std::uint32_t>{2});
  EXPECT_EQ(cache.Slots().size(), 1u);
}

// A budget of 2^32 - 1 slots made every slot (and its block) at registration: tens of GB for
// an index of a few blocks.
TEST_F(BlockCacheTest, SlotsAreMadeForTheBlocksThatComeNotForTheBudget) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 0xFFFFFFFFu, false, false));
  EXPECT_EQ(cache.SlotCount(), 0xFFFFFFFFu);
  EXPECT_EQ(cache.MadeSlotCount(), 0u);
  for (std::uint32_t i = 0; i < 3; ++i) NewBlock(cache, index, {i});
  EXPECT_EQ(cache.MadeSlotCount(), 3u);
  // Read back from disk, each block takes the last place of its window: still one slot each.
  cache.Flush(/*empty=*/true);
  for (std::int32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(ValuesOf(cache, index, id), std::vector<std::uint32_t>{static_cast<std::uint32_t>(id)});
  }
  EXPECT_EQ(cache.MadeSlotCount(), 3u);
  EXPECT_EQ(Placement(cache).size(), 3u);
  EXPECT_LE(cache.Slots().size(), 3u + cache.ProbeLength());

  // With every slot of its window held, a block goes to the first place without a slot beyond
  // the window, making none of the places in between.
  cTestIndex other(mDir, "b");
  cCache small(QEL::DefaultAllocator());
  ASSERT_TRUE(small.Register(other, 1000, false, false));  // window of 47
  std::vector<cScopedLock> held(47);
  for (cScopedLock& lock : held) small.GetBlock(lock, &other, -1, /*shared=*/false);
  other.mMetadata.SetBlockCount(1000);  // the next block's home is slot 0
  EXPECT_EQ(NewBlock(small, other, {9}), 1000);
  EXPECT_EQ(Placement(small).at({&other, 1000}), 47u);
  EXPECT_EQ(small.MadeSlotCount(), 48u);
  for (cScopedLock& lock : held) lock.release();
  EXPECT_EQ(ValuesOf(small, other, 1000), std::vector<std::uint32_t>{9});
}

TEST_F(BlockCacheTest, BlocksOnDiskAreExactlyOneBlockWithAZeroTail) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 4, false, false));
  NewBlock(cache, index, std::vector<std::uint32_t>(14, 0xAAAAAAAAu));  // a full block
  NewBlock(cache, index, {0x01020304});
  cache.Flush(/*empty=*/false);
  const std::vector<std::uint8_t> bytes = test_support::ReadBytes(index.mDataPath);
  ASSERT_EQ(bytes.size(), 2 * kBlockSize);
  std::vector<std::uint8_t> second = {1, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1};
  second.resize(kBlockSize, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + kBlockSize, bytes.end()), second);
  for (const auto& slot : cache.Slots()) EXPECT_FALSE(slot.mDirty);
  EXPECT_EQ(Placement(cache).size(), 2u) << "a flush without empty keeps the blocks";
}

TEST_F(BlockCacheTest, DirtyVictimGoesToItsOwnOwnersFile) {
  cTestIndex a(mDir, "a");
  cTestIndex b(mDir, "b");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(a, 8, false, false));  // direct-mapped
  ASSERT_TRUE(cache.Register(b, 1, false, false));
  EXPECT_EQ(cache.SlotCount(), 8u) << "the first owner sizes the cache";
  NewBlock(cache, a, {11});
  NewBlock(cache, b, {22});  // same home slot: evicts a's block 0
  EXPECT_EQ(BlocksOnDisk(a.mDataPath).at(0), std::vector<std::uint32_t>{11});
  EXPECT_TRUE(test_support::ReadBytes(b.mDataPath).empty());
  EXPECT_EQ(ValuesOf(cache, a, 0), std::vector<std::uint32_t>{11});
  EXPECT_EQ(BlocksOnDisk(b.mDataPath).at(0), std::vector<std::uint32_t>{22});
}

TEST_F(BlockCacheTest, UnregisterWritesAndForgetsTheLeavingOwnersBlocks) {
  cTestIndex a(mDir, "a");
  cTestIndex b(mDir, "b");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(a, 32, false, false));
  ASSERT_TRUE(cache.Register(b, 32, false, false));
  NewBlock(cache, a, {1});
  NewBlock(cache, a, {2});
  cache.Flush(/*empty=*/false);  // a's block 0 and 1 are now clean and cached
  {
    cScopedLock lock;
    cache.GetBlock(lock, &a, 1, /*shared=*/false)->Add(3);
  }
  NewBlock(cache, b, {9});
  cache.Unregister(&a);
  for (const auto& [key, slot] : Placement(cache)) {
    EXPECT_NE(key.first, &a) << "block " << key.second << " of the leaving owner stays cached";
  }
  const auto onDisk = BlocksOnDisk(a.mDataPath);
  EXPECT_EQ(onDisk.at(1), (std::vector<std::uint32_t>{2, 3}));
  // Registering again reads the blocks from disk.
  ASSERT_TRUE(cache.Register(a, 32, false, false));
  const std::uint64_t misses = cache.Misses();
  EXPECT_EQ(ValuesOf(cache, a, 1), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(cache.Misses(), misses + 1);
  EXPECT_EQ(ValuesOf(cache, b, 0), std::vector<std::uint32_t>{9});
  // The last owner leaving frees the slots; the next first owner sizes them anew.
  cache.Unregister(&a);
  cache.Unregister(&b);
  EXPECT_EQ(cache.SlotCount(), 0u);
  ASSERT_TRUE(cache.Register(b, 5, false, false));
  EXPECT_EQ(cache.SlotCount(), 5u);
  EXPECT_EQ(ValuesOf(cache, b, 0), std::vector<std::uint32_t>{9});
}

TEST_F(BlockCacheTest, PreloadFillsTheHomeSlots) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  {
    cCache builder(QEL::DefaultAllocator());
    ASSERT_TRUE(builder.Register(index, 4, false, false));
    for (std::uint32_t i = 0; i < 30; ++i) NewBlock(builder, index, {i});
  }
  ASSERT_TRUE(cache.Register(index, 100, false, /*preload=*/true));
  EXPECT_EQ(cache.Clock(), 30u);
  const auto placement = Placement(cache);
  ASSERT_EQ(placement.size(), 30u);
  for (std::int32_t i = 0; i < 30; ++i) EXPECT_EQ(placement.at({&index, i}), std::size_t(i));
  for (const auto& slot : cache.Slots()) EXPECT_FALSE(slot.mDirty);
  // Registering again changes nothing and does not preload.
  ASSERT_TRUE(cache.Register(index, 7, false, /*preload=*/true));
  EXPECT_EQ(cache.Clock(), 30u);
  EXPECT_EQ(cache.SlotCount(), 100u);
  EXPECT_EQ(ValuesOf(cache, index, 29), std::vector<std::uint32_t>{29});
  EXPECT_EQ(cache.Misses(), 0u);
}

TEST_F(BlockCacheTest, PreloadSharesTheSlotsBetweenOwners) {
  cTestIndex a(mDir, "a");
  cTestIndex b(mDir, "b");
  cCache cache(QEL::DefaultAllocator());
  {
    cCache builder(QEL::DefaultAllocator());
    ASSERT_TRUE(builder.Register(a, 4, false, false));
    ASSERT_TRUE(builder.Register(b, 4, false, false));
    for (std::uint32_t i = 0; i < 20; ++i) NewBlock(builder, a, {i});
    for (std::uint32_t i = 0; i < 3; ++i) NewBlock(builder, b, {100 + i});
  }
  ASSERT_TRUE(cache.Register(a, 32, false, false));
  ASSERT_TRUE(cache.Register(b, 32, false, false));
  cache.Preload();
  const auto placement = Placement(cache);
  EXPECT_EQ(placement.size(), 16u + 3u);  // a: its share of 16, b: its 3 blocks
  for (std::int32_t i = 0; i < 16; ++i)
    EXPECT_EQ(ValuesOf(cache, a, i), std::vector<std::uint32_t>{std::uint32_t(i)});
  for (std::int32_t i = 0; i < 3; ++i)
    EXPECT_EQ(ValuesOf(cache, b, i), std::vector<std::uint32_t>{100u + i});
  EXPECT_EQ(cache.Misses(), 0u) << "every preloaded block is found in its window";
}

TEST_F(BlockCacheTest, HeldBlocksNeverBlockAMiss) {
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 8, false, false));  // direct-mapped
  for (std::uint32_t i = 0; i < 9; ++i) NewBlock(cache, index, {i});
  cache.Flush(/*empty=*/true);
  {
    // Holding block 0 (home slot 0), ask for block 8 (home slot 0 too): it goes elsewhere.
    cScopedLock first;
    cScopedLock second;
    cValueBlock* zero = cache.GetBlock(first, &index, 0, /*shared=*/true);
    cValueBlock* eight = cache.GetBlock(second, &index, 8, /*shared=*/false);
    EXPECT_EQ(zero->mValues, std::vector<std::uint32_t>{0});
    EXPECT_EQ(eight->mValues, std::vector<std::uint32_t>{8});
    eight->Add(80);
  }
  Placement(cache);
  const std::uint64_t misses = cache.Misses();
  EXPECT_EQ(ValuesOf(cache, index, 8), (std::vector<std::uint32_t>{8, 80}));
  EXPECT_EQ(cache.Misses(), misses) << "found outside its window, not loaded twice";

  // A single-slot cache whose block is held grows a slot instead of waiting for itself.
  cTestIndex other(mDir, "b");
  cCache tiny(QEL::DefaultAllocator());
  ASSERT_TRUE(tiny.Register(other, 1, false, false));
  NewBlock(tiny, other, {5});
  cScopedLock held;
  tiny.GetBlock(held, &other, 0, /*shared=*/false);
  EXPECT_EQ(NewBlock(tiny, other, {6}), 1);
  EXPECT_EQ(tiny.Slots().size(), 2u);
  held.release();
  EXPECT_EQ(ValuesOf(tiny, other, 1), std::vector<std::uint32_t>{6});
  Placement(tiny);
}

TEST_F(BlockCacheTest, ABlockOutsideItsWindowIsForgottenWhenItsSlotIsRefilled) {
  // Regression: blocks outside their probe windows were found by a scan of every slot; now a
  // map names them, and a slot that takes another block must leave it, or a lookup of the old
  // block would be handed the new one.
  cTestIndex index(mDir, "a");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 8, false, false));  // direct-mapped
  for (std::uint32_t i = 0; i < 16; ++i) NewBlock(cache, index, {i});
  cache.Flush(/*empty=*/true);
  std::size_t outside = 0;
  {
    // With block 0 held, block 8 (home slot 0 too) goes to another slot.
    cScopedLock held;
    cache.GetBlock(held, &index, 0, /*shared=*/true);
    EXPECT_EQ(ValuesOf(cache, index, 8), std::vector<std::uint32_t>{8});
    outside = Placement(cache).at({&index, 8});
    ASSERT_NE(outside, 0u);
  }
  // The block whose home that slot is takes it back; block 8 is then read again, home.
  const auto owner = static_cast<std::uint32_t>(outside);
  EXPECT_EQ(ValuesOf(cache, index, static_cast<std::int32_t>(owner)),
            std::vector<std::uint32_t>{owner});
  const std::uint64_t misses = cache.Misses();
  EXPECT_EQ(ValuesOf(cache, index, 8), std::vector<std::uint32_t>{8});
  EXPECT_EQ(cache.Misses(), misses + 1);
  EXPECT_EQ(Placement(cache).at({&index, 8}), 0u);
  EXPECT_EQ(ValuesOf(cache, index, static_cast<std::int32_t>(owner)),
            std::vector<std::uint32_t>{owner});
}

// Failures end the process with one line; the library prints to standard output.
class BlockCacheFailure : public BlockCacheTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mCache.Register(mIndex, 1, false, false));
    NewBlock(mCache, mIndex, {1});
    NewBlock(mCache, mIndex, {2});
    mCache.Flush(/*empty=*/true);
  }
  void Patch(std::size_t at, std::uint32_t value) {
    std::vector<std::uint8_t> bytes = test_support::ReadBytes(mIndex.mDataPath);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    test_support::WriteText(mIndex.mDataPath, std::string(bytes.begin(), bytes.end()));
  }
  cTestIndex mIndex{mDir, "a"};
  cCache mCache{QEL::DefaultAllocator()};  // after the index it caches: destroyed first
};

TEST_F(BlockCacheFailure, BlockIdOutsideTheIndex) {
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        ValuesOf(mCache, mIndex, 2);
      },
      testing::ExitedWithCode(1), "Block 2 of index multifile '.*a\\.nav' does not exist");
}

TEST_F(BlockCacheFailure, EntryCountAboveTheCapacity) {
  Patch(kBlockSize + 4, 15);
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        ValuesOf(mCache, mIndex, 1);
      },
      testing::ExitedWithCode(1), "Block 1 of index multifile '.*a\\.nav' is damaged!");
}

TEST_F(BlockCacheFailure, BlockStoredUnderAnotherId) {
  Patch(0, 1);
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        ValuesOf(mCache, mIndex, 0);
      },
      testing::ExitedWithCode(1), "Block 0 of index multifile '.*a\\.nav' is damaged!");
}

// With the checksums of its build, a block that differs anywhere (here in its unused tail, which
// reads well) is damaged, whether the cache loads it or preloads it.
TEST_F(BlockCacheFailure, BlockUnlikeItsChecksum) {
  auto sums = std::make_shared<QEL::Index::cBlockChecksums>();
  ASSERT_TRUE(QEL::Index::cBlockChecksums::Compute(mIndex.Multifile(), mIndex.BlockHash(), 2,
                                                   kBlockSize, *sums));
  mCache.Unregister(&mIndex);
  mIndex.SetBlockChecksums(sums);
  ASSERT_TRUE(mCache.Register(mIndex, 1, /*readOnly=*/true, /*preload=*/false));
  EXPECT_EQ(ValuesOf(mCache, mIndex, 1), std::vector<std::uint32_t>{2});
  Patch(kBlockSize - 4, 7);
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        ValuesOf(mCache, mIndex, 0);
      },
      testing::ExitedWithCode(1), "^Block 0 of index multifile '.*a\\.nav' is damaged!\n$");
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        mCache.Unregister(&mIndex);
        (void)mCache.Register(mIndex, 4, /*readOnly=*/true, /*preload=*/true);
      },
      testing::ExitedWithCode(1), "^Block 0 of index multifile '.*a\\.nav' is damaged!\n$");
}

TEST_F(BlockCacheFailure, TruncatedChunk) {
  ASSERT_EQ(truncate(mIndex.mDataPath.c_str(), kBlockSize + 10), 0);
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        ValuesOf(mCache, mIndex, 1);
      },
      testing::ExitedWithCode(1), "Reading block 1 of index multifile '.*a\\.nav' failed!");
}

// A fatal error inside a parallel query loop used to crash the process (exit code 139) while
// the other workers ran on through the static destructors.
TEST_F(BlockCacheFailure, FailureInAWorkerThreadEndsTheProcessCleanly) {
  ASSERT_EQ(truncate(mIndex.mDataPath.c_str(), kBlockSize + 10), 0);
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        const std::thread::id main = std::this_thread::get_id();
        tbb::parallel_for(0, 64, [&](int) {
          if (std::this_thread::get_id() != main) {
            ValuesOf(mCache, mIndex, 1);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        ValuesOf(mCache, mIndex, 1);
      },
      testing::ExitedWithCode(1), "Reading block 1 of index multifile '.*a\\.nav' failed!");
}

TEST_F(BlockCacheFailure, FailedWriteBack) {
  EXPECT_EXIT(
      {
        test_support::StdoutToStderr();
        test_support::LimitFileSize(2 * kBlockSize);
        NewBlock(mCache, mIndex, {3});
        NewBlock(mCache, mIndex, {4});  // evicts block 2, which cannot be written
      },
      testing::ExitedWithCode(1), "Writing block 2 of index multifile '.*a\\.nav' failed!");
}

}  // namespace

namespace {

// Readers take blocks shared or exclusively, some holding one block while they ask for a second
// (as the PM-tree's range queries do); one writer bumps per-block counters; a monitor checks that
// no block is ever cached twice. Every write must reach the disk, and no reader may ever see a
// counter go back (a lost or stale block).
class BlockCacheConcurrency : public testing::TestWithParam<std::uint32_t> {};

TEST_P(BlockCacheConcurrency, SharedAndExclusiveAccessKeepsEveryWrite) {
  constexpr std::int32_t kBlocks = 300;
  constexpr int kReaders = 8;
  constexpr int kReaderOps = 5000;
  constexpr int kWriterOps = 10000;
  const std::uint32_t slots = GetParam();
  {
    cTempDir dir;
    cTestIndex index(dir, "s");
    cCache cache(QEL::DefaultAllocator());
    ASSERT_TRUE(cache.Register(index, slots, false, false));
    for (std::int32_t i = 0; i < kBlocks; ++i) NewBlock(cache, index, {0});
    cache.Flush(/*empty=*/true);

    std::vector<std::uint32_t> written(kBlocks, 0);
    std::atomic<bool> bad{false};
    std::atomic<int> working{kReaders + 1};
    const auto check = [&](const cValueBlock* block, std::int32_t id, std::uint32_t& seen) {
      if (block->BlockId() != id || block->mValues.size() != 1 || block->mValues[0] < seen) {
        bad = true;
        return;
      }
      seen = block->mValues[0];
    };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      std::mt19937 random(12345);
      for (int op = 0; op < kWriterOps; ++op) {
        const auto id = static_cast<std::int32_t>(random() % kBlocks);
        cScopedLock lock;
        cValueBlock* block = cache.GetBlock(lock, &index, id, /*shared=*/false);
        if (block->BlockId() != id) bad = true;
        ++block->mValues[0];
        block->MarkDirty();
        ++written[id];
      }
      --working;
    });
    for (int t = 0; t < kReaders; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        std::vector<std::uint32_t> seen(kBlocks, 0);
        for (int op = 0; op < kReaderOps; ++op) {
          const auto id = static_cast<std::int32_t>(random() % kBlocks);
          const bool shared = op % 3 != 0;
          cScopedLock lock;
          check(cache.GetBlock(lock, &index, id, shared), id, seen[id]);
          if (shared && op % 4 == 1) {
            const auto other = static_cast<std::int32_t>(random() % kBlocks);
            if (other != id) {
              cScopedLock second;
              check(cache.GetBlock(second, &index, other, /*shared=*/true), other, seen[other]);
            }
          }
        }
        --working;
      });
    }
    threads.emplace_back([&] {
      while (working > 0) {
        std::set<std::int32_t> cached;
        for (const auto& slot : cache.Slots()) {
          if (slot.mBlockId != -1 && !cached.insert(slot.mBlockId).second) bad = true;
        }
        std::this_thread::yield();
      }
    });
    for (std::thread& thread : threads) thread.join();

    EXPECT_FALSE(bad);
    Placement(cache);
    cache.Unregister(&index);
    const auto onDisk = BlocksOnDisk(index.mDataPath);
    ASSERT_EQ(onDisk.size(), std::size_t(kBlocks));
    for (std::int32_t id = 0; id < kBlocks; ++id) {
      ASSERT_EQ(onDisk.at(id).size(), 1u);
      EXPECT_EQ(onDisk.at(id)[0], written[id]) << "block " << id;
    }
  }
}

// Direct-mapped (8), a window shorter than w (10), and windows of 16 and 17 slots.
INSTANTIATE_TEST_SUITE_P(Slots, BlockCacheConcurrency, testing::Values(8u, 10u, 17u, 64u));

// A reader waiting for a block used to queue behind a writer waiting for the same block; when
// the block's holder was itself waiting for that reader (nested shared holds, as the PM-tree's
// range queries take them), all three waited for ever (the shared-and-exclusive test above hung
// now and then). A waiting writer must leave readers through.
TEST(BlockCacheWaitConcurrency, ReaderIsNotQueuedBehindAWaitingWriter) {
  cTempDir dir;
  cTestIndex index(dir, "w");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 17, false, false));
  NewBlock(cache, index, {1});
  cScopedLock held;
  cache.GetBlock(held, &index, 0, /*shared=*/true);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    cScopedLock lock;
    cache.GetBlock(lock, &index, 0, /*shared=*/false)->Add(2);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer is waiting
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(ValuesOf(cache, index, 0), std::vector<std::uint32_t>{1}) << "read before the write";
    read = true;
  });
  for (int i = 0; i < 500 && !read; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(read) << "the reader waited behind the writer, which waits for this holder";
  EXPECT_FALSE(written);
  held.release();
  reader.join();
  writer.join();
  EXPECT_EQ(ValuesOf(cache, index, 0), (std::vector<std::uint32_t>{1, 2}));
}

TEST(BlockCacheNewIdsConcurrency, ParallelNewBlocksGetDistinctConsecutiveIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  cTempDir dir;
  cTestIndex index(dir, "n");
  cCache cache(QEL::DefaultAllocator());
  ASSERT_TRUE(cache.Register(index, 17, false, false));
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(NewBlock(cache, index, {static_cast<std::uint32_t>(t)}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(index.mMetadata.BlockCount(), std::uint32_t(kThreads * kPerThread));
  cache.Unregister(&index);
  const auto onDisk = BlocksOnDisk(index.mDataPath);
  std::set<std::int32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::int32_t id : ids[t]) {
      EXPECT_TRUE(all.insert(id).second);
      EXPECT_EQ(onDisk.at(id), std::vector<std::uint32_t>{std::uint32_t(t)});
    }
  }
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kPerThread - 1);
}

}  // namespace
