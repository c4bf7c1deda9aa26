#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/lockable.h"
#include "pmtree/pmtree_entry.h"
#include "pmtree/pmtree_metadata.h"

namespace QEL::Index::PMTree {

// One level of an insertion path: the node visited and the index position of the routing entry
// chosen in it (item 0: the chosen leaf, its position unused).
struct cPMTreePathItem {
  std::int32_t mNodeId = -1;
  std::uint32_t mPosition = 0;
};

// Modifiers shared by the contexts of a pool: Modify and Inverse are const and may run on many
// threads at once (the fractional-power and precomputed modifiers are read-only after
// construction), so one clone per open serves all contexts.
using cSharedModifier = std::shared_ptr<const cSPModifier>;

// The private working state of one PM-tree operation: a clone of the tree's distance (a
// distance keeps per-call scratch state, so no two threads share one), the tree's modifiers,
// the modifier queries convert to, and the scratch buffers of insertion and split. A context is
// used by the one thread that holds it; nothing in it is locked.
class cPMTreeContext {
 public:
  explicit cPMTreeContext(std::int32_t index) : mIndex(index) {}
  cPMTreeContext(const cPMTreeContext&) = delete;
  cPMTreeContext& operator=(const cPMTreeContext&) = delete;

  // Sizes the insertion buffers for nodes of up to capacity entries of the descriptor's objects
  // (once: later calls keep the first sizes). The split's pair matrix is made by the first split.
  void PrepareForInsertion(cDescriptorMetadata descriptor, std::uint32_t capacity);

  // The modifier queries convert to, when the list is not empty, the context has an index
  // modifier and the selected element exists; otherwise null.
  const cSPModifier* SelectedModifier() const;
  // The level mapping of the searches: at levels 0 and 1, with a selected modifier, x mapped
  // from the index modifier's space into the selected one's; otherwise x.
  double MapLevel(double x, std::uint32_t level) const {
    if (level <= 1 && mConverted != nullptr) {
      return mConverted->Modify(mModifier->Inverse(x));
    }
    return x;
  }
  // x in stored space (passed through the index modifier) and back.
  double ToStored(double x) const { return mModifier != nullptr ? mModifier->Modify(x) : x; }
  double FromStored(double x) const { return mModifier != nullptr ? mModifier->Inverse(x) : x; }

  // The modifier selection changed (SetModifiers, SelectModifier): refresh the cached pointer.
  void UpdateSelection() { mConverted = SelectedModifier(); }

  bool mPrepared = false;
  cDescriptorMetadata mDescriptorMetadata;
  std::uint32_t mCapacity = 0;
  cSharedModifier mModifier;
  std::vector<cSharedModifier> mModifiers;
  std::int32_t mSelectedModifier = 0;
  const std::int32_t mIndex;  // position in the pool
  std::vector<cPMTreePathItem> mPath;  // by level; as long as the tree is high, plus one
  cPMTreeGroundEntry mGroundEntry;
  cPMTreeRoutingEntry mRoutingEntry1;
  cPMTreeRoutingEntry mRoutingEntry2;
  // The split's pair distances, row-major, mPairDistancesCapacity squared.
  std::vector<double> mPairDistances;
  std::uint32_t mPairDistancesCapacity = 0;
  std::vector<double> mRow1;
  std::vector<double> mRow2;
  // Scratch of the split's distribution and evaluation: per entry, handed out or moved.
  std::vector<std::uint8_t> mTaken;
  std::vector<std::uint8_t> mMoved;
  // Per matrix row, the entry positions in ascending distance (ties by position): what the
  // promotion's balanced turns take in order.
  std::vector<std::uint32_t> mRowOrders;
  std::unique_ptr<iDistance> mDistance;
  // Pivot distances of the object being inserted, and of a query (without and with conversion).
  std::vector<double> mPivotDistances;
  std::vector<double> mQueryPivotDistances;
  std::vector<double> mQueryPivotDistancesConverted;
  // Distances the parallel subtree choice computed, by index position, and which it computed.
  std::vector<double> mEntryDistances;
  std::vector<std::uint8_t> mEntryComputed;
  // The context's last insertion split a node.
  bool mSplit = false;
  // Distances computed under this lease, added to the tree's counter once when it ends: one
  // atomic add per operation instead of one per distance on a line all threads share.
  std::uint64_t mComputed = 0;

 private:
  const cSPModifier* mConverted = nullptr;  // not owned: an element of mModifiers, or null
};

// A tree's lender of worker contexts: every operation that computes distances holds one from
// start to end. Contexts are handed out in cyclic order from a cursor. When every context is
// lent (nested parallel steps on many threads), Acquire makes one more, with clones of the same
// distance and modifiers, rather than wait for a context that a waiting thread may hold itself.
//
// Release adds the distances the context computed (mComputed) to the counter of the tree's
// metadata, so the counter is exact whenever no operation is under way.
//
// Thread safety: Acquire and Release under the pool's lock, from any thread. SetIndexDistances,
// SetCounter, SetModifiers and SelectModifier run while no context is lent (open and setup,
// main thread).
class cPMTreePoolManager : public cLockableObject {
 public:
  static constexpr std::int32_t kDefaultCount = 128;

  explicit cPMTreePoolManager(std::int32_t count = kDefaultCount);
  cPMTreePoolManager(const cPMTreePoolManager&) = delete;
  cPMTreePoolManager& operator=(const cPMTreePoolManager&) = delete;
  ~cPMTreePoolManager();

  // The first free context from the cursor on, lent to the caller.
  cPMTreeContext* Acquire();
  void Release(cPMTreeContext* context);

  // Every context gets its own clone of the distance. A null distance prints
  // "error - cPMTreePoolManager::SetIndexDistances" and ends the process with exit code 1.
  void SetIndexDistances(const iDistance* distance);
  // The counter the contexts' distances go to (not owned: the metadata of the open tree).
  void SetCounter(cSimilarityIndexMetadata* counter) { mCounter = counter; }
  // Every context gets the index modifier and the list (one clone of each for the pool),
  // replacing what it held; the selection stays. A null modifier or an empty list prints
  // "error - cPMTreePoolManager::SetModifiers" and ends the process with exit code 1.
  void SetModifiers(const cSPModifier* modifier, const cModifierList& modifiers);
  // Every context whose list has more than index elements selects that element (a negative
  // index changes nothing).
  void SelectModifier(std::int32_t index);

  // Contexts made (the initial count, plus those made when all were lent) and lent now.
  std::int32_t Count() const;
  std::int32_t LentCount() const;
  cPMTreeContext& Context(std::int32_t i) { return *mContexts[static_cast<std::size_t>(i)]; }

  // Lends a context for a scope.
  class cLease {
   public:
    explicit cLease(cPMTreePoolManager& pool) : mPool(&pool), mContext(pool.Acquire()) {}
    cLease(const cLease&) = delete;
    cLease& operator=(const cLease&) = delete;
    ~cLease() { mPool->Release(mContext); }
    cPMTreeContext& operator*() const { return *mContext; }
    cPMTreeContext* operator->() const { return mContext; }
    cPMTreeContext* Get() const { return mContext; }

   private:
    cPMTreePoolManager* mPool;  // not owned
    cPMTreeContext* mContext;   // lent until the lease ends
  };

 private:
  // A new context holding clones of what the pool gave the others. Under the pool's lock.
  std::unique_ptr<cPMTreeContext> MakeContext(std::int32_t index) const;

  std::vector<std::unique_ptr<cPMTreeContext>> mContexts;  // never move while lent
  std::vector<std::uint8_t> mFree;                         // 1: free; under the lock
  std::int32_t mCursor = 0;                                // under the lock
  // What SetIndexDistances / SetModifiers / SelectModifier handed out last, for new contexts.
  std::unique_ptr<iDistance> mDistance;
  cSharedModifier mModifier;
  std::vector<cSharedModifier> mModifiers;
  std::int32_t mSelectedModifier = 0;
  cSimilarityIndexMetadata* mCounter = nullptr;  // not owned, outlives every lease
};

}  // namespace QEL::Index::PMTree
