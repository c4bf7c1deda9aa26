#include "indexes/seq_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "distances/distance_cache.h"
#include "foundation/fatal.h"
#include "foundation/runtime.h"
#include "massspec/peptide.h"
#include "massspec/settings.h"

namespace QEL::Index::SeqIndex {
namespace {

constexpr std::uint32_t kPayloadSize = cSeqIndexMetadata::kEntrySize - 4;

std::uint64_t ReadUInt64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

std::int32_t ReadInt32(const std::uint8_t* bytes) {
  const std::uint32_t value =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return static_cast<std::int32_t>(value);
}

using FlatIndex::PrintText;

// The precursor window of a query, with the tolerance read from LP when the query starts.
cPrecursorWindow WindowOf(const cDescriptorObject& query) {
  // The spectrum payload ends with its precursor [M+H]+; anything shorter has none, and a NaN
  // mass lets no peptide through.
  float queryMass = std::numeric_limits<float>::quiet_NaN();
  if (query.Size() >= 4) {
    cByteArray bytes;
    bytes.WriteBytes(query.Data() + query.Size() - 4, 4);
    bytes.ResetCursor();
    const bool read = bytes.ReadFloat(queryMass);
    assert(read);
    (void)read;
  }
  assert(LP != nullptr);
  return cPrecursorWindow(queryMass, LP->precursorMassTolerance.value,
                          LP->precursorUnits.value == 0);
}

// The candidate handed to the distance: one object whose 16-byte buffer is reused for every
// entry of a scan.
class cCandidate {
 public:
  cCandidate() { mObject.Resize(kPayloadSize); }
  const cDescriptorObject& Load(const cSeqIndexBlock& block, std::uint32_t i) {
    mObject.SetId(block.EntryId(i));
    std::copy_n(block.EntryPayload(i), kPayloadSize, mObject.Data());
    return mObject;
  }

 private:
  cDescriptorObject mObject;
};

void FillItem(cResultItem& item, const cSeqIndexBlock& block, std::uint32_t i, double distance) {
  item.mObjectId = block.EntryId(i);
  item.mDistance = distance;
  item.mObject.assign(block.EntryPayload(i), block.EntryPayload(i) + kPayloadSize);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cPrecursorWindow

cPrecursorWindow::cPrecursorWindow(float queryMass, float tolerance, bool ppm)
    : mQueryMass(queryMass), mTolerance(tolerance), mPpm(ppm) {
  // A band [low, high] a little wider than the exact rule can ever accept: its double
  // difference is within a relative 2^-52 of the true one, and the ppm tolerance in float
  // within about 2^-21 of t x 1e-6 x the larger mass; the margins are far above both, and
  // above the rounding of the centred test.
  const double q = queryMass;
  const double infinity = std::numeric_limits<double>::infinity();
  double low = -infinity;
  double high = infinity;
  if (q > 0.0) {  // the bounds assume positive masses; a NaN fails the exact rule anyway
    if (ppm) {
      const double r = static_cast<double>(tolerance) * 1e-6 * (1.0 + 2e-5);
      low = q * (1.0 - r);
      high = r < 1.0 ? q / (1.0 - r) : infinity;
    } else {
      low = q - static_cast<double>(tolerance) * (1.0 + 1e-12);
      high = q + static_cast<double>(tolerance) * (1.0 + 1e-12);
    }
  }
  mCenter = queryMass;
  mHalfWidth = std::numeric_limits<float>::infinity();
  if (std::isfinite(low) && std::isfinite(high) && high - low < 1e30) {
    // In float: a rounded mass is within 2^-24 of the mass, the centre within 2^-24 of its
    // double, and the float difference within 2^-24 of the true one; 1e-6 of the masses
    // covers all three.
    const double center = 0.5 * (low + high);
    const double half = std::max(0.0, 0.5 * (high - low));
    mCenter = static_cast<float>(center);
    mHalfWidth =
        static_cast<float>((half + 1e-6 * (std::fabs(center) + half) + 1e-6) * (1.0 + 1e-6));
  }
}

// ---------------------------------------------------------------------------------------------
// cSeqIndexMetadata

cSeqIndexMetadata::cSeqIndexMetadata() {
  SetHeader(kHeader);
  SetFirstDataChunk(1);
}

void cSeqIndexMetadata::Serialize(cByteArray& buffer) const {
  cSimilarityIndexMetadata::Serialize(buffer);
  buffer.WriteInt32(mCurrentInsertBlock);
}

bool cSeqIndexMetadata::Deserialize(cByteArray& buffer) {
  std::int32_t current = 0;
  if (!cSimilarityIndexMetadata::Deserialize(buffer) || !buffer.ReadInt32(current) ||
      ObjectPersistentSize() != kEntrySize) {
    return false;
  }
  // Only the last block can take insertions.
  const std::uint32_t blocks = BlockCount();
  if (current != -1 && (blocks == 0 || current != static_cast<std::int64_t>(blocks) - 1)) {
    return false;
  }
  mCurrentInsertBlock = current;
  return true;
}

std::uint32_t cSeqIndexMetadata::GetPersistentSize() const {
  return cSimilarityIndexMetadata::GetPersistentSize() + 4;
}

bool cSeqIndexMetadata::SetParameters(std::uint32_t blockSize, cDescriptorMetadata descriptor) {
  if (descriptor.mObjectPersistentSize != kEntrySize ||
      !cSimilarityIndexMetadata::SetParameters(blockSize, descriptor)) {
    return false;
  }
  mCurrentInsertBlock = -1;
  return true;
}

std::uint32_t cSeqIndexMetadata::GetBlockCapacity() const {
  return (BlockSize() - kBlockHeaderSize) / ObjectPersistentSize();
}

// ---------------------------------------------------------------------------------------------
// cSeqIndexBlock

const cSeqIndexMetadata& cSeqIndexBlock::SeqMetadata() const {
  assert(mMetadata != nullptr);
  return static_cast<const cSeqIndexMetadata&>(*mMetadata);
}

void cSeqIndexBlock::Clear() {
  mIds.clear();
  mPayloads.clear();
  mMasses.clear();
  mRoughMasses.clear();
  mForeignRanges = false;
}

void cSeqIndexBlock::Reserve(std::uint32_t capacity) {
  mIds.reserve(capacity);
  mPayloads.reserve(static_cast<std::size_t>(capacity) * kPayloadSize);
  mMasses.reserve(capacity);
  mRoughMasses.reserve(capacity);
}

void cSeqIndexBlock::Append(std::int32_t id, const std::uint8_t* payload) {
  const cSeqIndexMetadata& metadata = SeqMetadata();
  const std::uint64_t begin = ReadUInt64(payload);
  const std::uint64_t end = ReadUInt64(payload + 8);
  double mass = std::numeric_limits<double>::quiet_NaN();
  if (metadata.HoldsRange(begin, end)) {
    mass = PeptideMass(metadata.Residues(), begin, end);
  } else {
    mForeignRanges = true;
  }
  mIds.push_back(id);
  mPayloads.insert(mPayloads.end(), payload, payload + kPayloadSize);
  mMasses.push_back(mass);
  mRoughMasses.push_back(static_cast<float>(mass));
}

void cSeqIndexBlock::AddEntry(const cDescriptorObject& object) {
  assert(object.Size() == kPayloadSize);
  Append(object.Id(), object.Data());
  MarkDirty();
}

void cSeqIndexBlock::Serialize(cByteArray& buffer) const {
  buffer.WriteInt32(mBlockId);
  buffer.WriteUInt32(Count());
  for (std::uint32_t i = 0; i < Count(); ++i) {
    buffer.WriteInt32(mIds[i]);
    buffer.WriteBytes(EntryPayload(i), kPayloadSize);
  }
}

bool cSeqIndexBlock::Deserialize(cByteArray& buffer) {
  const std::uint32_t capacity = SeqMetadata().GetBlockCapacity();
  std::int32_t id = 0;
  std::uint32_t count = 0;
  if (!buffer.ReadInt32(id) || !buffer.ReadUInt32(count) || count > capacity ||
      buffer.Remaining() < static_cast<std::size_t>(count) * cSeqIndexMetadata::kEntrySize) {
    return false;
  }
  Clear();
  Reserve(capacity);
  mBlockId = id;
  const std::uint8_t* entry = buffer.Data() + buffer.Cursor();
  for (std::uint32_t i = 0; i < count; ++i, entry += cSeqIndexMetadata::kEntrySize) {
    Append(ReadInt32(entry), entry + 4);
  }
  return buffer.Skip(static_cast<std::size_t>(count) * cSeqIndexMetadata::kEntrySize);
}

// ---------------------------------------------------------------------------------------------
// cSeqIndex: storage

cSeqIndex::cSeqIndex(iAllocator* allocator)
    : cSimilarityIndex(CloneBlockHashPrototype()),
      mCache(allocator != nullptr ? allocator : DefaultAllocator()) {
  mTempStream.open("temp-seq.txt", std::ios::out | std::ios::trunc);
  mTempStream << "QueryID, ObjectID,threshold, distEA" << std::endl;
}

cSeqIndex::~cSeqIndex() {
  cScopedLock lock(Mutex(), /*write=*/true);
  if (mCacheRegistered) {
    mCache.Unregister(this);
    mCacheRegistered = false;
  }
}

bool cSeqIndex::Create(const cString& name, const cString& directoryList,
                       const cString& extensionList, cIndexMetadata* metadata) {
  if (!cSimilarityIndex::Create(name, directoryList, extensionList, metadata)) {
    return false;
  }
  if (Multifile().GetChunkCount() < 2) {
    PrintText(Format("\nWarning: no data chunk defined for created SeqFile '%s'!\n", name.Text()));
  }
  return true;
}

bool cSeqIndex::Open(const cString& navigationPath, std::uint64_t cacheBytes,
                     cIndexMetadata* metadata, bool readOnly, bool preload) {
  assert(dynamic_cast<cSeqIndexMetadata*>(metadata) != nullptr);
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseFile();
  if (!OpenFile(navigationPath, metadata, readOnly)) {
    return false;
  }
  // A slot's own bookkeeping counts against the budget too: tiny blocks get at most one slot
  // per kMinSlotBytes, not tens of millions of slots for a modest cache.
  const std::uint64_t slots = std::max<std::uint64_t>(
      1, cacheBytes / std::max<std::uint32_t>(kMinSlotBytes, metadata->BlockSize()));
  mCacheRegistered =
      mCache.Register(*this, static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, UINT32_MAX)),
                      readOnly, preload);
  if (!VerifyBlocks()) {
    CloseFile();
    return false;
  }
  return true;
}

bool cSeqIndex::VerifyBlocks() {
  const cSeqIndexMetadata& metadata = *SeqMetadata();
  const std::uint32_t blocks = metadata.BlockCount();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  const bool lastIsOpen = metadata.CurrentInsertBlock() != -1;
  std::uint64_t entries = 0;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock* block =
        mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    const std::uint32_t count = block->Count();
    const bool open = lastIsOpen && b + 1 == blocks;
    if (open ? (count == 0 || count >= capacity) : count != capacity) {
      PrintText(Format("Index '%s' is damaged: block %u holds %u of %u entries.\n", Name().Text(),
                       b, count, capacity));
      return false;
    }
    if (block->HoldsForeignRange()) {
      PrintText(
          Format("Index '%s' belongs to another protein database: block %u holds a "
                 "peptide outside the %llu residues of this one.\n",
                 Name().Text(), b, static_cast<unsigned long long>(metadata.ResidueCount())));
      return false;
    }
    entries += count;
  }
  mEntryCount.store(entries, std::memory_order_relaxed);
  return true;
}

void cSeqIndex::CloseFile() {
  if (mCacheRegistered) {
    mCache.Unregister(this);
    mCacheRegistered = false;
  }
  cSimilarityIndex::CloseFile();
}

void cSeqIndex::Close() {
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseFile();
}

bool cSeqIndex::SetQueryDistance(const iDistance& distance) {
  const auto* metadata = static_cast<const cSimilarityIndexMetadata*>(Metadata());
  assert(metadata != nullptr);  // after Create or Open
  const cDescriptorMetadata descriptor =
      metadata != nullptr ? metadata->DescriptorMetadata() : cDescriptorMetadata{};
  if (!distance.IsCompatible(&descriptor)) {
    PrintText("\n\nRequested query distance is not compatible with the descriptor metadata!\n");
    return false;
  }
  mPool.SetPrototype(distance);
  return true;
}

bool cSeqIndex::Insert(const cDescriptorObject& object) {
  cScopedLock lock(Mutex(), /*write=*/true);
  if (!IsOpened() || IsReadOnly() || !mCacheRegistered) {
    return false;
  }
  cSeqIndexMetadata& metadata = *SeqMetadata();
  if (object.Size() != metadata.ObjectPersistentSize() - 4 ||
      !metadata.HoldsRange(ReadUInt64(object.Data()), ReadUInt64(object.Data() + 8))) {
    return false;
  }
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  cScopedLock blockLock;
  cSeqIndexBlock* block =
      mCache.GetBlock(blockLock, this, metadata.CurrentInsertBlock(), /*shared=*/false);
  if (block->Count() == 0) {
    block->Reserve(capacity);
  }
  metadata.SetCurrentInsertBlock(block->BlockId());
  block->AddEntry(object);
  if (block->Count() == capacity) {
    metadata.SetCurrentInsertBlock(-1);
  }
  mEntryCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int cSeqIndex::InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count,
                                std::int32_t firstId) {
  double maxDistance = 1.0;
  {
    cDistancePool::cLease lease(mPool);
    maxDistance = lease.Slot().mDistance != nullptr ? lease.Distance().mMaxDistance : 1.0;
  }
  const double radius = mCentroidRadius / maxDistance;
  cResultList scratch;
  // In centroid mode an object is kept only when nothing lies within the radius.
  const auto centroid = [&](const cDescriptorObject& object) {
    RangeQuery(&object, &scratch, radius);
    return scratch.Count() == 0;
  };
  return FlatIndex::InsertFromSource(
      *source, count, firstId,
      Metadata() != nullptr ? SeqMetadata()->ObjectPersistentSize() - 4 : kPayloadSize, radius,
      mCentroidMode ? std::function<bool(const cDescriptorObject&)>(centroid) : nullptr,
      [this](const cDescriptorObject& object) { return Insert(object); });
}

void cSeqIndex::Print(bool withEntries) {
  cScopedLock lock(Mutex(), /*write=*/false);
  const cSeqIndexMetadata& metadata = *SeqMetadata();
  std::string text = FlatIndex::ContentHead("SeqFile", Multifile(), metadata.BlockCount(),
                                            metadata.BlockSize(), metadata.ObjectPersistentSize(),
                                            metadata.GetBlockCapacity());
  for (std::uint32_t b = 0; b < metadata.BlockCount(); ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock* block =
        mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/false);
    text += FlatIndex::BlockLine(block->BlockId(), BlockHash());
    if (withEntries) {
      for (std::uint32_t i = 0; i < block->Count(); ++i) {
        text += Format(i == 0 ? "%i" : ", %i", block->EntryId(i));
      }
    }
  }
  PrintText(text);
}

// ---------------------------------------------------------------------------------------------
// cSeqIndex: scans

// What one scan holds for its whole duration: its pool slot, the query's window, the reused
// candidate object and room for one block's candidate positions.
struct cSeqIndex::cScan {
  cScan(cSeqIndex& index, const cDescriptorObject& query)
      : mMetadata(*index.SeqMetadata()),
        mCapacity(mMetadata.GetBlockCapacity()),
        mWindow(WindowOf(query)),
        mLease(index.mPool),
        mDistance(mLease.Distance()),
        mPositions(mCapacity) {
    assert(mLease.Slot().mDistance != nullptr);  // SetQueryDistance comes first
  }

  cSeqIndexMetadata& mMetadata;
  const std::uint64_t mCapacity;
  const cPrecursorWindow mWindow;
  cDistancePool::cLease mLease;
  iDistance& mDistance;
  cCandidate mCandidate;
  std::vector<std::uint32_t> mPositions;
};

std::uint32_t cSeqIndex::ScankNN(const cDescriptorObject& query, std::uint32_t k, cResultHeap& heap,
                                 std::uint32_t firstBlock, std::uint32_t endBlock, bool farthest,
                                 std::vector<cPositionedItem>* entered) {
  cScan scan(*this, query);
  const cPrecursorWindow& window = scan.mWindow;
  iDistance& distance = scan.mDistance;
  cResultItem item;
  std::uint32_t computed = 0;
  std::uint32_t falseDismissals = 0;
  std::uint32_t boundViolations = 0;
  double largestGap = 0.0;
  // Lower bounds bound the nearest distances only.
  const bool prune = mLowerBoundPruning && !farthest;

  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    const double* masses = block.Masses();
    const std::uint64_t first = b * scan.mCapacity;
    // The first k peptides of the index are measured whatever their mass (nothing is pruned
    // before k distances are known, so these are the first k scan.mPositions of a full scan); the
    // others only inside the window. The window comes before the pruning steps: what they
    // skip is the same, and the lower-bound statistics count scan.mPositions inside the window.
    std::uint32_t n = 0;
    if (first < k) {
      for (std::uint32_t i = 0; i < block.Count(); ++i) {
        scan.mPositions[n++] = i;
      }
    } else {
      n = window.Candidates(block.RoughMasses(), block.Count(), scan.mPositions.data());
    }
    for (std::uint32_t c = 0; c < n; ++c) {
      const std::uint32_t i = scan.mPositions[c];
      const std::uint64_t position = first + i;
      if (position >= k && !window.Contains(masses[i])) {
        continue;
      }
      const cDescriptorObject& object = scan.mCandidate.Load(block, i);
      // Lower-bound pruning, while the heap holds k items.
      if (prune && heap.Full()) {
        const double bound = distance.ComputeLowerBound(query, object, mLowerBoundParameter);
        double exact = 0.0;
        if (mCollectBoundStatistics) {
          exact = distance.Compute(query, object);  // not counted
          if (bound > exact) {
            ++boundViolations;
          }
          largestGap = std::max(largestGap, exact - bound);
        }
        if (bound > heap.Top().mDistance) {
          if (mCollectBoundStatistics && heap.Top().mDistance >= exact) {
            ++falseDismissals;
          }
          continue;
        }
      }
      if (mDistanceCache != nullptr && heap.Full() &&
          mDistanceCache->GetLowerBound(static_cast<std::uint32_t>(object.Id()),
                                        heap.Top().mDistance) > heap.Top().mDistance) {
        continue;
      }
      if (distance.mEarlyTermination) {
        distance.mThreshold = heap.Full() ? heap.Top().mDistance : -1.0;
      }
      const double d = distance.Compute(query, object);
      ++computed;
      FillItem(item, block, i, d);
      if (heap.Add(item) && entered != nullptr) {
        entered->push_back({position, item});
      }
      if (mDistanceCache != nullptr) {
        mDistanceCache->Insert(static_cast<std::uint32_t>(query.Id()),
                               static_cast<std::uint32_t>(object.Id()), d);
      }
    }
  }
  scan.mMetadata.AddDistanceComputations(computed);
  mFalseDismissals.store(falseDismissals, std::memory_order_relaxed);
  mBoundViolations.store(boundViolations, std::memory_order_relaxed);
  mLargestBoundGap.store(largestGap, std::memory_order_relaxed);
  return computed;
}

std::uint32_t cSeqIndex::ScanRange(const cDescriptorObject& query, std::uint32_t firstBlock,
                                   std::uint32_t endBlock, double radius,
                                   std::vector<cPositionedItem>& hits) {
  cScan scan(*this, query);
  const cPrecursorWindow& window = scan.mWindow;
  iDistance& distance = scan.mDistance;
  std::uint32_t computed = 0;
  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cSeqIndexBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    const double* masses = block.Masses();
    const std::uint32_t n =
        window.Candidates(block.RoughMasses(), block.Count(), scan.mPositions.data());
    for (std::uint32_t c = 0; c < n; ++c) {
      const std::uint32_t i = scan.mPositions[c];
      if (!window.Contains(masses[i])) {
        continue;
      }
      const cDescriptorObject& object = scan.mCandidate.Load(block, i);
      if (mDistanceCache != nullptr &&
          mDistanceCache->GetLowerBound(static_cast<std::uint32_t>(object.Id()), radius) > radius) {
        continue;
      }
      const double d = distance.Compute(query, object);
      ++computed;
      if (d <= radius) {
        hits.push_back({b * scan.mCapacity + i, {}});
        FillItem(hits.back().mItem, block, i, d);
      }
      if (mDistanceCache != nullptr) {
        mDistanceCache->Insert(static_cast<std::uint32_t>(query.Id()),
                               static_cast<std::uint32_t>(object.Id()), d);
      }
    }
  }
  scan.mMetadata.AddDistanceComputations(computed);
  return computed;
}

std::uint32_t cSeqIndex::kNNSearchBlocks(const cDescriptorObject* query, std::uint32_t k,
                                         cResultHeap* heap, const bool* flag,
                                         std::uint32_t firstBlock, std::uint32_t endBlock,
                                         bool farthest) {
  (void)flag;
  return ScankNN(*query, k, *heap, firstBlock, endBlock, farthest, nullptr);
}

std::uint32_t cSeqIndex::RangeSearchBlocks(const cDescriptorObject* query, cResultList* result,
                                           std::uint32_t firstBlock, std::uint32_t endBlock,
                                           const bool* flag, double radius) {
  (void)flag;
  std::vector<cPositionedItem> hits;
  const std::uint32_t computed = ScanRange(*query, firstBlock, endBlock, radius, hits);
  FlatIndex::AppendHits(hits, *result);
  return computed;
}

std::uint32_t cSeqIndex::HeapQuery(const cDescriptorObject& query, std::uint32_t k,
                                   cResultList& result, bool farthest) {
  result.SetCount(0);
  if (k == 0 || !mCacheRegistered) {
    return 0;
  }
  if (mDistanceCache != nullptr) {
    mDistanceCache->SetQuery(query);
  }
  cResultHeap heap(/*orientation=*/farthest, k);
  const std::uint32_t computed =
      ScankNN(query, k, heap, 0, SeqMetadata()->BlockCount(), farthest, nullptr);
  FlatIndex::FillFromHeap(heap, k, result);
  return computed;
}

std::uint32_t cSeqIndex::kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                  cResultList* result, const bool* flag) {
  (void)flag;
  return HeapQuery(*query, k, *result, /*farthest=*/false);
}

std::uint32_t cSeqIndex::kFarthestQuery(const cDescriptorObject* query, std::uint32_t k,
                                        cResultList* result) {
  HeapQuery(*query, k, *result, /*farthest=*/true);
  return 0;
}

std::uint32_t cSeqIndex::RangeQuery(const cDescriptorObject* query, cResultList* result,
                                    const bool* flag, double radius) {
  (void)flag;
  result->SetCount(0);
  if (!mCacheRegistered) {
    return 0;
  }
  if (mDistanceCache != nullptr) {
    mDistanceCache->SetQuery(*query);
  }
  std::vector<cPositionedItem> hits;
  const std::uint32_t computed = ScanRange(*query, 0, SeqMetadata()->BlockCount(), radius, hits);
  FlatIndex::AppendSortedHits(hits, *result);
  return computed;
}

std::uint32_t cSeqIndex::ParallelkNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                          cResultList* result, int threads) {
  result->SetCount(0);
  if (!mCacheRegistered) {
    return 0;
  }
  const std::uint32_t blocks = SeqMetadata()->BlockCount();
  if (k == 0 || blocks == 0) {
    return 0;
  }
  cSeqIndexPartialkNNQuerySearcher searcher(this, query, k);
  tbb::task_group_context context;
  tbb::parallel_reduce(tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)),
                       searcher, tbb::auto_partitioner(), context);
  cResultHeap heap(/*orientation=*/false, k);
  searcher.Finish(heap);
  FlatIndex::FillFromHeap(heap, k, *result);
  return searcher.Computed();
}

std::uint32_t cSeqIndex::ParallelRangeQuery(const cDescriptorObject* query, cResultList* result,
                                            int threads, double radius) {
  result->SetCount(0);
  if (!mCacheRegistered) {
    return 0;
  }
  const std::uint32_t blocks = SeqMetadata()->BlockCount();
  if (blocks == 0) {
    return 0;
  }
  cSeqIndexPartialRangeQuerySearcher searcher(this, query, radius);
  tbb::task_group_context context;
  tbb::parallel_reduce(tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)),
                       searcher, tbb::auto_partitioner(), context);
  searcher.Finish(*result);
  return searcher.Computed();
}

// ---------------------------------------------------------------------------------------------
// Parallel searchers

cSeqIndexPartialkNNQuerySearcher::cSeqIndexPartialkNNQuerySearcher(cSeqIndex* index,
                                                                   const cDescriptorObject* query,
                                                                   std::uint32_t k)
    : mK(k), mIndex(index), mQuery(query) {}

void cSeqIndexPartialkNNQuerySearcher::Search(std::uint32_t firstBlock, std::uint32_t endBlock) {
  // A heap of its own per range: what enters it is a superset of what enters the serial scan's
  // heap from this range (an earlier prefix can only make the serial top smaller).
  cResultHeap heap(/*orientation=*/false, mK);
  mComputed +=
      mIndex->ScankNN(*mQuery, mK, heap, firstBlock, endBlock, /*farthest=*/false, &mEntered);
}

void cSeqIndexPartialkNNQuerySearcher::join(cSeqIndexPartialkNNQuerySearcher& other) {
  mEntered.insert(mEntered.end(), std::make_move_iterator(other.mEntered.begin()),
                  std::make_move_iterator(other.mEntered.end()));
  mComputed += other.mComputed;
}

void cSeqIndexPartialkNNQuerySearcher::Finish(cResultHeap& heap) {
  // Offered in stored order, the items the serial scan would have dropped are dropped again
  // and the others change the heap exactly as they did there: the same items in the same
  // places, so the result (ties included) equals the serial query's.
  std::sort(mEntered.begin(), mEntered.end(),
            [](const cSeqIndex::cPositionedItem& a, const cSeqIndex::cPositionedItem& b) {
              return a.mPosition < b.mPosition;
            });
  for (const cSeqIndex::cPositionedItem& entered : mEntered) {
    heap.Add(entered.mItem);
  }
}

cSeqIndexPartialRangeQuerySearcher::cSeqIndexPartialRangeQuerySearcher(
    cSeqIndex* index, const cDescriptorObject* query, double radius)
    : mRadius(radius), mIndex(index), mQuery(query) {}

void cSeqIndexPartialRangeQuerySearcher::Search(std::uint32_t firstBlock, std::uint32_t endBlock) {
  mComputed += mIndex->ScanRange(*mQuery, firstBlock, endBlock, mRadius, mHits);
}

void cSeqIndexPartialRangeQuerySearcher::join(cSeqIndexPartialRangeQuerySearcher& other) {
  mHits.insert(mHits.end(), std::make_move_iterator(other.mHits.begin()),
               std::make_move_iterator(other.mHits.end()));
  mComputed += other.mComputed;
}

void cSeqIndexPartialRangeQuerySearcher::Finish(cResultList& result) {
  FlatIndex::AppendSortedHits(mHits, result);
}

}  // namespace QEL::Index::SeqIndex
