// Block cache lookups: hits under the shared lock from several threads, and misses that read
// a block from the file and (half of the time) write a dirty victim back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/block_cache.h"
#include "foundation/runtime.h"

namespace {

using QEL::cByteArray;
using QEL::cScopedLock;
using QEL::cString;
using QEL::Index::cBlockCache;
using QEL::Index::cCacheBlock;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cIndex;
using QEL::Index::cSimilarityIndexMetadata;

constexpr std::uint32_t kBlockSize = 8192;
constexpr std::uint32_t kEntrySize = 20;  // a peptide entry
constexpr std::int32_t kBlocks = 512;

// A block of fixed-size entries, like the sequential file's.
class cBenchBlock : public cCacheBlock {
 public:
  void Clear() { mBytes.clear(); }
  void Serialize(cByteArray& buffer) const {
    buffer.WriteInt32(mBlockId);
    buffer.WriteUInt32(static_cast<std::uint32_t>(mBytes.size() / kEntrySize));
    buffer.WriteBytes(mBytes.data(), mBytes.size());
  }
  [[nodiscard]] bool Deserialize(cByteArray& buffer) {
    std::uint32_t count = 0;
    if (!buffer.ReadInt32(mBlockId) || !buffer.ReadUInt32(count) ||
        count > (kBlockSize - 8) / kEntrySize) {
      return false;
    }
    mBytes.resize(std::size_t{count} * kEntrySize);
    return buffer.ReadBytes(mBytes.data(), mBytes.size());
  }
  std::vector<std::uint8_t> mBytes;
};

class cBenchIndex : public cIndex {
 public:
  explicit cBenchIndex(const std::string& dir) : cIndex(QEL::Index::CloneBlockHashPrototype()) {
    mMetadata.SetHeader("QEL v1.0 - bench metadata");
    mMetadata.SetFirstDataChunk(1);
    if (!mMetadata.SetParameters(kBlockSize, cDescriptorMetadata{kEntrySize, 3}) ||
        !Create(cString("bench"), cString((dir + "," + dir + "," + dir).c_str()),
                cString("nav, meta, data"), &mMetadata) ||
        !Open(cString((dir + "/bench.nav").c_str()), &mMetadata, false)) {
      std::abort();
    }
  }
  cSimilarityIndexMetadata mMetadata;
};

// One index of kBlocks full blocks on disk, and a cache of the given size over it.
struct cSetup {
  explicit cSetup(std::uint32_t slots) {
    char pattern[] = "/tmp/kestrum-bench-XXXXXX";
    mDir = mkdtemp(pattern);
    mIndex = std::make_unique<cBenchIndex>(mDir);
    mCache = std::make_unique<cBlockCache<cBenchBlock>>(QEL::DefaultAllocator());
    mCache->Register(*mIndex, slots, false, false);
    for (std::int32_t i = 0; i < kBlocks; ++i) {
      cScopedLock lock;
      cBenchBlock* block = mCache->GetBlock(lock, mIndex.get(), -1, false);
      block->mBytes.assign((kBlockSize - 8) / kEntrySize * kEntrySize, 7);
      block->MarkDirty();
    }
    mCache->Flush(false);
  }
  ~cSetup() {
    mCache.reset();
    mIndex.reset();
    std::filesystem::remove_all(mDir);
  }
  std::string mDir;
  std::unique_ptr<cBenchIndex> mIndex;
  std::unique_ptr<cBlockCache<cBenchBlock>> mCache;
};

std::unique_ptr<cSetup> gSetup;

void Lookups(benchmark::State& state, std::uint32_t slots, bool dirty) {
  if (state.thread_index() == 0) {
    gSetup = std::make_unique<cSetup>(slots);
  }
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) {
    const auto id = static_cast<std::int32_t>(random() % kBlocks);
    cScopedLock lock;
    cBenchBlock* block = gSetup->mCache->GetBlock(lock, gSetup->mIndex.get(), id, !dirty);
    benchmark::DoNotOptimize(block->mBytes.data());
    if (dirty && (id & 1) == 0) {
      block->MarkDirty();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["misses"] = static_cast<double>(gSetup->mCache->Misses());
    gSetup.reset();
  }
}

// Every block cached: shared hits only.
void BM_SharedHits(benchmark::State& state) { Lookups(state, 1024, false); }
// A cache of an eighth of the blocks: most lookups read a block, half of the victims are dirty.
void BM_ExclusiveMisses(benchmark::State& state) { Lookups(state, 64, true); }

BENCHMARK(BM_SharedHits)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ExclusiveMisses)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
