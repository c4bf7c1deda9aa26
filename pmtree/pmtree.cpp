/*
 * Carries a tree through creation, opening and closing, and gives the rest of the index its access
 * to nodes. Create and Open both go through OpenFile, which closes whatever was open, opens the
 * files, equips the worker contexts and registers the tree with the inner and leaf caches;
 * UnregisterFromCaches undoes this. Nodes are then reached by id through FetchNode, which checks
 * the level, or made by NewNode, and stay valid only while the caller's lock holds them. The batch
 * bookkeeping of the bulk insertion and a few diagnostic walks over the tree are here too.
 */
#include "pmtree/pmtree.h"

#include <sys/time.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>

#include "foundation/fatal.h"
#include "foundation/multifile.h"

namespace QEL::Index::PMTree {
namespace {

void PrintText(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string Indent(std::uint32_t depth) {
  std::string text;
  for (std::uint32_t i = 0; i < depth; ++i) {
    text += "  ";
  }
  return text;
}

}  // namespace

std::int32_t GetTimeMs() {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) {
    return 0;
  }
  // The sum is unsigned, so overflow wraps by definition: 5 s and 250,000 µs give 5250, while
  // present-day epoch seconds exceed 32 bits once multiplied. A reading may therefore be negative,
  // and only the difference of two readings means anything.
  const auto ms = static_cast<std::uint32_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint32_t>(now.tv_usec) / 1000u;
  return static_cast<std::int32_t>(ms);
}

cPMTreeBulkInsertionBatch::cPMTreeBulkInsertionBatch(cPMTreeInsertConfig* config,
                                                     std::int32_t threads, std::uint32_t count,
                                                     std::uint32_t payloadBytes)
    : mConfig(config), mThreads(threads), mCount(std::max<std::uint32_t>(1, count)) {
  // The vectors are sized here and not in the initialiser list because mCount is declared after
  // them and would still be unset there. The sizes must come from mCount, not count, which may be
  // 0.
  mObjects.resize(mCount);
  mDistances.assign(mCount, 0.0);
  mTargets.assign(mCount, -1);
  mOrder.resize(mCount);
  for (std::uint32_t i = 0; i < mCount; ++i) {
    mObjects[i].Resize(payloadBytes);
    mObjects[i].SetId(-1);
    mOrder[i] = i;
  }
}

// Two positions close in from both ends and swap a slot without a target for one with a target.
// Only mOrder changes; objects, distances and targets stay in their slots. With targets {-1, 7,
// -1, 9} and order 0 1 2 3, positions 0 and 3 swap, giving 3 1 2 0 and a result of 2. The relative
// order of the slots is not kept.
std::uint32_t cPMTreeBulkInsertionBatch::Compact() {
  const auto hasTarget = [this](std::uint32_t position) {
    return mTargets[mOrder[position]] != -1;
  };
  // Without this guard an mCount of 0 would wrap j to the largest 32-bit value.
  if (mCount > 0) {
    std::uint32_t i = 0;
    std::uint32_t j = mCount - 1;
    while (i < j) {
      if (hasTarget(i)) {
        ++i;
        continue;
      }
      while (j > i && !hasTarget(j)) {
        --j;
      }
      // When j has come down to i, no position from i on has a target, and the outer loop ends.
      if (j > i) {
        std::swap(mOrder[i], mOrder[j]);
        --j;
        ++i;
      }
    }
  }
  // Counted in a pass of its own, since the loop above can stop with i and j on a position it has
  // not tested.
  std::uint32_t targets = 0;
  for (std::uint32_t p = 0; p < mCount; ++p) {
    targets += hasTarget(p) ? 1 : 0;
  }
  return targets;
}

cPMTree::cPMTree(cPMTreeInnerNodeCache* innerNodeCache, cPMTreeLeafNodeCache* leafNodeCache)
    : cSimilarityIndex(CloneBlockHashPrototype()),
      mInnerNodeCache(innerNodeCache),
      mLeafNodeCache(leafNodeCache) {
  assert(mInnerNodeCache != nullptr && mLeafNodeCache != nullptr);
}

cPMTree::~cPMTree() {
  mLeafNodeCache->Unregister(this);
  mInnerNodeCache->Unregister(this);
}

bool cPMTree::Create(const cString& name, const cString& directoryList,
                     const cString& extensionList, cIndexMetadata* metadata) {
  cScopedLock treeLock(Mutex(), /*write=*/true);
  auto* treeMetadata = dynamic_cast<cPMTreeMetadata*>(metadata);
  assert(treeMetadata != nullptr);
  if (!cIndex::Create(name, directoryList, extensionList, metadata)) {
    return false;
  }
  if (Multifile().GetChunkCount() < 3) {
    PrintText(Format("\nWarning: no data chunk defined for created PM-tree '%s'!\n", name.Text()));
  }
  const cString navigationPath(Name());
  // Calls OpenFile and not Open, because the tree's writer lock is already held here. Ten blocks
  // of cache give 10 / 8 = 1 inner slot and 7 leaf slots.
  if (!OpenFile(navigationPath, std::uint64_t{10} * treeMetadata->BlockSize(), treeMetadata,
                /*readOnly=*/false, /*preload=*/false)) {
    return false;
  }
  {
    // The scope ends the hold on the new root before UnregisterFromCaches takes the tree out of
    // the caches. Root id and height must be in the metadata by then, as closing saves it.
    cScopedLock handle;
    cPMTreeLeafNode* root = NewNode<cPMTreeGroundEntry>(handle);
    root->SetLevel(0);
    root->MarkDirty();
    treeMetadata->mRootNodeId = static_cast<std::uint32_t>(root->NodeId());
    treeMetadata->mHeight = 0;
  }
  UnregisterFromCaches();
  return true;
}

bool cPMTree::Open(const cString& navigationPath, std::uint64_t cacheBytes,
                   cPMTreeMetadata* metadata, bool readOnly, bool preload) {
  cScopedLock treeLock(Mutex(), /*write=*/true);
  return OpenFile(navigationPath, cacheBytes, metadata, readOnly, preload);
}

bool cPMTree::OpenFile(const cString& navigationPath, std::uint64_t cacheBytes,
                       cPMTreeMetadata* metadata, bool readOnly, bool preload) {
  assert(metadata != nullptr);
  const cString path(navigationPath);  // the argument may be this tree's own name
  UnregisterFromCaches();
  if (!cIndex::OpenFile(path, metadata, readOnly)) {
    return false;
  }
  // Must follow cIndex::OpenFile, which fills the metadata that the distance and the modifiers are
  // taken from.
  mPoolManager.SetIndexDistances(metadata->Distance());
  mPoolManager.SetCounter(metadata);
  if (mModifiersSet) {
    mPoolManager.SetModifiers(metadata->Modifier(), metadata->Modifiers());
  }
  // Integer division drops remainders twice: 1023 blocks give 127 inner and 7 x 127 = 889 leaf
  // slots, and fewer than 8 blocks give 0 for both.
  const std::uint64_t blocks = cacheBytes / metadata->BlockSize();
  const std::uint64_t inner = blocks / 8;
  // Saturates, since a plain cast of a huge slot count would keep only its low 32 bits. The
  // product 7 x inner is still formed in 64 bits.
  const auto clamp = [](std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
  };
  mInnerNodeCache->Register(*this, clamp(inner), readOnly, preload);
  mLeafNodeCache->Register(*this, clamp(7 * inner), readOnly, preload);
  return true;
}

void cPMTree::Close() {
  cScopedLock treeLock(Mutex(), /*write=*/true);
  UnregisterFromCaches();
}

// The files close last, because the caches still need them to write dirty nodes back. The callers
// hold the tree's writer lock.
void cPMTree::UnregisterFromCaches() {
  mLeafNodeCache->Unregister(this);
  mInnerNodeCache->Unregister(this);
  CloseFile();
}

template <typename Entry>
cPMTreeNode<Entry>* cPMTree::FetchNode(cScopedLock& lock, std::int32_t id, std::uint32_t level,
                                       bool shared) {
  cPMTreeNode<Entry>* node = nullptr;
  if constexpr (cPMTreeNode<Entry>::kInner) {
    node = mInnerNodeCache->GetBlock(lock, this, id, shared);
  } else {
    node = mLeafNodeCache->GetBlock(lock, this, id, shared);
  }
  if (node->Level() != static_cast<std::int32_t>(level)) {
    // Copied out before the release, after which the node is no longer held and must not be read.
    const std::int32_t found = node->Level();
    lock.release();
    Fatal(Format("Node %d of PM-tree '%s' is damaged: it has level %d where %u was expected.", id,
                 Name().Text(), found, level));
  }
  return node;
}

// The id -1 asks the cache for a new block, held exclusively. The caller has to set the level and
// mark the node dirty, as Create does; FetchNode later ends the process on a wrong level.
template <typename Entry>
cPMTreeNode<Entry>* cPMTree::NewNode(cScopedLock& lock) {
  if constexpr (cPMTreeNode<Entry>::kInner) {
    return mInnerNodeCache->GetBlock(lock, this, -1, /*shared=*/false);
  } else {
    return mLeafNodeCache->GetBlock(lock, this, -1, /*shared=*/false);
  }
}

// The templates are defined only in this source file, so other translation units can link to them
// only through these instantiations.
template cPMTreeInnerNode* cPMTree::FetchNode<cPMTreeRoutingEntry>(cScopedLock&, std::int32_t,
                                                                   std::uint32_t, bool);
template cPMTreeLeafNode* cPMTree::FetchNode<cPMTreeGroundEntry>(cScopedLock&, std::int32_t,
                                                                 std::uint32_t, bool);
template cPMTreeInnerNode* cPMTree::NewNode<cPMTreeRoutingEntry>(cScopedLock&);
template cPMTreeLeafNode* cPMTree::NewNode<cPMTreeGroundEntry>(cScopedLock&);

cPMTreeInnerNode* cPMTree::FetchInner(cScopedLock& lock, std::int32_t id, std::uint32_t level,
                                      bool shared) {
  return FetchNode<cPMTreeRoutingEntry>(lock, id, level, shared);
}

cPMTreeLeafNode* cPMTree::FetchLeaf(cScopedLock& lock, std::int32_t id, bool shared) {
  return FetchNode<cPMTreeGroundEntry>(lock, id, 0, shared);
}

void cPMTree::ComputePivotDistances(const cDescriptorObject& object, std::vector<double>& out,
                                    cPMTreeContext& context, bool convert) {
  const std::vector<cDescriptorObject>& pivots = TreeMetadata()->Pivots();
  // The larger of the two pivot counts serves inner nodes and leaves with one vector, capped by
  // the pivots present: counts 4 and 6 with 5 pivots give 5. Without pivots, out ends up empty.
  const std::size_t n =
      std::min<std::size_t>(std::max(cPMTreeMetadata::InnerPivotsCount,
                                     cPMTreeMetadata::LeafPivotsCount),
                            pivots.size());
  out.resize(n);
  const cSPModifier* selected = context.SelectedModifier();
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = TreeMetadata()->ComputeDistance(object, pivots[i], context);
    if (convert && selected != nullptr) {
      // The stored-space value is first mapped back to the distance's own units, otherwise the
      // selected modifier would be applied on top of the index modifier. A selected modifier thus
      // requires context.mModifier to be set.
      out[i] = selected->Modify(context.mModifier->Inverse(out[i]));
    }
  }
}

// The level counts only together with an explicit nodeId and must then be that node's true level,
// or the fetch ends the process.
void cPMTree::Print(std::int32_t nodeId, std::uint32_t level) {
  if (nodeId == -1) {
    PrintText("\n");
    nodeId = static_cast<std::int32_t>(TreeMetadata()->mRootNodeId);
    level = TreeMetadata()->mHeight;
  }
  PrintNode(nodeId, level);
}

void cPMTree::PrintNode(std::int32_t nodeId, std::uint32_t level) {
  const cPMTreeMetadata& metadata = *TreeMetadata();
  // The root prints at depth 0; at height 2 a leaf is indented by 2 steps, four spaces. A level
  // above mHeight would wrap the unsigned difference.
  const std::string indent = Indent(metadata.mHeight - level);
  cScopedLock lock;
  if (level > 0) {
    const cPMTreeInnerNode* node = FetchInner(lock, nodeId, level, /*shared=*/true);
    for (std::uint32_t i = 0; i < node->Count(); ++i) {
      const cPMTreeRoutingEntry& entry = node->Indexed(i);
      // Root entries hold the kNoParent marker instead of a distance, so 0 is printed for them.
      const double toParent = level == metadata.mHeight ? 0.0 : entry.mParentDistance;
      PrintText(
          indent + Format("Id:%i, D2P:%.2f, Rad:%.2f, Ptr:%i, DS:%i\n", entry.mObject.Id(),
                          toParent, entry.Radius(), entry.mChildNodeId,
                          static_cast<int>(entry.mObject.Size())));
      // The recursion runs with this node's shared lock still held, so a whole path from the start
      // node down is locked while a leaf prints.
      PrintNode(entry.mChildNodeId, level - 1);
    }
    return;
  }
  const cPMTreeLeafNode* node = FetchLeaf(lock, nodeId, /*shared=*/true);
  for (std::uint32_t i = 0; i < node->Count(); ++i) {
    const cPMTreeGroundEntry& entry = node->Indexed(i);
    PrintText(indent +
                                Format("%.2f Id:%i\n", entry.mParentDistance, entry.mObject.Id()));
  }
  PrintText(indent + Format("Count:%i (Capacity:%i) \n",
                                              static_cast<int>(node->Count()),
                                              static_cast<int>(metadata.LeafNodeCapacity())));
}

void cPMTree::TestLeafObjects(std::int32_t nodeId, std::uint32_t level) {
  if (nodeId == -1) {
    nodeId = static_cast<std::int32_t>(TreeMetadata()->mRootNodeId);
    level = TreeMetadata()->mHeight;
  }
  if (level > 0) {
    std::vector<std::int32_t> children;
    {
      // Only the child ids leave this scope, so no inner node stays locked while the subtrees are
      // queried.
      cScopedLock lock;
      const cPMTreeInnerNode* node = FetchInner(lock, nodeId, level, /*shared=*/true);
      for (std::uint32_t i = 0; i < node->Count(); ++i) {
        children.push_back(node->Indexed(i).mChildNodeId);
      }
    }
    for (const std::int32_t child : children) {
      TestLeafObjects(child, level - 1);
    }
    return;
  }
  // The objects are copied out first: the queries fetch this leaf too.
  std::vector<cDescriptorObject> objects;
  {
    cScopedLock lock;
    const cPMTreeLeafNode* node = FetchLeaf(lock, nodeId, /*shared=*/true);
    for (std::uint32_t i = 0; i < node->Count(); ++i) {
      objects.push_back(node->Indexed(i).mObject);
    }
  }
  if (!objects.empty()) {
    PrintText(".");
  }
  cResultList result;
  for (const cDescriptorObject& object : objects) {
    // The answers are discarded; the walk serves to run a query for each stored object, with one
    // dot printed per non-empty leaf.
    result.SetCount(0);
    kNNQuery(&object, 2, &result);
  }
}

std::vector<cDescriptorObject> cPMTree::GetInnerNodeObjects(std::int32_t nodeId) {
  std::vector<cDescriptorObject> objects;
  cScopedLock lock;
  // Goes to the inner cache directly because the caller gives no level to check, so nodeId must
  // really be that of an inner node.
  cPMTreeInnerNode* node = mInnerNodeCache->GetBlock(lock, this, nodeId, /*shared=*/true);
  for (std::uint32_t i = 0; i < node->Count(); ++i) {
    objects.push_back(node->Indexed(i).mObject);
  }
  return objects;
}

}  // namespace QEL::Index::PMTree
