#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/index.h"
#include "foundation/lib_string.h"
#include "foundation/results.h"
#include "pmtree/pmtree_context.h"
#include "pmtree/pmtree_metadata.h"
#include "pmtree/pmtree_node.h"

namespace QEL::Index::PMTree {

// The insertion policy of one tree.
struct cPMTreeInsertConfig {
  // 0 single-way descent, 1 multi-way, 2 multi-way preferring leaves with room.
  std::int32_t mLeafSelection = 0;
  // Distribution method of a split; 0 is the only one.
  std::int32_t mPartition = 0;
  // Promotion cost of a split: 2 the larger of the two covering radii, 3 their sum; any other
  // value promotes the entries at array positions 0 and 1.
  std::int32_t mPromotion = 2;
  // Share of a splitting node's entries handed out in balanced turns.
  double mBalancedFraction = 0.2;
  // Reinsertion attempts granted to each object InsertFromSource inserts.
  std::int32_t mRIAttempts = 0;
  // Statistics; InsertFromSource prints the first two. Nothing changes them.
  std::int32_t mCounters[10] = {};
  // Pivot-permutation positions BatchInsert compares.
  std::int32_t mPermutationLength = 5;

  // Empty for a known mLeafSelection; otherwise the line that refuses it (the insertion entries
  // refuse such a policy before they read an object).
  std::string LeafSelectionProblem() const;

  // The smallest node capacity at which a split leaves each of its two nodes at least 2
  // entries (two balanced turns; 10 at the fraction 0.2). Then every inner node but the root
  // branches and a tree of n objects stays within 1 + log2(n) levels; below it a split may
  // leave a node a single entry, and nothing bounds the height (inner nodes of 3 give a tree of
  // height 67 for 4,596 peptides). 0 when no capacity up to the largest does.
  std::uint32_t SmallestBranchingCapacity() const;
};

// The objects of a parallel bulk insertion (ParallelInsertFromSource). A slot whose object id
// is -1 is free; a slot with a target waits for that leaf (its object would fill it); a slot
// with an object and target -1 lost a conflict and is placed again in the next pass.
struct cPMTreeBulkInsertionBatch {
  // count slots (at least 1) of objects with room for payloadBytes, all free, order 0 .. count - 1.
  cPMTreeBulkInsertionBatch(cPMTreeInsertConfig* config, std::int32_t threads,
                            std::uint32_t count = 1000, std::uint32_t payloadBytes = 16);

  // Moves the slots that have a target to the front of mOrder; returns how many there are.
  std::uint32_t Compact();

  cPMTreeInsertConfig* mConfig;  // not owned: the tree's policy
  std::vector<cDescriptorObject> mObjects;
  // Per slot: the object's stored distance to the routing object of its leaf.
  std::vector<double> mDistances;
  // Per slot: the leaf the object waits for, -1 for none.
  std::vector<std::int32_t> mTargets;
  // A permutation of the slots; every walk over the batch goes through it.
  std::vector<std::uint32_t> mOrder;
  // The expected parallelism; -1 (and 0) become 4 at the first pass.
  std::int32_t mThreads;
  std::uint32_t mCount;
};

// One parallel query (ParallelkNNQuery, ParallelRangeQuery, LevelRangeQuery), filled by the
// caller.
struct cPMTreeQueryContext {
  // kNN: the final pruning radius (stored space). Range: the query radius in the distance's own
  // units; above 1000, the level-synchronous search runs with mRadius - 1000 in stored space.
  double mRadius = 0.0;
  std::uint32_t mK = 0;
  const cDescriptorObject* mQuery = nullptr;  // not owned
  cResultList* mResult = nullptr;             // not owned: emptied and filled by the search
  // Milliseconds, added to by the searches (the caller zeroes them).
  std::int32_t mCollectTime = 0;
  std::int32_t mSearchTime = 0;
  std::int32_t mSortTime = 0;
  // The start subtrees of the last search: node ids, and the query's distance to the routing
  // object that points to each (kNoParent for the root). Sized by the search.
  std::vector<std::int32_t> mStartNodes;
  std::vector<double> mStartDistances;
};

struct cPMTreeSplitState;
struct cPMTreeLevelTables;

// Wall-clock milliseconds as a 32-bit value (seconds x 1000 + microseconds / 1000; it wraps),
// 0 when the clock cannot be read.
std::int32_t GetTimeMs();

// The PM-tree index of program mode 2: a paged M-tree. Inner nodes hold routing entries
// {object, distance to the parent routing object, covering radius, child}, leaves hold ground
// entries {object, distance to parent}, one node per block of the "pm1" file.
//
// Distances: every distance the tree stores or compares is in stored space, the distance's
// value passed through the index modifier (a clone in each worker context); results are mapped
// back with its inverse. The searches compare at levels 0 and 1 in the selected modifier's space
// (cPMTreeContext::MapLevel). Entries of the root carry kNoParent as distance to parent.
//
// Files of a tree named N in directory D (the builder passes D four times):
// D/N.navi (navigation), D/N.hdr (metadata record), D/N.piv (nothing writes it), D/N.pm1
// (node blocks; block b at offset b x node size).
//
// Lifecycle: construct with the process's two node caches; Create (writes the empty root leaf
// and closes); Open writable; insert; Close; Open read-only; query; Close; destroy. While open,
// the tree is registered with both caches.
//
// Locks, in this order: the tree's (writer for Create, Open, Close, Insert; the queries take
// none), a node cache's, a node's, the cache's transfer buffer, the multifile's. The pool's
// lock is taken alone. No query runs while the tree changes (the builder reopens the finished
// tree read-only); any number of queries run at once, each on a worker context of its own.
class cPMTree : public cSimilarityIndex {
 public:
  static constexpr const char* kExtensions = "navi, hdr, piv, pm1";

  // The caches are not owned; they outlive the tree.
  cPMTree(cPMTreeInnerNodeCache* innerNodeCache, cPMTreeLeafNodeCache* leafNodeCache);
  ~cPMTree() override;

  // Creates the files with the metadata, writes the empty root leaf (block 0) and closes the
  // tree again. Warns when the lists give no data chunk (the nodes then go to chunk 1). False
  // when the files cannot be created or reopened.
  [[nodiscard]] bool Create(const cString& name, const cString& directoryList,
                            const cString& extensionList, cIndexMetadata* metadata) override;
  // Closes the tree if open, opens the files, reads the metadata into the given object, gives
  // every worker context clones of its distance (and, once the builder has set the tree's
  // modifiers, of its modifiers) and registers with the caches: of q = cacheBytes / node size
  // slots, q / 8 for inner nodes and 7 x q / 8 for leaves (only the caches' first owner sizes
  // them). False when the files cannot be opened or the record is damaged.
  [[nodiscard]] bool Open(const cString& navigationPath, std::uint64_t cacheBytes,
                          cPMTreeMetadata* metadata, bool readOnly, bool preload);
  // Writes the dirty nodes back, saves the metadata unless read-only and closes the files.
  void Close() override;

  std::uint32_t Reserved() const { return 0; }

  // Stores the object (its payload exactly P - 4 bytes); true when a node was split. threads 1
  // or -1 (or anything below 2) makes the descent and the split sequential. A null context is
  // taken from the pool. chooseLeaf false inserts into the context's path item 0 with the
  // distance its ground entry holds (BatchInsert). Nothing is stored, and false returned, for an
  // unknown leaf-selection policy or an object of another size. Does not count the object.
  bool Insert(const cDescriptorObject& object, cPMTreeInsertConfig* config, std::int32_t threads,
              std::int32_t reinsertionAttempts, cPMTreeContext* context, bool chooseLeaf);
  // Inserts count objects of the source (0: all), ids from firstId on, counting each. Prints a
  // dot before objects 0, 5000, ..., then "CENTROIDS(<r>): <n>\n" and " c0, c1, ". Returns 0;
  // -1, after one line and before reading the source, for an unknown leaf-selection policy.
  // An object of another size than the tree stores ends the process with a message.
  int InsertFromSource(iDescriptorObjectSource* source, cPMTreeInsertConfig* config,
                       std::uint32_t count, std::int32_t threads, std::int32_t firstId);
  // The same through the batch: passes of parallel placements that never split, then one
  // insertion per leaf that would fill, the rest of the batch inserted at the end. False, after
  // one line and before reading the source, for an unknown leaf-selection policy.
  bool ParallelInsertFromSource(iDescriptorObjectSource* source, cPMTreeBulkInsertionBatch* batch,
                                std::uint32_t count);
  // One pass over a full batch.
  bool BulkInsertBatch(cPMTreeBulkInsertionBatch* batch);
  // Places the slots of order positions [begin, end) without splitting; false for an unknown
  // leaf-selection policy (after a message). Runs on many threads at once.
  bool ParallelBulkInsertion(cPMTreeBulkInsertionBatch* batch, std::uint32_t begin,
                             std::uint32_t end);
  // Inserts the source's objects in rings of batchSize, reusing the descent of the previous
  // object when both order the first pivots alike (only with enough inner pivots). Returns 0;
  // -1 as InsertFromSource for an unknown leaf-selection policy.
  int BatchInsert(iDescriptorObjectSource* source, cPMTreeInsertConfig* config, std::uint32_t count,
                  std::int32_t threads, std::int32_t firstId, std::uint32_t batchSize);

  // The leaf choices of an insertion: fill the context's path and return the object's distance
  // to the chosen leaf's routing object (kNoParent at height 0). Single-way grows the radius of
  // each chosen entry that does not contain the object; multi-way follows only containing
  // balls (and falls back to single-way when none contains the object).
  double ChooseLeafSingleWay(const cDescriptorObject& object, cPMTreeContext& context,
                             std::int32_t start, std::int32_t threads);
  double ChooseLeafMultiWay(const cDescriptorObject& object, cPMTreeContext& context,
                            std::int32_t start, std::int32_t threads, bool preferRoom);

  using cSimilarityIndex::kNNQuery;
  using cSimilarityIndex::RangeQuery;
  // The k nearest stored objects (ground and routing objects alike, each id once), ascending by
  // distance in the distance's own units; with fewer than k found the front positions repeat
  // the nearest; nothing found, or k = 0, gives an empty list. Returns the distances computed.
  // The flag is not read.
  std::uint32_t kNNQuery(const cDescriptorObject* query, std::uint32_t k, cResultList* result,
                         const bool* flag) override;
  // Every stored object within radius (inclusive), ascending by distance, equal distances by
  // object id. Returns the distances computed. The flag is not read.
  std::uint32_t RangeQuery(const cDescriptorObject* query, cResultList* result, const bool* flag,
                           double radius) override;
  // The k objects of the subtree at startNode farthest from the object, farthest first, in
  // stored space; fewer found: the front positions repeat the farthest; none: an empty list.
  void kFarthestQuery(const cDescriptorObject& object, std::uint32_t k, cResultList* result,
                      std::int32_t startNode, std::uint32_t startLevel);
  // Sets the covering radius of every routing entry above level 1 to the distance of the
  // farthest object of its subtree. nodeId -1: the root. Nothing else may use the tree meanwhile.
  void RecomputeCoveringRadii(bool flag, std::int32_t nodeId = -1, std::uint32_t level = 0);

  // The start subtrees of the parallel queries: the nodes of the given level (1) whose parent
  // routing ball meets the query ball (every one without a query), depth first in stored order;
  // the root when it is at that level (and the root leaf at height 0). Returns their number.
  // computed (optional) receives the number of distances computed.
  std::uint32_t CollectSubtrees(std::uint32_t level, std::vector<std::int32_t>& nodes,
                                std::vector<double>& distances, const cDescriptorObject* query,
                                double radius, std::uint32_t* computed = nullptr);
  // One kNN query over the start subtrees on TBB workers: the same answer as kNNQuery (the
  // choice among equal distances aside) when no level mapping applies. Returns the distances
  // computed.
  std::uint32_t ParallelkNNQuery(cPMTreeQueryContext& context);
  // One range query over the start subtrees on TBB workers (mRadius above 1000: the
  // level-synchronous search). The caller's mRadius is kept. Returns the distances computed.
  std::uint32_t ParallelRangeQuery(cPMTreeQueryContext& context);
  // The level-synchronous range search with mRadius in stored space; hits are appended with
  // stored-space distances in the order of the walk.
  std::uint32_t LevelRangeQuery(cPMTreeQueryContext& context);
  // The index search dispatcher: zeroes the distance counter, then queryType 0 a range query
  // (radius mRadius), 1 a kNN query (k = mK), serial or parallel; any other type does nothing.
  // Returns what the query returns.
  std::uint32_t Search(const cDescriptorObject* query, cResultList* result,
                       cPMTreeQueryContext& context, std::int32_t queryType, std::int32_t parallel);

  // The object's distances to the pivots (none in this system) into out.
  void ComputePivotDistances(const cDescriptorObject& object, std::vector<double>& out,
                             cPMTreeContext& context, bool convert);

  // Diagnostics. Print writes the subtree of nodeId (-1: the whole tree) to standard output;
  // TestLeafObjects runs a 2-NN query for every stored object; GetInnerNodeObjects copies the
  // objects of an inner node in index order.
  void Print(std::int32_t nodeId = -1, std::uint32_t level = 0);
  void TestLeafObjects(std::int32_t nodeId = -1, std::uint32_t level = 0);
  std::vector<cDescriptorObject> GetInnerNodeObjects(std::int32_t nodeId);

  cPMTreeMetadata* TreeMetadata() const { return static_cast<cPMTreeMetadata*>(Metadata()); }
  cPMTreePoolManager& PoolManager() { return mPoolManager; }
  cPMTreeInnerNodeCache& InnerNodeCache() { return *mInnerNodeCache; }
  cPMTreeLeafNodeCache& LeafNodeCache() { return *mLeafNodeCache; }

  // Set by the builder: Open hands the metadata's modifiers to the worker contexts.
  bool mModifiersSet = false;

 private:
  // The node of that id, held through lock; ends the process when the block is not a node of
  // the expected level (a damaged tree).
  cPMTreeInnerNode* FetchInner(cScopedLock& lock, std::int32_t id, std::uint32_t level,
                               bool shared);
  cPMTreeLeafNode* FetchLeaf(cScopedLock& lock, std::int32_t id, bool shared);
  template <typename Entry>
  cPMTreeNode<Entry>* FetchNode(cScopedLock& lock, std::int32_t id, std::uint32_t level,
                                bool shared);
  template <typename Entry>
  cPMTreeNode<Entry>* NewNode(cScopedLock& lock);

  // The caller holds the tree's writer lock.
  bool OpenFile(const cString& navigationPath, std::uint64_t cacheBytes, cPMTreeMetadata* metadata,
                bool readOnly, bool preload);
  void UnregisterFromCaches();

  // Insertion steps (the tree's writer lock held).
  bool InsertLocked(const cDescriptorObject& object, cPMTreeInsertConfig* config,
                    std::int32_t threads, std::int32_t reinsertionAttempts, cPMTreeContext& context,
                    bool chooseLeaf, bool& reinsert);
  double TightenRadii(cScopedLock& handle, cPMTreeInnerNode* node, cPMTreeContext& context,
                      double x);
  template <typename Entry>
  cPMTreeInnerNode* Split(cScopedLock& handle, cPMTreeNode<Entry>* node, cPMTreeSplitState& state,
                          cPMTreeContext& context);
  cPMTreeInnerNode* PromoteToParent(cScopedLock& handle, cPMTreeSplitState& state,
                                    cPMTreeContext& context);
  template <typename Entry>
  void ComputeSplitMatrix(const cPMTreeNode<Entry>& node, cPMTreeSplitState& state,
                          cPMTreeContext& context);
  template <typename Entry>
  void ChoosePromotion(const cPMTreeNode<Entry>& node, cPMTreeSplitState& state,
                       cPMTreeContext& context);

  // Leaf choice steps.
  std::int32_t ChooseSubtree(const cPMTreeInnerNode& node, const cDescriptorObject& object,
                             double& parentDistance, std::uint32_t& position, bool& contained,
                             cPMTreeContext& context, std::int32_t threads);
  void ComputeEntryDistances(const cPMTreeInnerNode& node, const cDescriptorObject& object,
                             cPMTreeContext& context, std::int32_t threads, bool firstPass,
                             double parentDistance);
  void MultiWayVisit(std::int32_t nodeId, std::uint32_t depth, double parentDistance,
                     const cDescriptorObject& object, cPMTreeContext& context, bool preferRoom,
                     std::vector<cPMTreePathItem>& frames, double& best, bool& roomSeen);

  // Query steps.
  // routing: the routing object whose child the node is, at parentDistance from the query
  // (null and kNoParent for the root).
  std::uint32_t RangeQueryNode(std::int32_t nodeId, std::uint32_t level,
                               const cDescriptorObject& query, cResultList& result,
                               cPMTreeContext& context, const cDescriptorObject* routing,
                               double parentDistance, double radius);
  void CollectSubtreesNode(std::uint32_t level, std::int32_t nodeId, std::uint32_t nodeLevel,
                           std::vector<std::int32_t>& nodes, std::vector<double>& distances,
                           std::uint32_t& count, std::uint32_t& computed, double radius,
                           cPMTreeContext& context, const cDescriptorObject* query);
  void FillLevelTable(cPMTreeLevelTables& tables, std::int32_t nodeId, std::uint32_t level);
  void PrintNode(std::int32_t nodeId, std::uint32_t level);

  friend struct cPMTreeStartSubtree;
  friend class cPMTreeParallelkNNQuerySearcher;
  friend class cPMTreeParallelRangeQuerySearcher;
  friend class cPMTreeParallelDistanceEvaluator;

  cPMTreeInnerNodeCache* mInnerNodeCache;  // not owned: the process's, outlives the tree
  cPMTreeLeafNodeCache* mLeafNodeCache;    // not owned: the process's, outlives the tree
  cPMTreePoolManager mPoolManager;
  // The object a reinsertion takes out of a full leaf, between removal and reinsertion.
  cDescriptorObject mReinsertionBuffer;
};

}  // namespace QEL::Index::PMTree
