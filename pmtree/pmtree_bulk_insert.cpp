// Parallel bulk insertion: batches of objects placed into their leaves by TBB tasks without
// splitting; per leaf that would fill, only the nearest waiting object goes through Insert.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>

#include "foundation/fatal.h"
#include "pmtree/internal/tree_steps.h"
#include "pmtree/pmtree.h"

namespace QEL::Index::PMTree {
namespace {

void PrintText(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The TBB body of a placement pass: each range of order positions placed by one task.
class cPartialBulkInsertion {
 public:
  cPartialBulkInsertion(cPMTree* tree, cPMTreeBulkInsertionBatch* batch)
      : mTree(tree), mBatch(batch) {}
  void operator()(const tbb::blocked_range<std::uint32_t>& range) const {
    mTree->ParallelBulkInsertion(mBatch, range.begin(), range.end());
  }

 private:
  cPMTree* mTree;                      // not owned
  cPMTreeBulkInsertionBatch* mBatch;   // not owned; each slot written by one task only
};

}  // namespace

bool cPMTree::ParallelInsertFromSource(iDescriptorObjectSource* source,
                                       cPMTreeBulkInsertionBatch* batch, std::uint32_t count) {
  assert(source != nullptr && batch != nullptr);
  // An unknown policy places nothing: the batch would be passed over forever.
  if (const std::string problem = batch->mConfig->LeafSelectionProblem(); !problem.empty()) {
    PrintText(problem + "\n");
    return false;
  }
  cPMTreeMetadata& metadata = *TreeMetadata();
  cPMTreeBulkInsertionBatch& b = *batch;
  const auto isFree = [&b](std::uint32_t position) {
    return b.mObjects[b.mOrder[position]].Id() == -1;
  };
  std::uint32_t n = 0;
  for (std::uint32_t i = 0;;) {
    if (i % 5000 == 0) {
      PrintText(".");
    }
    if (n == b.mCount) {
      BulkInsertBatch(batch);
      n = 0;
    }
    std::uint32_t p = n;
    while (p < b.mCount && !isFree(p)) {
      ++p;
    }
    if (p == b.mCount) {
      // Cannot happen (every slot before n holds an object), but a full batch is passed.
      BulkInsertBatch(batch);
      n = 0;
      continue;
    }
    cDescriptorObject& object = b.mObjects[b.mOrder[p]];
    object.SetId(static_cast<std::int32_t>(i));
    source->GetNext(&object);
    if (source->mEndOfSource) {
      object.SetId(-1);
      break;
    }
    if (object.Size() + 4 != metadata.ObjectPersistentSize()) {
      Fatal(Format("Object %d has %u payload bytes; PM-tree '%s' stores objects of %u.",
                   object.Id(), object.Size(), Name().Text(),
                   metadata.ObjectPersistentSize() - 4));
    }
    ++metadata.mObjectCount;
    n = p + 1;
    while (n < b.mCount && !isFree(n)) {
      ++n;
    }
    ++i;
    if (count != 0 && i >= count) {
      break;
    }
  }
  for (std::uint32_t p = 0; p < b.mCount; ++p) {
    const cDescriptorObject& object = b.mObjects[b.mOrder[p]];
    if (object.Id() != -1) {
      Insert(object, b.mConfig, b.mThreads, 0, nullptr, /*chooseLeaf=*/true);
    }
  }
  return true;
}

bool cPMTree::BulkInsertBatch(cPMTreeBulkInsertionBatch* batch) {
  cPMTreeBulkInsertionBatch& b = *batch;
  std::uint32_t divisor = 0;
  if (b.mThreads < 1) {
    b.mThreads = 4;
    divisor = 16;
  } else {
    divisor = 4 * static_cast<std::uint32_t>(b.mThreads);
  }
  if (b.mCount != 0) {
    const std::uint32_t grain = std::max<std::uint32_t>(1, b.mCount / divisor);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, b.mCount, grain),
                      cPartialBulkInsertion(this, batch), tbb::auto_partitioner());
  }
  // Conflicts: per target leaf only the nearest waiting object (the earliest in order on ties)
  // keeps its target.
  std::uint32_t waiting = b.Compact();
  for (std::uint32_t p = 0; p < waiting; ++p) {
    std::uint32_t winner = b.mOrder[p];
    const std::int32_t target = b.mTargets[winner];
    if (target == -1) {
      continue;
    }
    for (std::uint32_t q = p + 1; q < waiting; ++q) {
      const std::uint32_t other = b.mOrder[q];
      if (b.mTargets[other] != target) {
        continue;
      }
      if (b.mDistances[winner] > b.mDistances[other]) {
        b.mTargets[winner] = -1;
        winner = other;
      } else {
        b.mTargets[other] = -1;
      }
    }
  }
  waiting = b.Compact();
  for (std::uint32_t p = 0; p < waiting; ++p) {
    const std::uint32_t slot = b.mOrder[p];
    if (b.mTargets[slot] == -1) {
      continue;
    }
    Insert(b.mObjects[slot], b.mConfig, b.mThreads, 0, nullptr, /*chooseLeaf=*/true);
    b.mObjects[slot].SetId(-1);
    b.mTargets[slot] = -1;
  }
  return true;
}

bool cPMTree::ParallelBulkInsertion(cPMTreeBulkInsertionBatch* batch, std::uint32_t begin,
                                    std::uint32_t end) {
  cPMTreeBulkInsertionBatch& b = *batch;
  const cPMTreeMetadata& metadata = *TreeMetadata();
  const std::uint32_t leafCapacity = metadata.LeafNodeCapacity();
  cPMTreePoolManager::cLease context(mPoolManager);
  context->PrepareForInsertion(metadata.DescriptorMetadata(),
                               std::max(metadata.InnerNodeCapacity(), leafCapacity));
  const auto root = static_cast<std::int32_t>(metadata.mRootNodeId);
  for (std::uint32_t p = begin; p < end; ++p) {
    const std::uint32_t slot = b.mOrder[p];
    cDescriptorObject& object = b.mObjects[slot];
    ComputePivotDistances(object, context->mPivotDistances, *context, /*convert=*/false);
    double d = 0.0;
    switch (b.mConfig->mLeafSelection) {
      case 0:
        d = ChooseLeafSingleWay(object, *context, root, b.mThreads);
        break;
      case 1:
        d = ChooseLeafMultiWay(object, *context, root, b.mThreads, /*preferRoom=*/false);
        break;
      case 2:
        d = ChooseLeafMultiWay(object, *context, root, b.mThreads, /*preferRoom=*/true);
        break;
      default:
        PrintText("cPMTreeParallelBulkInsertion: NO construction policy selected !\n");
        return false;
    }
    b.mDistances[slot] = d;
    cScopedLock lock;
    cPMTreeLeafNode* leaf = FetchLeaf(lock, context->mPath[0].mNodeId, /*shared=*/false);
    // An object that would fill the leaf waits, unless it is nearer than the farthest entry,
    // which then waits in its place.
    if (leaf->Count() + 1 >= leafCapacity && !(d < leaf->Farthest().mParentDistance)) {
      b.mTargets[slot] = leaf->NodeId();
      continue;
    }
    context->mGroundEntry.mObject = object;
    context->mGroundEntry.mParentDistance = d;
    leaf->AddEntry(context->mGroundEntry);
    if (leaf->Count() < leafCapacity) {
      b.mTargets[slot] = -1;
      object.SetId(-1);
      continue;
    }
    const cPMTreeGroundEntry& farthest = leaf->Farthest();
    object = farthest.mObject;
    b.mDistances[slot] = farthest.mParentDistance;
    b.mTargets[slot] = leaf->NodeId();
    leaf->RemoveEntry(leaf->Count() - 1);
  }
  return true;
}

}  // namespace QEL::Index::PMTree
