// The pivot table's insertion: one object, objects of a source, and batches whose pivot
// distances are computed in parallel.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <functional>

#include "indexes/internal/flat_index.h"
#include "indexes/pivot_table.h"

namespace QEL::Index::PivotTable {


// Fills distances with one value per pivot, in pivot order, so index i means the same pivot in
// stored entries, queries and the pivot matrix. The caller lends the distance object and must not
// share it with another thread meanwhile, because its threshold is written here.
void cPivotTable::PivotDistances(const cDescriptorObject& object, iDistance& distance,
                                 std::vector<double>& distances) {
  cPivotTableMetadata& metadata = *TableMetadata();
  const std::vector<cDescriptorObject>& pivots = metadata.Pivots();
  distances.resize(pivots.size());
  for (std::size_t i = 0; i < pivots.size(); ++i) {
    // A leased distance may still carry the threshold of an earlier kNN scan. The bounds need
    // exact pivot distances, so the threshold is reset to -1.0, the value the scans use for no
    // early termination.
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

// Handles the half-open range begin to end with one lease for the whole range. Slot i of distances
// belongs to object i, so disjoint ranges can run on several threads without writing to the same
// vector.
void cPivotTable::ComputeObjectPivotDistancesRange(const cDescriptorObject* objects,
                                                   std::vector<double>* distances,
                                                   std::uint32_t begin, std::uint32_t end) {
  cDistancePool::cLease lease(*TableMetadata()->DistancePool());
  for (std::uint32_t i = begin; i < end; ++i) {
    PivotDistances(objects[i], lease.Distance(), distances[i]);
  }
}

// The gate of the queries: when it is false they return an empty result without touching a block.
// The caller holds the table lock, so the answer stays true during the scan.
bool cPivotTable::HoldsEntries() const {
  return IsOpened() && mCacheRegistered && EntryCount() > 0;
}

bool cPivotTable::CanInsert(const cDescriptorObject& object) const {
  return IsOpened() && !IsReadOnly() && mCacheRegistered &&
         TableMetadata()->HoldsPayload(object.Data(), object.Size());
}

// Appends one object under the exclusive table lock, which also guards mInsertDistances, a buffer
// reused from call to call. A rejected object leaves the table unchanged.
bool cPivotTable::Insert(const cDescriptorObject& object) {
  cScopedLock lock(Mutex(), /*write=*/true);
  if (!CanInsert(object)) {
    return false;
  }
  // Computed before the block is fetched, so the block lock isn't held during the distance
  // computations.
  ComputeObjectPivotDistances(object, mInsertDistances);
  cPivotTableMetadata& metadata = *TableMetadata();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  cScopedLock blockLock;
  cPivotTableBlock* block =
      mCache.GetBlock(blockLock, this, metadata.CurrentInsertBlock(), /*shared=*/false);
  if (block->Count() == 0) {
    block->Reserve(capacity);
  }
  // The id asked for may have been -1, which stands for a new block. The id actually received is
  // stored so that the next insertion continues in the same block.
  metadata.SetCurrentInsertBlock(block->BlockId());
  block->AddEntry(object, mInsertDistances.data());
  // A full block is given up at once, but its successor is created only by the next Insert.
  // BulkInsert differs here: it takes the next block immediately.
  if (block->Count() == capacity) {
    metadata.SetCurrentInsertBlock(-1);
  }
  mEntryCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool cPivotTable::BulkInsert(const cDescriptorObject* objects, std::vector<double>* distanceArrays,
                             std::uint32_t count, std::uint32_t threads) {
  (void)threads;
  // Exclusively: it moves the insert block and the counts that queries read.
  cScopedLock lock(Mutex(), /*write=*/true);
  if (!IsOpened() || IsReadOnly() || !mCacheRegistered) {
    return false;
  }
  // Every object is checked before anything is written, so a batch goes in whole or not at all.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!CanInsert(objects[i])) {
      return false;
    }
  }
  // Only the distances are computed in parallel. Ranges of 1000 objects or fewer aren't split
  // further. The entries are appended serially below, which keeps them in input order.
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
  // With a capacity of 4999, 10000 objects put into an empty table fill two blocks and leave 2
  // entries in a third. Exactly 4999 objects leave one full block and one empty block.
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
  // The radius is divided by the largest distance to bring it to the scale of the query results: a
  // radius of 5 with a largest distance of 20 becomes 0.25.
  const double radius = mCentroidRadius / (distance != nullptr ? distance->mMaxDistance : 1.0);
  cResultList nearest;
  // In centroid mode an object is kept only when nothing lies within the radius.
  const auto centroid = [&](const cDescriptorObject& object) {
    // The first object is kept because the query on an empty table returns no items. An object at
    // exactly the radius is dropped, since the comparison is strict.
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
  // A batch of 0 must be refused: with total 0 the loop would neither read the source nor end.
  if (!IsOpened() || batch < 1 || static_cast<std::size_t>(batch) > objects.size() ||
      static_cast<std::size_t>(batch) > distanceArrays.size()) {
    return -1;
  }
  const std::uint32_t payloadSize = TableMetadata()->ObjectPersistentSize() - 4;
  std::uint32_t loaded = 0;
  // A total of 0 loads until the source ends. With a batch of 1000 and a total of 2500 the limits
  // are 1000, 1000 and 500.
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
      // The end shows only after GetNext, and the object of that call isn't counted. The entries
      // read before it still form a last, shorter batch.
      if (source->mEndOfSource) {
        break;
      }
      ++n;
    }
    // On failure the batches loaded earlier stay in the table.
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

}  // namespace QEL::Index::PivotTable
