// The pivot table's storage: the metadata record, the blocks, and creating, opening (with the
// check of every block), and closing the table.

#include "indexes/pivot_table.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/array.h"
#include "foundation/fatal.h"
#include "foundation/runtime.h"
#include "indexes/internal/flat_index.h"
#include "indexes/internal/pivot_table_steps.h"
#include "massspec/distance_factory.h"

namespace QEL::Index::PivotTable {
namespace {

using FlatIndex::PrintText;

// The sum is kept in 64 bits so that SetWith and Deserialize can compare it with UINT32_MAX before
// anything is narrowed. With objectSize 20 and p 10 it gives 100 for distances, 60 for
// permutations and 140 for both. A mode above 2 would count as both, so callers reject it first.
std::uint64_t EntrySizeFor(std::uint32_t objectSize, std::uint32_t p, std::uint32_t mode) {
  const std::uint64_t perPivot = mode == kStoreDistances ? 8 : mode == kStorePermutation ? 4 : 12;
  return objectSize + perPivot * p;
}

// Whether a distance recomputed at open is the one stored: equal up to what another build of
// the same distance may round differently (NaN equals NaN).
bool SameDistance(double recomputed, double stored) {
  // A comparison with NaN is false, so without this branch a NaN stored by the build would be
  // reported as a mismatch even when the recomputation gives NaN again.
  if (std::isnan(recomputed) || std::isnan(stored)) {
    return std::isnan(recomputed) && std::isnan(stored);
  }
  // The floor of 1.0 makes the tolerance absolute for small values and relative for large ones:
  // 0.5 may differ by 1e-6, while 2000 may differ by 0.002.
  const double scale = std::max({1.0, std::fabs(recomputed), std::fabs(stored)});
  return std::fabs(recomputed - stored) <= 1e-6 * scale;
}

std::uint64_t ReadUInt64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Starts at the highest byte and shifts down to the lowest, which reads little-endian data
  // whatever the host's byte order or the pointer's alignment. The bytes 01 02 followed by zeros
  // give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

}  // namespace

// Writes the indexes 0 to n - 1 into out, ordered by ascending value: {0.7, 0.2, 0.5} gives {1, 2,
// 0}. The values are first copied into a cArray, the form SortIndexesByDistance takes, so the
// caller's array stays as it is. out must have room for n indexes.
void PermutationOf(const double* values, std::uint32_t n, std::uint32_t* out) {
  cArray<double> distances;
  distances.Resize(n, /*keep=*/false);
  distances.SetCount(n);
  std::copy_n(values, n, distances.Items());
  cArray<unsigned int> permutation;
  SortIndexesByDistance(distances, permutation);
  std::copy_n(permutation.Items(), n, out);
}

// ---------------------------------------------------------------------------------------------
// cPivotTableMetadata

cPivotTableMetadata::cPivotTableMetadata() {
  SetHeader(kHeader);
  // Chunk 0 holds the metadata record, so the blocks begin in chunk 1.
  SetFirstDataChunk(1);
}

cPivotTableMetadata::~cPivotTableMetadata() = default;

bool cPivotTableMetadata::Set(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                              std::int32_t distanceId, const cDescriptorObject* pivots,
                              std::uint32_t p, double maxDistance, std::uint32_t storageMode) {
  // An id unknown to the factory arrives in SetWith as a null distance and is refused there,
  // before any member changes.
  return SetWith(blockSize, descriptor, cDistanceFactory::ConstructDistance(distanceId), pivots, p,
                 maxDistance, storageMode);
}

bool cPivotTableMetadata::Set(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                              const iDistance& distance, const cDescriptorObject* pivots,
                              std::uint32_t p, double maxDistance, std::uint32_t storageMode) {
  return SetWith(blockSize, descriptor, distance.Clone(), pivots, p, maxDistance, storageMode);
}

// Both Set overloads end here. The checks run first and the assignments follow, so a refused call
// leaves the former setup usable. It takes ownership of the distance, which is destroyed if the
// call is refused.
bool cPivotTableMetadata::SetWith(std::uint32_t blockSize, cDescriptorMetadata descriptor,
                                  std::unique_ptr<iDistance> distance,
                                  const cDescriptorObject* pivots, std::uint32_t p,
                                  double maxDistance, std::uint32_t storageMode) {
  const std::uint32_t objectSize = descriptor.mObjectPersistentSize;
  // The first 4 bytes of an object are its id. A smaller objectSize would make the subtraction
  // objectSize - 4 below wrap around to a huge payload size.
  if (storageMode > kStoreBoth || objectSize < 4) {
    return false;
  }
  const std::uint64_t entrySize = EntrySizeFor(objectSize, p, storageMode);
  // The record is read whole: it must stay below 4 GiB.
  const std::uint64_t tail = 12 + std::uint64_t{p} * (objectSize + 8 * std::uint64_t{p});
  // Limiting the tail to half the 32-bit range leaves the other half for the base record, and
  // keeps the 32-bit arithmetic of GetPersistentSize from wrapping for this part.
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
  // SetParameters is the first call that changes this object, so it stands last among the
  // conditions, and the null test before it must short-circuit. Nothing after this line returns
  // false.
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
      // Placeholders have the right size but no meaningful content. Deserialize replaces them when
      // the table is opened, so a matrix computed from them would say nothing about the stored
      // pivots.
      mPivots[i].Resize(objectSize - 4);
    }
  }
  // The old matrix belongs to the old pivots. Order 0 makes PivotDistance return 0 until
  // ComputePivotDistanceMatrix or Deserialize supplies a new one.
  mPivotDistanceMatrix.clear();
  mMatrixOrder = 0;
  if (maxDistance > 1.0) {
    distance->mMaxDistance = maxDistance;
  }
  mDistance = std::move(distance);
  mMaxDistance = maxDistance;
  // The pool has no prototype yet. Open hands it the distance, which leaves the caller time to
  // initialise that distance after Set.
  mDistancePool = std::make_unique<cDistancePool>(kPoolSize);
  mCurrentInsertBlock = -1;
  return true;
}

// Computes the pairs above the diagonal and mirrors them, so p pivots cost p(p-1)/2 distances, 3
// for p = 3. This relies on a symmetric distance. When building, it must run before the record is
// written, because Serialize writes zeros for a missing matrix.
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
  // The narrowing loses nothing once SetWith or Deserialize has succeeded, since both refuse entry
  // sizes above UINT32_MAX.
  return static_cast<std::uint32_t>(
      EntrySizeFor(ObjectPersistentSize(), mPivotCount, mStorageMode));
}

std::uint32_t cPivotTableMetadata::GetBlockCapacity() const {
  // The division rounds down and the rest of the block stays unused: a block of 4096 bytes with
  // entries of 100 bytes holds (4096 - 8) / 100 = 40. Call it only after a successful Set or load,
  // which ensures an entry size above zero.
  return (BlockSize() - kBlockHeaderSize) / EntrySize();
}

// The order of the fields must match Deserialize, and their total length must match
// GetPersistentSize. A change to the record has to be made in all three.
void cPivotTableMetadata::Serialize(cByteArray& buffer) const {
  cSimilarityIndexMetadata::Serialize(buffer);
  buffer.WriteInt32(mCurrentInsertBlock);
  buffer.WriteUInt32(mPivotCount);
  buffer.WriteUInt32(mStorageMode);
  for (const cDescriptorObject& pivot : mPivots) {
    assert(pivot.Size() + 4 == ObjectPersistentSize());
    pivot.Serialize(buffer);
  }
  // Goes through PivotDistance rather than the vector, so p x p values are written even when no
  // matrix exists. Once read back, such zeros count as a matrix, and VerifyPivotDistances compares
  // them with real distances.
  for (std::uint32_t i = 0; i < mPivotCount; ++i) {
    for (std::uint32_t j = 0; j < mPivotCount; ++j) {
      buffer.WriteDouble(PivotDistance(i, j));
    }
  }
}

// Reads into locals and assigns them at the end, so a failure leaves this class's own fields as
// they were, although the base part may already have been replaced. The distance, its pool and the
// bounds are not in the record and stay as Set made them.
bool cPivotTableMetadata::Deserialize(cByteArray& buffer) {
  std::int32_t current = 0;
  std::uint32_t p = 0;
  std::uint32_t mode = 0;
  if (!cSimilarityIndexMetadata::Deserialize(buffer) || !buffer.ReadInt32(current) ||
      !buffer.ReadUInt32(p) || !buffer.ReadUInt32(mode) || mode > kStoreBoth) {
    return false;
  }
  // The base record has just been read, so this is the object size stored in the file, not the one
  // given to Set.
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
  // With 5 blocks, current may be 4 or -1; with none, only -1 passes. The comparison is made in 64
  // bits so that a large block count does not turn negative.
  if (current != -1 && (blocks == 0 || current != static_cast<std::int64_t>(blocks) - 1)) {
    return false;
  }
  // The size checks above come first because p is taken from the file: these vectors are allocated
  // only after the record has proved long enough to fill them.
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
  // Setting the order together with the matrix keeps PivotDistance's row stride equal to the p
  // used when the values were written.
  mMatrixOrder = p;
  return true;
}

std::uint32_t cPivotTableMetadata::GetPersistentSize() const {
  // The 12 bytes are the insert block, the pivot count and the storage mode. For 10 pivots of 20
  // bytes the part added to the base record is 12 + 10 x (20 + 80) = 1012 bytes.
  return cSimilarityIndexMetadata::GetPersistentSize() + 12 +
         mPivotCount * (ObjectPersistentSize() + 8 * mPivotCount);
}

// Depends on the storage mode, so Open asks only after the record has been read. For example,
// storage mode 1 with the default bounds is refused, because the triangle bound needs distances.
std::string cPivotTableMetadata::UnservedBound() const {
  if (mPivotCount == 0) {
    return std::string();  // nothing is stored, every bound is 0 whatever the mode
  }
  const bool ptolemaic = mBounds.mLowerBoundMode == 1 || mBounds.mLowerBoundMode == 2;
  // Range queries always bound by the pivot bound mode, kNN queries unless Ptolemaic alone.
  const bool triangle = mBounds.mPivotBoundMode == 0 || mBounds.mPivotBoundMode == 2;
  if (!StoresDistances() && (triangle || ptolemaic)) {
    return Format(
        "storage mode %u keeps no pivot distances, but its bounds read them (lower-bound mode "
        "%u, pivot-bound mode %u)",
        mStorageMode, mBounds.mLowerBoundMode, mBounds.mPivotBoundMode);
  }
  // Pair selection 0 visits every pair and needs no permutation, so storage mode 0 serves the
  // Ptolemaic bound with that selection but not with 1 or 2.
  if (!StoresPermutation() && ptolemaic && mBounds.mPairSelection != 0) {
    return Format(
        "storage mode %u keeps no pivot permutations, but the Ptolemaic bound's pair selection "
        "%u reads them",
        mStorageMode, mBounds.mPairSelection);
  }
  return std::string();
}

bool cPivotTableMetadata::HoldsPayload(const std::uint8_t* payload, std::uint32_t size) const {
  if (size + 4 != ObjectPersistentSize()) {
    return false;
  }
  // Without residues, or with a payload that is not 16 bytes long, the size is the only condition
  // a payload has to meet.
  if (mResidues == nullptr || size != 16) {
    return true;
  }
  const std::uint64_t begin = ReadUInt64(payload);
  const std::uint64_t end = ReadUInt64(payload + 8);
  // Testing end first ensures that end + 1 cannot overflow. With 100 residues, {10, 9} passes as
  // an empty range and {99, 100} fails. An empty range at 0 would need end = -1, which as an
  // unsigned value is beyond the count and is refused.
  return end < mResidueCount && begin <= end + 1;
}

// ---------------------------------------------------------------------------------------------
// cPivotTableBlock

const cPivotTableMetadata& cPivotTableBlock::TableMetadata() const {
  assert(mMetadata != nullptr);
  // The cast is unchecked and relies on the block belonging to a cPivotTable, whose Open expects a
  // cPivotTableMetadata.
  return static_cast<const cPivotTableMetadata&>(*mMetadata);
}

// Copies the entry layout out of the metadata so that element access needs no lookup. These values
// are the strides of the parallel arrays, so they may change only while the block is empty;
// otherwise existing entries would be read at wrong offsets.
void cPivotTableBlock::Shape() {
  const cPivotTableMetadata& metadata = TableMetadata();
  mPayloadSize = metadata.ObjectPersistentSize() - 4;
  mPivots = metadata.PivotCount();
  mWithDistances = metadata.StoresDistances();
  mWithPermutation = metadata.StoresPermutation();
}

// Empties the arrays but leaves their capacity, so a reused block can be filled without allocating
// again. The layout fields keep their old values until Shape runs for the next content.
void cPivotTableBlock::Clear() {
  mIds.clear();
  mPayloads.clear();
  mDistances.clear();
  mPermutations.clear();
}

// Changes capacity only; Count stays the same. Shape must run before the reservations, as their
// sizes are multiples of the payload size and the pivot count.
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

// Distances must hold p values even in storage mode 1, where they serve only to derive the
// permutation. The block's capacity is not checked here: the caller has to move on to a new block
// at GetBlockCapacity entries, since Deserialize refuses a larger count.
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
    // The array is enlarged first and the address taken afterwards, because resize may move the
    // storage. The new entry's indexes are the last mPivots elements.
    PermutationOf(distances, mPivots, mPermutations.data() + mPermutations.size() - mPivots);
  }
  MarkDirty();
}

// The returned pointers lead into the block's vectors, so a later AddEntry, which may reallocate
// them, can invalidate the view. i must be below Count().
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

// Interleaves the parallel arrays into one record per entry, in the order Deserialize reads them.
// It writes 8 + Count() x entry size bytes and does not add the zeros that fill up the block.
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
  // The count is checked against both the capacity and the bytes left before anything is
  // allocated. A refusal here leaves the block's former content in place, unlike a failure further
  // down, which empties it.
  if (!buffer.ReadInt32(id) || !buffer.ReadUInt32(count) || count > capacity ||
      buffer.Remaining() < std::uint64_t{count} * metadata.EntrySize()) {
    return false;
  }
  Clear();
  Reserve(count);
  mBlockId = id;
  // Reserve has set the layout these sizes depend on but caps its reservation, so a block of more
  // than 4096 entries grows to its full size here. The arrays are sized in advance so that each
  // entry can be read straight into its slot.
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
    // A partly read block must not be scanned, so its entries are dropped together.
    Clear();
  }
  return read;
}

// ---------------------------------------------------------------------------------------------
// cPivotTable: storage

cPivotTable::cPivotTable(iAllocator* allocator)
    : cSimilarityIndex(CloneBlockHashPrototype()),
      mCache(allocator != nullptr ? allocator : DefaultAllocator()) {}

// Unregisters the table while mCache still exists, under the exclusive lock so that no query is in
// progress. After Close the flag is already false and nothing is left to do here.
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
  // A usable table needs chunk 0 for the metadata and chunk 1 for the blocks. Too few chunks only
  // produce a warning, and Create still returns true.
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
  // CloseFile is called instead of Close because the table's lock is already held here and Close
  // would take it a second time.
  CloseFile();
  // Set gives the distance; a metadata object without one cannot serve queries.
  assert(tableMetadata->Distance() != nullptr);
  // The assertion above disappears in release builds, so the null test is repeated, and it comes
  // before OpenFile so that no file is opened in vain.
  if (tableMetadata->Distance() == nullptr || !OpenFile(navigationPath, metadata, readOnly)) {
    return false;
  }
  // The stored storage mode against the bounds set up: a bound without its data would turn
  // every query into a full scan.
  const std::string unserved = tableMetadata->UnservedBound();
  if (!unserved.empty()) {
    PrintText(Format("Index '%s' cannot be searched: %s.\n", Name().Text(), unserved.c_str()));
    cSimilarityIndex::CloseFile();
    return false;
  }
  // The pool must be ready before the checks below, because VerifyPivotDistances leases a distance
  // from it.
  tableMetadata->DistancePool()->SetPrototype(*tableMetadata->Distance());
  tableMetadata->DistancePool()->SetMaxDistance(tableMetadata->MaxDistance());
  // A budget smaller than one block still gives one slot. 1048576 bytes with blocks of 4096 give
  // 256 slots. The upper limit is applied before the cast, since 2^32 slots would otherwise narrow
  // to 0.
  const std::uint64_t slots = std::max<std::uint64_t>(1, cacheBytes / metadata->BlockSize());
  mCacheRegistered =
      mCache.Register(*this, static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, UINT32_MAX)),
                      readOnly, preload);
  // Block checksums vouch for every block and the record for the metadata chunk, pivots and
  // matrix included: what the table stores is what its build computed.
  if (BlockChecksums() != nullptr) {
    CountVouchedEntries();
    return true;
  }
  // The order matters: VerifyContent sets the entry count and establishes that the blocks before
  // the last are full, and VerifyPivotDistances uses both to locate its sample.
  if (!VerifyContent() || !VerifyPivotDistances()) {
    CloseFile();
    return false;
  }
  return true;
}

void cPivotTable::CountVouchedEntries() {
  const cPivotTableMetadata& metadata = *TableMetadata();
  const std::uint32_t blocks = metadata.BlockCount();
  std::uint64_t entries = 0;
  if (blocks > 0) {
    // Every block but the last is full.
    cScopedLock blockLock;
    const cPivotTableBlock& last =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(blocks - 1), /*shared=*/true);
    // With 3 blocks of capacity 40 and 7 entries in the last, this gives 2 x 40 + 7 = 87 after
    // reading a single block.
    entries = std::uint64_t{blocks - 1} * metadata.GetBlockCapacity() + last.Count();
  }
  mEntryCount.store(entries, std::memory_order_relaxed);
}

bool cPivotTable::ForEachBlock(
    const std::function<bool(std::uint32_t, const cPivotTableBlock&)>& visit) {
  const std::uint32_t blocks = TableMetadata()->BlockCount();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    // The lock lives for one iteration, so at most one block is held at a time. The visitor must
    // not keep references to the block or its entries after it returns.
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
    // With a capacity of 40, the open last block may hold 0 to 39 entries and any other block must
    // hold exactly 40. A full block marked as open is refused too, because the next insertion
    // would exceed the capacity.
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

bool cPivotTable::VerifyPivotDistances() {
  const cPivotTableMetadata& metadata = *TableMetadata();
  const std::vector<cDescriptorObject>& pivots = metadata.Pivots();
  const auto p = static_cast<std::uint32_t>(pivots.size());
  cDistancePool::cLease lease(*metadata.DistancePool());
  iDistance& distance = lease.Distance();
  const auto measure = [&distance](const cDescriptorObject& a, const cDescriptorObject& b) {
    // The threshold is reset before each computation, so a value left by an earlier use of the
    // pooled distance does not carry over into the comparison.
    distance.mThreshold = -1.0;
    return distance.Compute(a, b);
  };
  for (std::uint32_t i = 0; i < p; ++i) {
    for (std::uint32_t j = i + 1; j < p; ++j) {
      const double d = measure(pivots[i], pivots[j]);
      // The distance is computed once but compared with both mirrored cells, so a stored matrix
      // that is not symmetric is noticed as well.
      if (!SameDistance(d, metadata.PivotDistance(i, j)) ||
          !SameDistance(d, metadata.PivotDistance(j, i))) {
        PrintText(
            Format("Index '%s' is damaged: pivots %u and %u lie %.9g apart, the table "
                   "stores %.9g.\n",
                   Name().Text(), i, j, d, metadata.PivotDistance(i, j)));
        return false;
      }
    }
  }
  // Storage mode 1 keeps only permutations, so there are no stored distances to compare and the
  // matrix check is the whole test.
  if (!metadata.StoresDistances() || p == 0) {
    return true;
  }
  // Entries spread evenly over the table; blocks are full but the last (VerifyContent).
  const std::uint64_t entries = EntryCount();
  const std::uint64_t checked = std::min<std::uint64_t>(entries, kCheckedEntries);
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  cDescriptorObject object;
  for (std::uint64_t k = 0; k < checked; ++k) {
    // With 100 entries and 32 checked, k = 1 gives position 3 and k = 31 gives 96, which at
    // capacity 40 is entry 16 of block 2. With 32 entries or fewer the position equals k and each
    // entry is checked. An empty table skips the loop, so there is no division by zero.
    const std::uint64_t position = k * entries / checked;
    const auto b = static_cast<std::uint32_t>(position / capacity);
    const auto i = static_cast<std::uint32_t>(position % capacity);
    cScopedLock blockLock;
    const cPivotTableBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    object = cDescriptorObject(block.EntryId(i), block.EntryPayload(i), block.PayloadSize());
    // This pointer leads into the cached block and is valid only while blockLock is held, so the
    // comparisons stay inside the same iteration.
    const double* stored = block.Entry(i).mDistances;
    for (std::uint32_t j = 0; j < p; ++j) {
      const double d = measure(object, pivots[j]);
      if (!SameDistance(d, stored[j])) {
        PrintText(
            Format("Index '%s' is damaged: entry %u of block %u lies %.9g from pivot %u, "
                   "the table stores %.9g.\n",
                   Name().Text(), i, b, d, j, stored[j]));
        return false;
      }
    }
  }
  return true;
}

// Expects the caller to hold the table's lock exclusively. The cache is unregistered before the
// base class closes the files its blocks belong to. The flag lets Open call this on a table that
// is not open, and again after a failed check.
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

}  // namespace QEL::Index::PivotTable
