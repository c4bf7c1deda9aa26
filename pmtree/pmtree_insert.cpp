/*
 * Adds objects to the PM-tree, singly or from a source, one by one or in batches. Each goes
 * through Insert, which takes the tree's exclusive lock and lets InsertLocked pick a leaf, store
 * the entry and then evict or split where the leaf is full. The context carries the object's pivot
 * distances, the path (leaf at index 0, root last) and the ground entry between these steps. A
 * caller that passes its own context supplies the pivot distances, and with chooseLeaf false also
 * the path and the parent distance.
 */
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/fatal.h"
#include "pmtree/internal/tree_steps.h"
#include "pmtree/pmtree.h"

namespace QEL::Index::PMTree {
namespace {

void PrintText(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Objects of a source must fit the tree's entries exactly.
void CheckObjectSize(const cDescriptorObject& object, const cPMTreeMetadata& metadata,
                     const cString& treeName) {
  // The 4 bytes are the object id stored ahead of the payload: with a persistent size of 28, only
  // 24 payload bytes pass.
  if (object.Size() + 4 != metadata.ObjectPersistentSize()) {
    Fatal(Format("Object %d has %u payload bytes; PM-tree '%s' stores objects of %u.", object.Id(),
                 object.Size(), treeName.Text(), metadata.ObjectPersistentSize() - 4));
  }
}

}  // namespace

// Runs one insertion per pass of the loop and goes round again only when InsertLocked evicted an
// object. With reinsertionAttempts 2, the first two passes may evict and the third, at 0, may not,
// so the loop ends. The result is that of the last pass: true when it split a node.
bool cPMTree::Insert(const cDescriptorObject& object, cPMTreeInsertConfig* config,
                     std::int32_t threads, std::int32_t reinsertionAttempts,
                     cPMTreeContext* context, bool chooseLeaf) {
  assert(config != nullptr);
  cDescriptorObject pending;
  const cDescriptorObject* current = &object;
  for (;;) {
    bool reinsert = false;
    bool split = false;
    {
      cScopedLock treeLock(Mutex(), /*write=*/true);
      if (context != nullptr) {
        split = InsertLocked(*current, config, threads, reinsertionAttempts, *context, chooseLeaf,
                             reinsert);
      } else {
        cPMTreePoolManager::cLease lease(mPoolManager);
        ComputePivotDistances(*current, lease->mPivotDistances, *lease, /*convert=*/false);
        split = InsertLocked(*current, config, threads, reinsertionAttempts, *lease, chooseLeaf,
                             reinsert);
      }
      if (reinsert) {
        // The buffer belongs to the tree, so it is emptied into a local while the lock is still
        // held; after the release another insertion could overwrite it.
        pending = std::move(mReinsertionBuffer);
        mReinsertionBuffer = cDescriptorObject();
      }
    }
    if (!reinsert) {
      return split;
    }
    // The farthest object of the full leaf goes in again, with one attempt less.
    current = &pending;
    reinsertionAttempts -= 1;
    // The caller's context describes the original object, so the evicted one gets a leased
    // context, its own pivot distances and a full leaf choice.
    context = nullptr;
    chooseLeaf = true;
  }
}

// Expects the tree's lock to be held exclusively. True means a split happened. False covers a
// plain insertion, an eviction (reinsert is then set), and a wrong payload size or unknown leaf
// policy, where nothing is stored.
bool cPMTree::InsertLocked(const cDescriptorObject& object, cPMTreeInsertConfig* config,
                           std::int32_t threads, std::int32_t reinsertionAttempts,
                           cPMTreeContext& context, bool chooseLeaf, bool& reinsert) {
  cPMTreeMetadata& metadata = *TreeMetadata();
  if (object.Size() + 4 != metadata.ObjectPersistentSize()) {
    return false;
  }
  context.PrepareForInsertion(metadata.DescriptorMetadata(),
                              std::max(metadata.InnerNodeCapacity(), metadata.LeafNodeCapacity()));
  const std::int32_t root = static_cast<std::int32_t>(metadata.mRootNodeId);
  double d = 0.0;
  if (chooseLeaf) {
    switch (config->mLeafSelection) {
      case 0:
        d = ChooseLeafSingleWay(object, context, root, threads);
        break;
      case 1:
        d = ChooseLeafMultiWay(object, context, root, threads, /*preferRoom=*/false);
        break;
      case 2:
        d = ChooseLeafMultiWay(object, context, root, threads, /*preferRoom=*/true);
        break;
      default:
        return false;
    }
  } else {
    d = context.mGroundEntry.mParentDistance;
  }
  context.mGroundEntry.mObject = object;
  context.mGroundEntry.mParentDistance = d;

  cScopedLock handle;
  cPMTreeLeafNode* leaf = FetchLeaf(handle, context.mPath[0].mNodeId, /*shared=*/false);
  leaf->AddEntry(context.mGroundEntry);
  const std::uint32_t leafCapacity = metadata.LeafNodeCapacity();

  // Eviction needs a parent level, a leaf filled to capacity and an entry strictly farther out
  // than the new one, so the object just added is never the one that leaves.
  if (reinsertionAttempts >= 1 && metadata.mHeight >= 1 && leaf->Count() >= leafCapacity &&
      leaf->Farthest().mParentDistance > d) {
    // Reinsertion: the farthest object leaves, the radii on the path shrink to what remains,
    // and the object is inserted again once the tree's lock is released.
    mReinsertionBuffer = leaf->Farthest().mObject;
    // Entries are ordered by distance to parent, so the last one is the farthest, and after its
    // removal the new last one gives the leaf's radius.
    leaf->RemoveEntry(leaf->Count() - 1);
    double radius = leaf->Farthest().mParentDistance;
    for (std::uint32_t level = 1; level <= metadata.mHeight; ++level) {
      handle.release();
      const cPMTreePathItem& item = context.mPath[level];
      cPMTreeInnerNode* node = FetchInner(handle, item.mNodeId, level, /*shared=*/false);
      cPMTreeRoutingEntry& entry = node->Indexed(item.mPosition);
      if (radius < entry.Radius()) {
        entry.SetRadius(radius);
      }
      node->MarkDirty();
      if (level < metadata.mHeight) {
        radius = node->GetCoveringRadius();
      }
    }
    reinsert = true;
    return false;
  }

  context.mSplit = false;
  // A node is split as soon as it reaches capacity, not when it exceeds it: with a capacity of 10,
  // the ninth entry returns here and the tenth goes on to split.
  if (leaf->Count() < leafCapacity) {
    return false;
  }
  context.mSplit = true;
  cPMTreeSplitState state;
  state.mEntry1 = &context.mRoutingEntry1;
  state.mEntry2 = &context.mRoutingEntry2;
  state.mLevel = 0;
  state.mThreads = threads;
  state.mConfig = config;
  cPMTreeInnerNode* parent = Split(handle, leaf, state, context);
  while (parent->Count() >= metadata.InnerNodeCapacity()) {
    state.mLevel = static_cast<std::uint32_t>(parent->Level());
    parent = Split(handle, parent, state, context);
  }
  TightenRadii(handle, parent, context, 0.0);
  return true;
}

// Walks up mPath, lowering each parent entry to the covering radius of the node below, and stops
// at the first entry that would not shrink, since its node then stays as it was. With a null node
// the walk starts at level 1 and x is the leaf's radius.
double cPMTree::TightenRadii(cScopedLock& handle, cPMTreeInnerNode* node, cPMTreeContext& context,
                             double x) {
  const cPMTreeMetadata& metadata = *TreeMetadata();
  std::uint32_t level = node != nullptr ? static_cast<std::uint32_t>(node->Level()) + 1 : 1;
  while (level <= metadata.mHeight) {
    if (node != nullptr) {
      x = node->GetCoveringRadius();
      handle.release();
    }
    const cPMTreePathItem& item = context.mPath[level];
    node = FetchInner(handle, item.mNodeId, level, /*shared=*/false);
    cPMTreeRoutingEntry& entry = node->Indexed(item.mPosition);
    if (!(x < entry.Radius())) {
      break;
    }
    entry.SetRadius(x);
    node->MarkDirty();
    ++level;
  }
  return x;
}

// Inserts each object as it is read; a count of 0 reads until the source ends. Returns -1 for an
// unknown leaf policy, otherwise 0.
int cPMTree::InsertFromSource(iDescriptorObjectSource* source, cPMTreeInsertConfig* config,
                              std::uint32_t count, std::int32_t threads, std::int32_t firstId) {
  assert(source != nullptr && config != nullptr);
  // An unknown policy stores nothing: the objects would be counted, not stored.
  if (const std::string problem = config->LeafSelectionProblem(); !problem.empty()) {
    PrintText(problem + "\n");
    return -1;
  }
  cPMTreeMetadata& metadata = *TreeMetadata();
  cDescriptorObject object;
  object.Resize(metadata.ObjectPersistentSize() - 4);
  std::uint32_t inserted = 0;
  for (std::uint32_t i = 0;;) {
    if (i % 5000 == 0) {
      PrintText(".");
    }
    object.SetId(firstId + static_cast<std::int32_t>(i));
    source->GetNext(&object);
    if (source->mEndOfSource) {
      break;
    }
    // Checked ahead of Insert because InsertLocked answers a wrong size with false, which would
    // look like an insertion without a split and still be counted.
    CheckObjectSize(object, metadata, Name());
    Insert(object, config, threads, config->mRIAttempts, nullptr, /*chooseLeaf=*/true);
    ++inserted;
    ++metadata.mObjectCount;
    ++i;
    if (count != 0 && i >= count) {
      break;
    }
  }
  PrintText(Format("CENTROIDS(%.6f): %u\n", mCentroidRadius / metadata.Distance()->mMaxDistance,
                   inserted));
  PrintText(Format(" %i, %i, ", config->mCounters[0], config->mCounters[1]));
  return 0;
}

// Reads up to batchSize objects, then inserts them in order. An object that ranks the first pivots
// by distance just as its predecessor in the batch did tries the predecessor's level-1 node before
// a full descent is made.
int cPMTree::BatchInsert(iDescriptorObjectSource* source, cPMTreeInsertConfig* config,
                         std::uint32_t count, std::int32_t threads, std::int32_t firstId,
                         std::uint32_t batchSize) {
  assert(source != nullptr && config != nullptr);
  if (const std::string problem = config->LeafSelectionProblem(); !problem.empty()) {
    PrintText(problem + "\n");
    return -1;
  }
  cPMTreeMetadata& metadata = *TreeMetadata();
  const std::uint32_t length =
      config->mPermutationLength > 0 ? static_cast<std::uint32_t>(config->mPermutationLength) : 0;
  // The permutation indexes the inner pivots: without enough of them no descent is reused.
  const bool permutations = length > 0 && cPMTreeMetadata::InnerPivotsCount >= length &&
                            metadata.Pivots().size() >= length;
  // A batch size of 0 would read nothing and never clear the reading flag, so at least one slot is
  // used.
  const std::uint32_t ring = std::max<std::uint32_t>(1, batchSize);
  cPMTreePoolManager::cLease context(mPoolManager);
  context->PrepareForInsertion(metadata.DescriptorMetadata(),
                               std::max(metadata.InnerNodeCapacity(), metadata.LeafNodeCapacity()));
  std::vector<cDescriptorObject> objects(ring);
  std::vector<std::vector<double>> pivotDistances(ring);
  std::vector<std::vector<std::uint32_t>> orders(ring);

  bool reading = true;
  for (std::uint32_t i = 0; reading;) {
    std::uint32_t read = 0;
    while (read < ring) {
      if (i % 5000 == 0) {
        PrintText(".");
      }
      cDescriptorObject& object = objects[read];
      object.Resize(metadata.ObjectPersistentSize() - 4);
      object.SetId(firstId + static_cast<std::int32_t>(i));
      source->GetNext(&object);
      if (source->mEndOfSource) {
        reading = false;
        break;
      }
      CheckObjectSize(object, metadata, Name());
      std::vector<double>& distances = pivotDistances[read];
      distances.assign(cPMTreeMetadata::InnerPivotsCount, 0.0);
      std::vector<std::uint32_t>& order = orders[read];
      order.clear();
      if (permutations) {
        for (std::uint32_t p = 0; p < cPMTreeMetadata::InnerPivotsCount; ++p) {
          distances[p] = metadata.ComputeDistance(object, metadata.Pivots()[p], *context);
        }
        for (std::uint32_t p = 0; p < length; ++p) {
          order.push_back(p);
        }
        // Positions by ascending pivot distance: each later, strictly nearer pivot is swapped in.
        for (std::uint32_t a = 0; a < length; ++a) {
          // Pivot distances 5, 2, 9 turn the order 0, 1, 2 into 1, 0, 2.
          for (std::uint32_t b = a + 1; b < length; ++b) {
            if (distances[order[b]] < distances[order[a]]) {
              std::swap(order[a], order[b]);
            }
          }
        }
      }
      ++read;
      ++i;
      if (count != 0 && i >= count) {
        reading = false;
        break;
      }
    }
    for (std::uint32_t r = 0; r < read; ++r) {
      const cDescriptorObject& object = objects[r];
      context->mPivotDistances = pivotDistances[r];
      // The first object of a batch has no predecessor to match, and a split in the previous
      // insertion may have moved entries away from the recorded path.
      const bool reuse = permutations && metadata.mHeight >= 2 && r > 0 && !context->mSplit &&
                         orders[r] == orders[r - 1];
      bool reused = false;
      if (reuse) {
        cPMTreePathItem& item = context->mPath[1];
        // The distance to the routing object above this node is not known, so kNoParent makes
        // ChooseSubtree measure every entry.
        double distance = kNoParent;
        std::uint32_t position = 0;
        bool contained = false;
        std::int32_t child = 0;
        {
          // The lock ends with this block, as the loop below fetches the same node again.
          cScopedLock lock;
          cPMTreeInnerNode* node = FetchInner(lock, item.mNodeId, 1, /*shared=*/false);
          child = ChooseSubtree(*node, object, distance, position, contained, *context, threads);
        }
        if (contained) {
          context->mPath[0].mNodeId = child;
          item.mPosition = position;
          context->mGroundEntry.mParentDistance = distance;
          // The higher balls were not tested against this object, so their radii are raised where
          // needed before it is stored; at level 1 the distance is already known.
          for (std::uint32_t level = 1; level <= metadata.mHeight; ++level) {
            const cPMTreePathItem& step = context->mPath[level];
            cScopedLock lock;
            cPMTreeInnerNode* node = FetchInner(lock, step.mNodeId, level, /*shared=*/false);
            cPMTreeRoutingEntry& entry = node->Indexed(step.mPosition);
            const double toRouting =
                level == 1 ? distance : metadata.ComputeDistance(object, entry.mObject, *context);
            if (entry.RaiseRadius(toRouting)) {
              node->MarkDirty();
            }
          }
          Insert(object, config, threads, config->mRIAttempts, context.Get(),
                 /*chooseLeaf=*/false);
          reused = true;
        }
      }
      if (!reused) {
        Insert(object, config, threads, config->mRIAttempts, context.Get(), /*chooseLeaf=*/true);
      }
      ++metadata.mObjectCount;
    }
  }
  PrintText(Format(" %i, %i, ", config->mCounters[0], config->mCounters[1]));
  return 0;
}

}  // namespace QEL::Index::PMTree
