#include "indexes/pivot_table.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "foundation/array.h"
#include "foundation/fatal.h"
#include "foundation/runtime.h"
#include "indexes/internal/flat_index.h"
#include "massspec/distance_factory.h"

namespace QEL::Index::PivotTable {
namespace {

using FlatIndex::PrintText;

constexpr double kLargestDistance = std::numeric_limits<double>::max();

std::uint64_t EntrySizeFor(std::uint32_t objectSize, std::uint32_t p, std::uint32_t mode) {
  const std::uint64_t perPivot = mode == kStoreDistances ? 8 : mode == kStorePermutation ? 4 : 12;
  return objectSize + perPivot * p;
}

std::uint64_t ReadUInt64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

// The pivot indexes 0 .. n-1 by ascending value (the exchange rule of SortIndexesByDistance).
void PermutationOf(const double* values, std::uint32_t n, std::uint32_t* out) {
  cArray<double> distances;
  distances.Resize(n, /*keep=*/false);
  distances.SetCount(n);
  std::copy_n(values, n, distances.Items());
  cArray<unsigned int> permutation;
  SortIndexesByDistance(distances, permutation);
  std::copy_n(permutation.Items(), n, out);
}

// The larger of a and b where b may be NaN (NaN never wins).
double Larger(double a, double b) { return b > a ? b : a; }

// The entry as the object handed to the distance: one buffer reused for every entry of a scan.
class cCandidate {
 public:
  explicit cCandidate(std::uint32_t payloadSize) { mObject.Resize(payloadSize); }
  const cDescriptorObject& Load(const cPivotTableBlock& block, std::uint32_t i) {
    mObject.SetId(block.EntryId(i));
    std::copy_n(block.EntryPayload(i), block.PayloadSize(), mObject.Data());
    return mObject;
  }

 private:
  cDescriptorObject mObject;
};

void FillItem(cResultItem& item, const cPivotTableBlock& block, std::uint32_t i, double distance) {
  item.mObjectId = block.EntryId(i);
  item.mDistance = distance;
  item.mObject.assign(block.EntryPayload(i), block.EntryPayload(i) + block.PayloadSize());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cPivotTableMetadata

cPivotTableMetadata::cPivotTableMetadata() {
  SetHeader(kHeader);
  SetFirstDataChunk(1);
}

cPivotTableMetadata::~cPivotTableMetadata() = default;

bool cPivotTableMetadata::Set(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                              std::int32_t distanceId, const cDescriptorObject* pivots,
                              std::uint32_t p, double maxDistance, std::uint32_t storageMode) {
  return SetWith(blockSize, descriptor, cDistanceFactory::ConstructDistance(distanceId), pivots, p,
                 maxDistance, storageMode);
}

bool cPivotTableMetadata::Set(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                              const iDistance& distance, const cDescriptorObject* pivots,
                              std::uint32_t p, double maxDistance, std::uint32_t storageMode) {
  return SetWith(blockSize, descriptor, distance.Clone(), pivots, p, maxDistance, storageMode);
}

bool cPivotTableMetadata::SetWith(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                                  std::unique_ptr<iDistance> distance,
                                  const cDescriptorObject* pivots, std::uint32_t p,
                                  double maxDistance, std::uint32_t storageMode) {
  const std::uint32_t objectSize = descriptor.mObjectPersistentSize;
  if (storageMode > kStoreBoth || objectSize < 4) {
    return false;
  }
  const std::uint64_t entrySize = EntrySizeFor(objectSize, p, storageMode);
  // The record is read whole: it must stay below 4 GiB.
  const std::uint64_t tail = 12 + std::uint64_t{p} * (objectSize + 8 * std::uint64_t{p});
  if (entrySize > UINT32_MAX || !BlockHoldsOneEntry(blockSize, entrySize) ||
      tail > UINT32_MAX / 2) {
    return false;
  }
  if (pivots != nullptr) {
    for (std::uint32_t i = 0; i < p; ++i) {
      if (pivots[i].Size() != objectSize - 4) {
        return false;
      }
    }
  }
  if (distance == nullptr || !SetParameters(blockSize, descriptor)) {
    return false;
  }
  mPivotCount = p;
  mStorageMode = storageMode;
  mPivots.assign(p, cDescriptorObject());
  for (std::uint32_t i = 0; i < p; ++i) {
    if (pivots != nullptr) {
      mPivots[i] = pivots[i];
    } else {
      mPivots[i].Resize(objectSize - 4);
    }
  }
  mPivotDistanceMatrix.clear();
  mMatrixOrder = 0;
  if (maxDistance > 1.0) {
    distance->mMaxDistance = maxDistance;
  }
  mDistance = std::move(distance);
  mMaxDistance = maxDistance;
  mDistancePool = std::make_unique<cDistancePool>(kPoolSize);
  mCurrentInsertBlock = -1;
  return true;
}

void cPivotTableMetadata::ComputePivotDistanceMatrix() {
  assert(mDistance != nullptr);
  const auto n = static_cast<std::uint32_t>(mPivots.size());
  if (mMatrixOrder != n) {
    mPivotDistanceMatrix.assign(std::size_t{n} * n, 0.0);
    mMatrixOrder = n;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    mPivotDistanceMatrix[std::size_t{i} * n + i] = 0.0;
    for (std::uint32_t j = i + 1; j < n; ++j) {
      const double d = mDistance->Compute(mPivots[i], mPivots[j]);
      mPivotDistanceMatrix[std::size_t{i} * n + j] = d;
      mPivotDistanceMatrix[std::size_t{j} * n + i] = d;
    }
  }
}

std::uint32_t cPivotTableMetadata::EntrySize() const {
  return static_cast<std::uint32_t>(
      EntrySizeFor(ObjectPersistentSize(), mPivotCount, mStorageMode));
}

std::uint32_t cPivotTableMetadata::GetBlockCapacity() const {
  return (BlockSize() - kBlockHeaderSize) / EntrySize();
}

void cPivotTableMetadata::Serialize(cByteArray& buffer) const {
  cSimilarityIndexMetadata::Serialize(buffer);
  buffer.WriteInt32(mCurrentInsertBlock);
  buffer.WriteUInt32(mPivotCount);
  buffer.WriteUInt32(mStorageMode);
  for (const cDescriptorObject& pivot : mPivots) {
    assert(pivot.Size() + 4 == ObjectPersistentSize());
    pivot.Serialize(buffer);
  }
  for (std::uint32_t i = 0; i < mPivotCount; ++i) {
    for (std::uint32_t j = 0; j < mPivotCount; ++j) {
      buffer.WriteDouble(PivotDistance(i, j));
    }
  }
}

bool cPivotTableMetadata::Deserialize(cByteArray& buffer) {
  std::int32_t current = 0;
  std::uint32_t p = 0;
  std::uint32_t mode = 0;
  if (!cSimilarityIndexMetadata::Deserialize(buffer) || !buffer.ReadInt32(current) ||
      !buffer.ReadUInt32(p) || !buffer.ReadUInt32(mode) || mode > kStoreBoth) {
    return false;
  }
  const std::uint32_t objectSize = ObjectPersistentSize();
  // Every pivot takes at least 4 bytes: a count beyond that cannot be real.
  if (p > buffer.Remaining() / 4 ||
      std::uint64_t{p} * (objectSize + 8 * std::uint64_t{p}) > buffer.Remaining()) {
    return false;
  }
  const std::uint64_t entrySize = EntrySizeFor(objectSize, p, mode);
  if (entrySize > UINT32_MAX || !BlockHoldsOneEntry(BlockSize(), entrySize)) {
    return false;
  }
  // Blocks are filled in id order: only the last one takes insertions.
  const std::uint32_t blocks = BlockCount();
  if (current != -1 && (blocks == 0 || current != static_cast<std::int64_t>(blocks) - 1)) {
    return false;
  }
  std::vector<cDescriptorObject> pivots(p);
  for (cDescriptorObject& pivot : pivots) {
    if (!pivot.Deserialize(buffer, objectSize)) {
      return false;
    }
  }
  std::vector<double> matrix(std::size_t{p} * p);
  for (double& value : matrix) {
    if (!buffer.ReadDouble(value)) {
      return false;
    }
  }
  mCurrentInsertBlock = current;
  mPivotCount = p;
  mStorageMode = mode;
  mPivots = std::move(pivots);
  mPivotDistanceMatrix = std::move(matrix);
  mMatrixOrder = p;
  return true;
}

std::uint32_t cPivotTableMetadata::GetPersistentSize() const {
  return cSimilarityIndexMetadata::GetPersistentSize() + 12 +
         mPivotCount * (ObjectPersistentSize() + 8 * mPivotCount);
}

bool cPivotTableMetadata::HoldsPayload(const std::uint8_t* payload, std::uint32_t size) const {
  if (size + 4 != ObjectPersistentSize()) {
    return false;
  }
  if (mResidues == nullptr || size != 16) {
    return true;
  }
  const std::uint64_t begin = ReadUInt64(payload);
  const std::uint64_t end = ReadUInt64(payload + 8);
  return end < mResidueCount && begin <= end + 1;
}

// ---------------------------------------------------------------------------------------------
// cPivotTableBlock

const cPivotTableMetadata& cPivotTableBlock::TableMetadata() const {
  assert(mMetadata != nullptr);
  return static_cast<const cPivotTableMetadata&>(*mMetadata);
}

void cPivotTableBlock::Shape() {
  const cPivotTableMetadata& metadata = TableMetadata();
  mPayloadSize = metadata.ObjectPersistentSize() - 4;
  mPivots = metadata.PivotCount();
  mWithDistances = metadata.StoresDistances();
  mWithPermutation = metadata.StoresPermutation();
}

void cPivotTableBlock::Clear() {
  mIds.clear();
  mPayloads.clear();
  mDistances.clear();
  mPermutations.clear();
}

void cPivotTableBlock::Reserve(std::uint32_t entries) {
  const std::uint32_t capacity = std::min(entries, kReservedEntries);
  Shape();
  mIds.reserve(capacity);
  mPayloads.reserve(std::size_t{capacity} * mPayloadSize);
  if (mWithDistances) {
    mDistances.reserve(std::size_t{capacity} * mPivots);
  }
  if (mWithPermutation) {
    mPermutations.reserve(std::size_t{capacity} * mPivots);
  }
}

void cPivotTableBlock::AddEntry(const cDescriptorObject& object, const double* distances) {
  if (mIds.empty()) {
    Shape();
  }
  assert(object.Size() == mPayloadSize);
  mIds.push_back(object.Id());
  mPayloads.insert(mPayloads.end(), object.Data(), object.Data() + mPayloadSize);
  if (mWithDistances) {
    mDistances.insert(mDistances.end(), distances, distances + mPivots);
  }
  if (mWithPermutation) {
    mPermutations.resize(mPermutations.size() + mPivots);
    PermutationOf(distances, mPivots, mPermutations.data() + mPermutations.size() - mPivots);
  }
  MarkDirty();
}

cPivotTableEntry cPivotTableBlock::Entry(std::uint32_t i) const {
  cPivotTableEntry entry;
  entry.mObjectId = mIds[i];
  entry.mPayload = EntryPayload(i);
  if (mWithDistances) {
    entry.mDistances = mDistances.data() + std::size_t{i} * mPivots;
  }
  if (mWithPermutation) {
    entry.mPermutation = mPermutations.data() + std::size_t{i} * mPivots;
  }
  return entry;
}

void cPivotTableBlock::Serialize(cByteArray& buffer) const {
  buffer.WriteInt32(mBlockId);
  buffer.WriteUInt32(Count());
  for (std::uint32_t i = 0; i < Count(); ++i) {
    buffer.WriteInt32(mIds[i]);
    buffer.WriteBytes(EntryPayload(i), mPayloadSize);
    if (mWithDistances) {
      for (std::uint32_t j = 0; j < mPivots; ++j) {
        buffer.WriteDouble(mDistances[std::size_t{i} * mPivots + j]);
      }
    }
    if (mWithPermutation) {
      for (std::uint32_t j = 0; j < mPivots; ++j) {
        buffer.WriteUInt32(mPermutations[std::size_t{i} * mPivots + j]);
      }
    }
  }
}

bool cPivotTableBlock::Deserialize(cByteArray& buffer) {
  const cPivotTableMetadata& metadata = TableMetadata();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  std::int32_t id = 0;
  std::uint32_t count = 0;
  if (!buffer.ReadInt32(id) || !buffer.ReadUInt32(count) || count > capacity ||
      buffer.Remaining() < std::uint64_t{count} * metadata.EntrySize()) {
    return false;
  }
  Clear();
  Reserve(count);
  mBlockId = id;
  mIds.resize(count);
  mPayloads.resize(std::size_t{count} * mPayloadSize);
  mDistances.resize(mWithDistances ? std::size_t{count} * mPivots : 0);
  mPermutations.resize(mWithPermutation ? std::size_t{count} * mPivots : 0);
  bool read = true;
  for (std::uint32_t i = 0; i < count && read; ++i) {
    read = buffer.ReadInt32(mIds[i]) &&
           buffer.ReadBytes(mPayloads.data() + std::size_t{i} * mPayloadSize, mPayloadSize);
    for (std::uint32_t j = 0; j < mPivots && read && mWithDistances; ++j) {
      read = buffer.ReadDouble(mDistances[std::size_t{i} * mPivots + j]);
    }
    for (std::uint32_t j = 0; j < mPivots && read && mWithPermutation; ++j) {
      std::uint32_t& index = mPermutations[std::size_t{i} * mPivots + j];
      // The Ptolemaic bound indexes the pivots with it.
      read = buffer.ReadUInt32(index) && index < mPivots;
    }
  }
  if (!read) {
    Clear();
  }
  return read;
}

// ---------------------------------------------------------------------------------------------
// cPivotTable: storage

cPivotTable::cPivotTable(iAllocator* allocator)
    : cSimilarityIndex(CloneBlockHashPrototype()),
      mCache(allocator != nullptr ? allocator : DefaultAllocator()) {}

cPivotTable::~cPivotTable() {
  cScopedLock lock(Mutex(), /*write=*/true);
  if (mCacheRegistered) {
    mCache.Unregister(this);
    mCacheRegistered = false;
  }
}

bool cPivotTable::Create(const cString& name, const cString& directoryList,
                         const cString& extensionList, cIndexMetadata* metadata) {
  if (!cSimilarityIndex::Create(name, directoryList, extensionList, metadata)) {
    return false;
  }
  if (Multifile().GetChunkCount() < 2) {
    PrintText(
        Format("\nWarning: no data chunk defined for created PivotTableFile '%s'!\n", name.Text()));
  }
  return true;
}

bool cPivotTable::Open(const cString& navigationPath, std::uint64_t cacheBytes,
                       cIndexMetadata* metadata, bool readOnly, bool preload) {
  assert(dynamic_cast<cPivotTableMetadata*>(metadata) != nullptr);
  auto* tableMetadata = static_cast<cPivotTableMetadata*>(metadata);
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseFile();
  // Set gives the distance; a metadata object without one cannot serve queries.
  assert(tableMetadata->Distance() != nullptr);
  if (tableMetadata->Distance() == nullptr || !OpenFile(navigationPath, metadata, readOnly)) {
    return false;
  }
  tableMetadata->DistancePool()->SetPrototype(*tableMetadata->Distance());
  tableMetadata->DistancePool()->SetMaxDistance(tableMetadata->MaxDistance());
  const std::uint64_t slots = std::max<std::uint64_t>(1, cacheBytes / metadata->BlockSize());
  mCacheRegistered =
      mCache.Register(*this, static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, UINT32_MAX)),
                      readOnly, preload);
  if (!VerifyContent()) {
    CloseFile();
    return false;
  }
  return true;
}

bool cPivotTable::ForEachBlock(
    const std::function<bool(std::uint32_t, const cPivotTableBlock&)>& visit) {
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    cScopedLock blockLock;
    const cPivotTableBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    if (!visit(b, block)) {
      return false;
    }
  }
  return true;
}

bool cPivotTable::VerifyContent() {
  const cPivotTableMetadata& metadata = *TableMetadata();
  const std::vector<cDescriptorObject>& pivots = metadata.Pivots();
  for (std::uint32_t i = 0; i < pivots.size(); ++i) {
    if (!metadata.HoldsPayload(pivots[i].Data(), pivots[i].Size())) {
      PrintText(
          Format("Index '%s' belongs to another protein database: pivot %u lies outside "
                 "its residues.\n",
                 Name().Text(), i));
      return false;
    }
  }
  const std::uint32_t blocks = metadata.BlockCount();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  const bool lastIsOpen = metadata.CurrentInsertBlock() != -1;
  std::uint64_t entries = 0;
  const bool verified = ForEachBlock([&](std::uint32_t b, const cPivotTableBlock& block) {
    const std::uint32_t count = block.Count();
    const bool open = lastIsOpen && b + 1 == blocks;
    if (open ? count >= capacity : count != capacity) {
      PrintText(Format("Index '%s' is damaged: block %u holds %u of %u entries.\n", Name().Text(),
                       b, count, capacity));
      return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!metadata.HoldsPayload(block.EntryPayload(i), block.PayloadSize())) {
        PrintText(
            Format("Index '%s' belongs to another protein database: block %u holds a "
                   "peptide outside its residues.\n",
                   Name().Text(), b));
        return false;
      }
    }
    entries += count;
    return true;
  });
  mEntryCount.store(entries, std::memory_order_relaxed);
  return verified;
}

void cPivotTable::CloseFile() {
  if (mCacheRegistered) {
    mCache.Unregister(this);
    mCacheRegistered = false;
  }
  cSimilarityIndex::CloseFile();
}

void cPivotTable::Close() {
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseFile();
}

// ---------------------------------------------------------------------------------------------
// cPivotTable: insertion

void cPivotTable::PivotDistances(const cDescriptorObject& object, iDistance& distance,
                                 std::vector<double>& distances) {
  cPivotTableMetadata& metadata = *TableMetadata();
  const std::vector<cDescriptorObject>& pivots = metadata.Pivots();
  distances.resize(pivots.size());
  for (std::size_t i = 0; i < pivots.size(); ++i) {
    distance.mThreshold = -1.0;
    distances[i] = distance.Compute(object, pivots[i]);
  }
  metadata.AddDistanceComputations(pivots.size());
}

void cPivotTable::ComputeObjectPivotDistances(const cDescriptorObject& object,
                                              std::vector<double>& distances) {
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  PivotDistances(object, lease.Distance(), distances);
}

void cPivotTable::ComputeObjectPivotDistancesRange(const cDescriptorObject* objects,
                                                   std::vector<double>* distances,
                                                   std::uint32_t begin, std::uint32_t end) {
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  for (std::uint32_t i = begin; i < end; ++i) {
    PivotDistances(objects[i], lease.Distance(), distances[i]);
  }
}

bool cPivotTable::HoldsEntries() const {
  return IsOpened() && mCacheRegistered && EntryCount() > 0;
}

bool cPivotTable::CanInsert(const cDescriptorObject& object) const {
  return IsOpened() && !IsReadOnly() && mCacheRegistered &&
         TableMetadata()->HoldsPayload(object.Data(), object.Size());
}

bool cPivotTable::Insert(const cDescriptorObject& object) {
  cScopedLock lock(Mutex(), /*write=*/true);
  if (!CanInsert(object)) {
    return false;
  }
  ComputeObjectPivotDistances(object, mInsertDistances);
  cPivotTableMetadata& metadata = *TableMetadata();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  cScopedLock blockLock;
  cPivotTableBlock* block =
      mCache.GetBlock(blockLock, this, metadata.CurrentInsertBlock(), /*shared=*/false);
  if (block->Count() == 0) {
    block->Reserve(capacity);
  }
  metadata.SetCurrentInsertBlock(block->BlockId());
  block->AddEntry(object, mInsertDistances.data());
  if (block->Count() == capacity) {
    metadata.SetCurrentInsertBlock(-1);
  }
  mEntryCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool cPivotTable::BulkInsert(const cDescriptorObject* objects, std::vector<double>* distanceArrays,
                             std::uint32_t count, std::uint32_t threads) {
  (void)threads;
  cScopedLock lock(Mutex(), /*write=*/false);
  if (!IsOpened() || IsReadOnly() || !mCacheRegistered) {
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!CanInsert(objects[i])) {
      return false;
    }
  }
  tbb::parallel_for(tbb::blocked_range<unsigned>(0, count, 1000),
                    cPivotTableBulkInsertion(this, objects, count, distanceArrays),
                    tbb::auto_partitioner());

  cPivotTableMetadata& metadata = *TableMetadata();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  cScopedLock blockLock;
  const auto takeBlock = [&](std::int32_t id) {
    cPivotTableBlock* block = mCache.GetBlock(blockLock, this, id, /*shared=*/false);
    if (block->Count() == 0) {
      block->Reserve(capacity);
    }
    metadata.SetCurrentInsertBlock(block->BlockId());
    return block;
  };
  cPivotTableBlock* block = takeBlock(metadata.CurrentInsertBlock());
  for (std::uint32_t i = 0; i < count; ++i) {
    block->AddEntry(objects[i], distanceArrays[i].data());
    if (block->Count() == capacity) {
      // A full block is followed at once by a new one, even when no object follows.
      blockLock.release();
      metadata.SetCurrentInsertBlock(-1);
      block = takeBlock(-1);
    }
  }
  block->MarkDirty();
  blockLock.release();
  mEntryCount.fetch_add(count, std::memory_order_relaxed);
  return true;
}

int cPivotTable::InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count,
                                  std::int32_t firstId) {
  if (!IsOpened()) {
    return -1;
  }
  const iDistance* distance = TableMetadata()->Distance();
  const double radius = mCentroidRadius / (distance != nullptr ? distance->mMaxDistance : 1.0);
  cResultList nearest;
  // In centroid mode an object is kept only when nothing lies within the radius.
  const auto centroid = [&](const cDescriptorObject& object) {
    kNNQuery(&object, 1, &nearest);
    return nearest.Count() == 0 || nearest[0].mObjectId == -1 || nearest[0].mDistance > radius;
  };
  return FlatIndex::InsertFromSource(
      *source, count, firstId, TableMetadata()->ObjectPersistentSize() - 4, radius,
      mCentroidMode ? std::function<bool(const cDescriptorObject&)>(centroid) : nullptr,
      [this](const cDescriptorObject& object) { return Insert(object); });
}

int cPivotTable::BulkLoad(iDescriptorObjectSource* source, std::vector<cDescriptorObject>& objects,
                          std::vector<std::vector<double>>& distanceArrays, std::int32_t batch,
                          std::uint32_t threads, std::uint32_t total) {
  if (!IsOpened() || batch < 1 || static_cast<std::size_t>(batch) > objects.size() ||
      static_cast<std::size_t>(batch) > distanceArrays.size()) {
    return -1;
  }
  const std::uint32_t payloadSize = TableMetadata()->ObjectPersistentSize() - 4;
  std::uint32_t loaded = 0;
  while (total == 0 || loaded < total) {
    std::uint32_t limit = static_cast<std::uint32_t>(batch);
    if (total != 0) {
      limit = std::min(limit, total - loaded);
    }
    std::uint32_t n = 0;
    while (n < limit) {
      cDescriptorObject& object = objects[n];
      object.Resize(payloadSize);
      object.SetId(static_cast<std::int32_t>(loaded + n));
      source->GetNext(&object);
      if (source->mEndOfSource) {
        break;
      }
      ++n;
    }
    if (!BulkInsert(objects.data(), distanceArrays.data(), n, threads)) {
      return -1;
    }
    loaded += n;
    if (source->mEndOfSource) {
      return 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// cPivotTable: bounds

double cPivotTable::ComputePivotLowerBound(const cPivotTableEntry& entry,
                                           const cPivotTableQuery& state, std::uint32_t p,
                                           const TriGen::cSPModifier* modifier, double radius) {
  if (entry.mDistances == nullptr) {
    return 0.0;
  }
  const double* e = entry.mDistances;
  const double* q = state.mPivotDistances.data();
  double bound = 0.0;
  for (std::uint32_t i = 0; i < p; ++i) {
    const double t = modifier != nullptr
                         ? std::fabs(modifier->Modify(e[i]) - modifier->Modify(q[i]))
                         : std::fabs(e[i] - q[i]);
    if (t > bound) {
      bound = t;
      if (t > radius) {
        return t;
      }
    }
  }
  return bound;
}

double cPivotTable::ComputePtolemaicLowerBound(const cPivotTableEntry& entry,
                                               const cPivotTableQuery& state,
                                               const cPivotTableMetadata& metadata,
                                               std::uint32_t budget,
                                               const TriGen::cSPModifier* modifier, double radius) {
  const std::uint32_t p = metadata.PivotCount();
  const std::uint32_t order = metadata.Bounds().mPairSelection;
  const bool permuted = order != 0;
  if (entry.mDistances == nullptr ||
      (permuted && (entry.mPermutation == nullptr || state.mPermutation.size() < p))) {
    return 0.0;
  }
  const double* e = entry.mDistances;
  const double* q = state.mPivotDistances.data();
  const auto modified = [modifier](double x) {
    return modifier != nullptr ? modifier->Modify(x) : x;
  };
  const auto term = [&](std::uint32_t a, std::uint32_t b) {
    const double between = metadata.PivotDistance(a, b);
    if (a == b || between == 0.0) {
      return 0.0;
    }
    const double divisor = modified(between);
    if (divisor == 0.0) {
      return 0.0;
    }
    return std::fabs(modified(q[a]) * modified(e[b]) - modified(q[b]) * modified(e[a])) / divisor;
  };
  double bound = 0.0;
  std::uint32_t visited = 0;
  const auto done = [&] { return bound > radius || visited > budget; };
  if (order == 0) {
    for (std::uint32_t i = 1; i < p; ++i) {
      for (std::uint32_t j = 0; j < i; ++j) {
        bound = Larger(bound, term(i, j));
        ++visited;
        if (done()) {
          return bound;
        }
      }
    }
    return bound;
  }
  const std::uint32_t* ep = entry.mPermutation;
  const std::uint32_t* qp = state.mPermutation.data();
  for (std::uint32_t a = 0; a < p; ++a) {
    if (order == 1) {
      for (std::uint32_t b = 0; b < p; ++b) {
        if (b == a) {
          continue;
        }
        bound = Larger(bound, term(ep[a], qp[b]));
        ++visited;
        if (done()) {
          return bound;
        }
      }
    } else {
      for (std::uint32_t j = 0; j <= a; ++j) {
        bound = Larger(bound, term(ep[a], qp[j]));
        ++visited;
        if (j != a) {
          bound = Larger(bound, term(ep[j], qp[a]));
          ++visited;
        }
        if (done()) {
          return bound;
        }
      }
    }
  }
  return bound;
}

double cPivotTable::ComputeLowerBound(const cPivotTableQuery& state, const cPivotTableEntry& entry,
                                      const cDescriptorObject* object, iDistance& distance,
                                      double radius, const TriGen::cSPModifier* modifier) const {
  const cPivotTableMetadata& metadata = *TableMetadata();
  const auto own = [&] {
    return object != nullptr ? distance.ComputeLowerBound(*state.mQuery, *object, 0) : 0.0;
  };
  switch (metadata.Bounds().mPivotBoundMode) {
    case 0:
      return ComputePivotLowerBound(entry, state, metadata.PivotCount(), modifier, radius);
    case 1:
      return radius > 0.0 ? Larger(0.0, own()) : 0.0;
    case 2: {
      const double triangle =
          ComputePivotLowerBound(entry, state, metadata.PivotCount(), modifier, radius);
      return radius > triangle ? Larger(triangle, own()) : triangle;
    }
    default:
      return 0.0;
  }
}

double cPivotTable::EntryBound(const cPivotTableQuery& state, const cPivotTableEntry& entry,
                               const cDescriptorObject* object, iDistance& distance, double radius,
                               const TriGen::cSPModifier* modifier) const {
  const cPivotTableMetadata& metadata = *TableMetadata();
  const cBoundSettings& bounds = metadata.Bounds();
  const auto ptolemaic = [&] {
    return ComputePtolemaicLowerBound(entry, state, metadata, bounds.mPairBudget, modifier, radius);
  };
  switch (bounds.mLowerBoundMode) {
    case 0:
      return ComputeLowerBound(state, entry, object, distance, radius, modifier);
    case 1:
      return radius > 0.0 ? Larger(0.0, ptolemaic()) : 0.0;
    case 2: {
      const double bound = ComputeLowerBound(state, entry, object, distance, radius, modifier);
      return bound < radius ? Larger(bound, ptolemaic()) : bound;
    }
    default:
      return 0.0;
  }
}

// ---------------------------------------------------------------------------------------------
// cPivotTable: queries

void cPivotTable::PrepareQuery(const cDescriptorObject& query, iDistance& distance,
                               cPivotTableQuery& state) {
  state.mQuery = &query;
  PivotDistances(query, distance, state.mPivotDistances);
  state.mPermutation.clear();
  if (TableMetadata()->StoresPermutation()) {
    state.mPermutation.resize(state.mPivotDistances.size());
    PermutationOf(state.mPivotDistances.data(),
                  static_cast<std::uint32_t>(state.mPivotDistances.size()),
                  state.mPermutation.data());
  }
}

void cPivotTable::ScankNN(const cPivotTableQuery& state, std::uint32_t k, cResultHeap& heap,
                          iDistance& distance, std::uint32_t firstBlock, std::uint32_t endBlock,
                          const TriGen::cSPModifier* modifier, std::vector<cEntered>* entered) {
  assert(k >= 1 && heap.Limit() == k);
  (void)k;
  cPivotTableMetadata& metadata = *TableMetadata();
  const std::uint32_t mode = metadata.Bounds().mPivotBoundMode;
  // The distance's own bound needs the entry as an object.
  const bool boundNeedsObject = mode == 1 || mode == 2;
  const auto limitOf = [modifier](double top) {
    return modifier != nullptr ? modifier->Modify(top) : top;
  };
  struct cBoundItem {
    double mBound;
    std::uint32_t mEntry;
  };
  std::vector<cBoundItem> items;
  items.reserve(kAnnouncedBlockEntries + 1);
  cCandidate candidate(metadata.ObjectPersistentSize() - 4);
  cResultItem item;
  std::uint64_t computed = 0;
  double radius = kLargestDistance;

  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cPivotTableBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    const bool full = heap.Full();
    if (full) {
      radius = limitOf(heap.Top().mDistance);
    }
    const std::uint32_t count = block.Count();
    if (count > kAnnouncedBlockEntries) {
      PrintText("Too much objects in the page!");
    }
    items.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      const cDescriptorObject* object = boundNeedsObject ? &candidate.Load(block, i) : nullptr;
      const double bound = EntryBound(state, block.Entry(i), object, distance, radius, modifier);
      // The k-th distance only falls during the block: what lies beyond it now is never
      // visited.
      if (full && bound > radius) {
        continue;
      }
      items.push_back({bound, i});
    }
    // Bounds are never NaN (every maximum skips NaN terms): a strict weak order, equal bounds in
    // stored order.
    std::sort(items.begin(), items.end(), [](const cBoundItem& x, const cBoundItem& y) {
      return x.mBound != y.mBound ? x.mBound < y.mBound : x.mEntry < y.mEntry;
    });
    for (const cBoundItem& visit : items) {
      if (heap.Full() && visit.mBound > limitOf(heap.Top().mDistance)) {
        break;
      }
      distance.mThreshold = heap.Full() && distance.mEarlyTermination ? heap.Top().mDistance : -1.0;
      const double d = distance.Compute(*state.mQuery, candidate.Load(block, visit.mEntry));
      ++computed;
      FillItem(item, block, visit.mEntry, d);
      if (heap.Add(item) && entered != nullptr) {
        entered->push_back({{b, visit.mBound, visit.mEntry}, item});
      }
    }
  }
  metadata.AddDistanceComputations(computed);
}

void cPivotTable::ScanRange(const cPivotTableQuery& state, iDistance& distance,
                            std::uint32_t firstBlock, std::uint32_t endBlock, double radius,
                            std::vector<FlatIndex::cPositionedItem>& hits) {
  cPivotTableMetadata& metadata = *TableMetadata();
  const std::uint64_t capacity = metadata.GetBlockCapacity();
  const std::uint32_t mode = metadata.Bounds().mPivotBoundMode;
  const bool boundNeedsObject = mode == 1 || mode == 2;
  cCandidate candidate(metadata.ObjectPersistentSize() - 4);
  std::uint64_t computed = 0;
  for (std::uint32_t b = firstBlock; b < endBlock; ++b) {
    cScopedLock blockLock;
    const cPivotTableBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    for (std::uint32_t i = 0; i < block.Count(); ++i) {
      const cDescriptorObject* object = boundNeedsObject ? &candidate.Load(block, i) : nullptr;
      // Range queries bound without the modifier.
      if (ComputeLowerBound(state, block.Entry(i), object, distance, radius, nullptr) > radius) {
        continue;
      }
      distance.mThreshold = -1.0;
      const double d = distance.Compute(*state.mQuery, candidate.Load(block, i));
      ++computed;
      if (d <= radius) {
        hits.push_back({b * capacity + i, {}});
        FillItem(hits.back().mItem, block, i, d);
      }
    }
  }
  metadata.AddDistanceComputations(computed);
}

void cPivotTable::kNNSearchBlocks(const cPivotTableQuery& state, std::uint32_t k, cResultHeap& heap,
                                  iDistance& distance, std::uint32_t firstBlock,
                                  std::uint32_t endBlock) {
  ScankNN(state, k, heap, distance, firstBlock, endBlock, TableMetadata()->Bounds().mModifier,
          nullptr);
}

void cPivotTable::RangeSearchBlocks(const cPivotTableQuery& state, cResultList& result,
                                    iDistance& distance, std::uint32_t firstBlock,
                                    std::uint32_t endBlock, double radius) {
  std::vector<FlatIndex::cPositionedItem> hits;
  ScanRange(state, distance, firstBlock, endBlock, radius, hits);
  FlatIndex::AppendHits(hits, result);
}

std::uint32_t cPivotTable::kNN(const cDescriptorObject& query, std::uint32_t k, cResultList& result,
                               const TriGen::cSPModifier* modifier) {
  result.SetCount(0);
  if (k == 0) {
    return 0;
  }
  cScopedLock lock(Mutex(), /*write=*/false);
  if (!HoldsEntries()) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  cPivotTableQuery state;
  PrepareQuery(query, lease.Distance(), state);
  cResultHeap heap(/*orientation=*/false, k);
  ScankNN(state, k, heap, lease.Distance(), 0, blocks, modifier, nullptr);
  FlatIndex::FillFromHeap(heap, k, result);
  return 0;
}

std::uint32_t cPivotTable::kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                    cResultList* result, const bool* flag) {
  (void)flag;
  const cPivotTableMetadata* metadata = TableMetadata();
  return kNN(*query, k, *result, metadata != nullptr ? metadata->Bounds().mModifier : nullptr);
}

std::uint32_t cPivotTable::kNNQueryWithModifier(const cDescriptorObject* query, std::uint32_t k,
                                                cResultList* result,
                                                const TriGen::cSPModifier* modifier) {
  return kNN(*query, k, *result, modifier);
}

std::uint32_t cPivotTable::RangeQuery(const cDescriptorObject* query, cResultList* result,
                                      const bool* flag, double radius) {
  (void)flag;
  result->SetCount(0);
  cScopedLock lock(Mutex(), /*write=*/false);
  if (!HoldsEntries()) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  cPivotTableQuery state;
  PrepareQuery(*query, lease.Distance(), state);
  std::vector<FlatIndex::cPositionedItem> hits;
  ScanRange(state, lease.Distance(), 0, blocks, radius, hits);
  FlatIndex::AppendSortedHits(hits, *result);
  return 0;
}

std::uint32_t cPivotTable::RangeQueryWithModifier(const cDescriptorObject* query,
                                                  cResultList* result,
                                                  const TriGen::cSPModifier* modifier,
                                                  double radius) {
  (void)modifier;
  return cSimilarityIndex::RangeQuery(query, result, radius);
}

bool cPivotTable::PrepareParallelQuery(const cDescriptorObject& query, cPivotTableQuery& state) {
  if (!HoldsEntries()) {
    return false;
  }
  // Given back before the bodies take theirs.
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  PrepareQuery(query, lease.Distance(), state);
  return true;
}

std::uint32_t cPivotTable::ParallelkNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                            cResultList* result, int threads) {
  result->SetCount(0);
  // The bodies take no table lock: a reader lock taken again by a worker of this thread could
  // wait behind a writer that waits for this one.
  cScopedLock lock(Mutex(), /*write=*/false);
  cPivotTableQuery state;
  if (k == 0 || !PrepareParallelQuery(*query, state)) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  cPivotTablePartialkNNQuerySearcher searcher(this, &state, k);
  tbb::task_group_context context;
  tbb::parallel_reduce(
      tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)), searcher,
      tbb::auto_partitioner(), context);
  cResultHeap heap(/*orientation=*/false, k);
  searcher.Finish(heap);
  FlatIndex::FillFromHeap(heap, k, *result);
  return 0;
}

std::uint32_t cPivotTable::ParallelRangeQuery(const cDescriptorObject* query, cResultList* result,
                                              int threads, double radius) {
  result->SetCount(0);
  cScopedLock lock(Mutex(), /*write=*/false);
  cPivotTableQuery state;
  if (!PrepareParallelQuery(*query, state)) {
    return 0;
  }
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  cPivotTablePartialRangeQuerySearcher searcher(this, &state, radius);
  tbb::task_group_context context;
  tbb::parallel_reduce(
      tbb::blocked_range<unsigned>(0, blocks, FlatIndex::GrainSize(blocks, threads)), searcher,
      tbb::auto_partitioner(), context);
  searcher.Finish(*result);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Partial searchers

cPivotTablePartialkNNQuerySearcher::cPivotTablePartialkNNQuerySearcher(
    cPivotTable* table, const cPivotTableQuery* state, std::uint32_t k)
    : mK(k), mTable(table), mState(state) {}

void cPivotTablePartialkNNQuerySearcher::Search(std::uint32_t firstBlock, std::uint32_t endBlock) {
  // A heap of its own per range: with valid bounds what enters it is a superset of what enters
  // the serial scan's heap from this range (the serial heap only holds closer items).
  const cPivotTableMetadata& metadata = *mTable->TableMetadata();
  cDistancePool::cLease lease(*metadata.DistancePool());
  cResultHeap heap(/*orientation=*/false, mK);
  mTable->ScankNN(*mState, mK, heap, lease.Distance(), firstBlock, endBlock,
                  metadata.Bounds().mModifier, &mEntered);
}

void cPivotTablePartialkNNQuerySearcher::join(cPivotTablePartialkNNQuerySearcher& other) {
  mEntered.insert(mEntered.end(), std::make_move_iterator(other.mEntered.begin()),
                  std::make_move_iterator(other.mEntered.end()));
  other.mEntered.clear();
}

void cPivotTablePartialkNNQuerySearcher::Finish(cResultHeap& heap) {
  // Offered in the serial scan's visiting order, the items the serial scan dropped (or never
  // measured: their bounds, hence their distances, exceed its k-th distance there) are dropped
  // again, and the others change the heap exactly as they did there.
  std::sort(mEntered.begin(), mEntered.end(),
            [](const cPivotTable::cEntered& a, const cPivotTable::cEntered& b) {
              const cPivotTable::cVisit& x = a.mVisit;
              const cPivotTable::cVisit& y = b.mVisit;
              if (x.mBlock != y.mBlock) {
                return x.mBlock < y.mBlock;
              }
              if (x.mBound != y.mBound) {
                return x.mBound < y.mBound;
              }
              return x.mEntry < y.mEntry;
            });
  for (const cPivotTable::cEntered& entered : mEntered) {
    heap.Add(entered.mItem);
  }
}

cPivotTablePartialRangeQuerySearcher::cPivotTablePartialRangeQuerySearcher(
    cPivotTable* table, const cPivotTableQuery* state, double radius)
    : mRadius(radius), mTable(table), mState(state) {}

void cPivotTablePartialRangeQuerySearcher::Search(std::uint32_t firstBlock,
                                                  std::uint32_t endBlock) {
  cDistancePool::cLease lease(*mTable->TableMetadata()->DistancePool());
  mTable->ScanRange(*mState, lease.Distance(), firstBlock, endBlock, mRadius, mHits);
}

void cPivotTablePartialRangeQuerySearcher::join(cPivotTablePartialRangeQuerySearcher& other) {
  mHits.insert(mHits.end(), std::make_move_iterator(other.mHits.begin()),
               std::make_move_iterator(other.mHits.end()));
  other.mHits.clear();
}

void cPivotTablePartialRangeQuerySearcher::Finish(cResultList& result) {
  FlatIndex::AppendSortedHits(mHits, result);
}

}  // namespace QEL::Index::PivotTable
