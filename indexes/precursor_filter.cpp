/*
 * Stores peptides in fixed-capacity blocks ordered by precursor mass and answers a query by
 * scoring just the peptides whose mass falls in its precursor window. Entries arrive through
 * single or batched inserts, SortByPrecursorMass rewrites them in ascending mass, and a window
 * search is refused while mSorted is false. mBlockLastMass holds one last mass per block, so a
 * search bisects that array first and then a single block for each end of the window. Both
 * searches follow the same path: find the window, visit its entries block by block, score them and
 * keep the k nearest in a bounded heap. Searches hold the index mutex for reading and the sort
 * holds it for writing, because positions, masses and mSorted must agree for the whole operation.
 */
#include "indexes/precursor_filter.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/fatal.h"
#include "indexes/index_builder.h"
#include "indexes/seq_index.h"
#include "massspec/ms_distance.h"
#include "massspec/peptide.h"
#include "massspec/query_set.h"
#include "massspec/settings.h"
#include "massspec/spectrum.h"
#include "massspec/variant_scoring.h"

namespace QEL::Index::PrecursorFilter {
namespace {

// The peptide payload is a stored entry without 4 of its bytes. The objects built in
// InsertFromSource and kNNQuery and the copies kept by cNearest all use this size.
constexpr std::uint32_t kPayloadSize = cPrecursorFilterMetadata::kEntrySize - 4;

// "\r%.3f" of the single-precision quotient, the sort's progress.
void PrintProgress(std::uint64_t done, std::uint64_t total) {
  // The carriage return makes each value overwrite the one before, so 1 of 4 shows as 0.250. The
  // total must not be zero; the sort calls this only inside loops that run at least once.
  index_builder::Print(
      Format("\r%.3f", static_cast<double>(static_cast<float>(done) / static_cast<float>(total))));
}

// The precursor window of one search, with the tolerance read from LP when it starts.
class cMassWindow {
 public:
  // A units setting of 0 selects ppm, any other value the absolute tolerance. Holding the settings
  // as members keeps both window ends and the later per-entry checks of one object on the same
  // tolerance.
  explicit cMassWindow(float queryMass)
      : mQueryMass(queryMass),
        mTolerance(LP->precursorMassTolerance.value),
        mPpm(LP->precursorUnits.value == 0) {}

  bool Contains(double mass) const {
    return SeqIndex::InPrecursorWindow(mQueryMass, mass, mTolerance, mPpm);
  }
  // Lighter than the window, or heavier: each false and then true along ascending masses.
  bool Below(double mass) const { return mass < mQueryMass && !Contains(mass); }
  // A mass equal to the query mass is neither below nor above, even when Contains rejects it.
  // FindWindowLocked therefore has to check the ends of its range again.
  bool Above(double mass) const { return mass > mQueryMass && !Contains(mass); }

 private:
  float mQueryMass;
  float mTolerance;
  bool mPpm;
};

// The precursor [M+H]+ of a spectrum payload (its last float), or NaN for any other payload.
float PrecursorOf(const cDescriptorObject& query) {
  // A spectrum must be longer than a peptide payload and consist of 8-byte units plus one 4-byte
  // float: a size of 804 passes the remainder test, 800 does not. The NaN returned otherwise
  // travels on as "no window", so callers need no separate error path.
  const std::uint32_t size = query.Size();
  if (size <= kPayloadSize || size % 8 != 4) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  cByteArray bytes;
  bytes.WriteBytes(query.Data() + size - 4, 4);
  // The write leaves the cursor behind the four bytes, so it has to go back to the start before
  // the float can be read.
  bytes.ResetCursor();
  float mass = 0.0f;
  const bool read = bytes.ReadFloat(mass);
  assert(read);
  (void)read;
  return mass;
}

// The k nearest of the scored window entries, offered in position order: a bounded max-heap
// under the strict weak order (distance, NaN as the largest; then position), so among equal
// distances the lighter peptide stays.
class cNearest {
 public:
  // k must be at least 1, since a full heap of size 0 would have no front to compare with. Both
  // searches return early for k of 0.
  cNearest(std::uint32_t k, std::uint64_t windowSize) : mK(k) {
    // At most k are kept, however wide the window.
    mHeap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, windowSize)));
  }

  void Offer(const cPeptideBlock& block, std::uint32_t i, std::uint64_t position, double distance) {
    // The key orders the candidates while mDistance keeps the value as computed. A NaN distance
    // thus sorts as infinity but is still reported as NaN.
    cCandidate candidate = {
        std::isnan(distance) ? kNaNKey : distance, distance, position, block.EntryId(i), {}};
    // The payload is copied because the block is locked only while VisitRange is on it, and
    // WriteTo runs after that.
    std::memcpy(candidate.mPayload, block.EntryPayload(i), kPayloadSize);
    if (mHeap.size() < mK) {
      mHeap.push_back(candidate);
      std::push_heap(mHeap.begin(), mHeap.end(), Before);
    } else if (Before(candidate, mHeap.front())) {
      // The front is the worst candidate kept. With k of 2 and distances 0.3 and 0.7 in the heap,
      // an offer of 0.5 replaces 0.7, while an offer of 0.7 at a later position is dropped.
      std::pop_heap(mHeap.begin(), mHeap.end(), Before);
      mHeap.back() = candidate;
      std::push_heap(mHeap.begin(), mHeap.end(), Before);
    }
  }

  // The kept candidates, ascending, as the whole content of the list.
  void WriteTo(cResultList& result) {
    // Sorting destroys the heap order, so nothing may be offered after this call.
    std::sort_heap(mHeap.begin(), mHeap.end(), Before);
    result.Resize(mHeap.size(), /*keep=*/false);
    result.SetCount(mHeap.size());
    for (std::size_t i = 0; i < mHeap.size(); ++i) {
      cResultItem& item = result[i];
      item.mObjectId = mHeap[i].mId;
      item.mDistance = mHeap[i].mDistance;
      item.mObject.assign(mHeap[i].mPayload, mHeap[i].mPayload + kPayloadSize);
    }
  }

 private:
  static constexpr double kNaNKey = std::numeric_limits<double>::infinity();

  struct cCandidate {
    double mKey;
    double mDistance;
    std::uint64_t mPosition;
    std::int32_t mId;
    std::uint8_t mPayload[kPayloadSize];
  };

  // Positions are unique within one search, so two candidates never tie completely and the result
  // does not depend on how the heap arranges them.
  static bool Before(const cCandidate& a, const cCandidate& b) {
    if (a.mKey != b.mKey) {
      return a.mKey < b.mKey;
    }
    return a.mPosition < b.mPosition;
  }

  std::uint32_t mK;
  std::vector<cCandidate> mHeap;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// cPrecursorFilter: storage

cPrecursorFilter::cPrecursorFilter(iAllocator* allocator)
    : cPeptideBlockIndex(allocator, "PrecursorFilterFile") {}

// Has to run before the first VerifyBlock, which appends to mBlockLastMass and compares with its
// last element. mSorted can start as true because VerifyBlock rejects a block that is out of
// order.
void cPrecursorFilter::StartVerify() {
  mBlockLastMass.clear();
  mSorted = true;
}

// Checks one block against the masses of the blocks before it and records its last mass. Blocks
// must come in id order from 0, as the id doubles as the index into mBlockLastMass.
bool cPrecursorFilter::VerifyBlock(std::uint32_t id, const cBlockFacts& facts) {
  const double previous =
      mBlockLastMass.empty() ? -std::numeric_limits<double>::infinity() : mBlockLastMass.back();
  // The first entry that breaks the order, this block's first against the last one before it.
  std::int64_t descending = facts.mDescendingEntry;
  // The comparison is negated so that a NaN previous mass also counts as a break in the order.
  // Equal masses across a block boundary are allowed.
  if (facts.mCount > 0 && !std::isnan(facts.mFirstMass) && !(previous <= facts.mFirstMass)) {
    descending = 0;
  }
  // Whichever problem comes first in the block is reported, and a missing id wins a tie. With no
  // id at entry 5 and a descent at entry 9 the index is called damaged; with the two swapped it is
  // called unsorted.
  if (facts.mNoIdEntry >= 0 && (descending < 0 || facts.mNoIdEntry <= descending)) {
    index_builder::Print(Format("Index '%s' is damaged: entry %lld of block %u has no object id.\n",
                                Name().Text(), static_cast<long long>(facts.mNoIdEntry), id));
    return false;
  }
  if (descending >= 0) {
    // The window search bisects the masses: out of order it would silently miss peptides.
    index_builder::Print(
        Format("Index '%s' is not sorted by the precursor masses of this database (it "
               "was never sorted, or sorted under other fixed modifications).\n",
               Name().Text()));
    return false;
  }
  assert(id == mBlockLastMass.size());
  (void)id;
  // An empty block repeats the previous last mass, which keeps the array ascending and one element
  // per block.
  mBlockLastMass.push_back(facts.mCount > 0 ? facts.mLastMass : previous);
  return true;
}

// An id of -1 stands for no id; VerifyBlock fails on stored entries without one.
bool cPrecursorFilter::Accepts(const cDescriptorObject& object) const { return object.Id() != -1; }

void cPrecursorFilter::Inserted(const cPeptideBlock& block) {
  // Blocks are filled in id order: the new entry is the last of the filter.
  const double mass = block.EntryMass(block.Count() - 1);
  const auto id = static_cast<std::size_t>(block.BlockId());
  assert(id + 1 == mBlockLastMass.size() || id == mBlockLastMass.size());
  // The back of the array is the mass of the entry inserted just before, whether it lies in this
  // block or the previous one. Once cleared here, mSorted stays false through later inserts, even
  // if those ascend.
  if (!mBlockLastMass.empty() && mass < mBlockLastMass.back()) {
    mSorted = false;
  }
  // The first entry of a new block adds an element, and each further entry moves that block's last
  // mass forward.
  if (id == mBlockLastMass.size()) {
    mBlockLastMass.push_back(mass);
  } else {
    mBlockLastMass[id] = mass;
  }
}

bool cPrecursorFilter::IsSorted() const {
  cScopedLock lock(Mutex(), /*write=*/false);
  return mSorted;
}

// Inserts one by one in the given order, without using distances or threads. A failure stops the
// loop, and the objects before the failing one have already been inserted.
bool cPrecursorFilter::BulkInsert(const std::vector<cDescriptorObject>& objects,
                                  std::vector<std::vector<double>>& distances, std::uint32_t count,
                                  int threads) {
  (void)distances;
  (void)threads;
  assert(count <= objects.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!Insert(objects[i])) {
      return false;
    }
  }
  return true;
}

// Reads until the source ends or count objects are stored; a count of 0 sets no limit. Returns -1
// at the first failed insert and 0 otherwise.
int cPrecursorFilter::InsertFromSource(iDescriptorObjectSource* source, std::uint32_t count,
                                       std::int32_t firstId) {
  cDescriptorObject object;
  object.Resize(kPayloadSize);
  for (std::uint32_t i = 0;; ++i) {
    if (i % 1000 == 0) {
      index_builder::Print(".");
    }
    // Ids follow the reading order: with firstId 10 the first three objects are given 10, 11 and
    // 12.
    object.SetId(firstId + static_cast<std::int32_t>(i));
    source->GetNext(&object);
    if (source->mEndOfSource) {
      break;
    }
    if (!Insert(object)) {
      return -1;
    }
    // Tested after the insert, so a count of 3 stops at i of 2 and no fourth object is taken from
    // the source.
    if (count != 0 && i + 1 >= count) {
      break;
    }
  }
  return 0;
}

// Fills the caller's objects batch by batch and hands each batch to BulkInsert, reusing the same
// elements. A total of 0 means reading until the source ends.
int cPrecursorFilter::BulkLoad(iDescriptorObjectSource* source,
                               std::vector<cDescriptorObject>& objects,
                               std::vector<std::vector<double>>& distances, std::uint32_t batchSize,
                               int threads, std::uint32_t total) {
  // The batch is written into existing elements, so objects must already hold at least batchSize
  // of them. This fails before anything is read.
  if (batchSize == 0 || objects.size() < batchSize) {
    return -1;
  }
  std::uint64_t loaded = 0;
  while (total == 0 || loaded < total) {
    std::uint32_t filled = 0;
    bool ended = false;
    for (std::uint32_t j = 1; j <= batchSize; ++j) {
      source->GetNext(&objects[j - 1]);
      if (source->mEndOfSource) {
        filled = j - 1;
        ended = true;
        break;
      }
      // The last batch is cut at the total: 250 objects in batches of 100 load as 100, 100 and 50.
      if (loaded + j == total || j == batchSize) {
        filled = j;
        break;
      }
    }
    loaded += filled;
    // When the source ends exactly at a batch boundary, filled is 0 and this call succeeds without
    // inserting.
    if (!BulkInsert(objects, distances, filled, threads)) {
      return -1;
    }
    if (ended) {
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// cPrecursorFilter: sorting

namespace {

// One stored peptide during the sort.
struct cSortRecord {
  std::uint64_t mBegin;
  std::uint64_t mEnd;
  double mMass;
};

}  // namespace

// Loads all records into memory, sorts them in chunks and merges them back over the same blocks.
// The write lock spans the whole run, since a search in between would meet half-rewritten blocks.
// False means that nothing was changed.
bool cPrecursorFilter::SortByPrecursorMass() {
  cScopedLock lock(Mutex(), /*write=*/true);
  if (!IsOpened() || IsReadOnly() || !CacheRegistered()) {
    return false;
  }
  const cPrecursorFilterMetadata& metadata = *FilterMetadata();
  const std::uint64_t n = GetEntryCount();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  const std::uint32_t blocks = metadata.BlockCount();
  // The extra chunk takes the remainder. It is empty when n is an exact multiple of the chunk
  // size, and the merge passes over empty chunks.
  const std::size_t chunkCount = n / kSortChunkRecords + 1;

  index_builder::Print("\nAllocating memory:\n");
  std::vector<std::vector<cSortRecord>> chunks(chunkCount);
  for (std::size_t c = 0; c < chunkCount; ++c) {
    PrintProgress(c + 1, chunkCount);
    chunks[c].reserve(std::min<std::uint64_t>(kSortChunkRecords, n - c * kSortChunkRecords));
  }
  for (std::uint32_t b = 0; b < blocks; ++b) {
    cScopedLock blockLock;
    const cPrecursorFilterBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    for (std::uint32_t j = 0; j < block.Count(); ++j) {
      // This numbering has no gaps only if every block before the last is full. A gap would push
      // later positions beyond the chunks allotted for n entries.
      const std::uint64_t position = std::uint64_t{b} * capacity + j;
      chunks[position / kSortChunkRecords].push_back(
          {block.EntryBegin(j), block.EntryEnd(j), block.EntryMass(j)});
    }
  }

  // Each chunk ascending, equal masses in stored order; the merge takes the lightest head, the
  // lower chunk on equal masses, so the whole is in stored order among equal masses.
  index_builder::Print("\nSorting precursor masses:\n");
  for (std::size_t c = 0; c < chunkCount; ++c) {
    PrintProgress(c + 1, chunkCount);
    std::stable_sort(chunks[c].begin(), chunks[c].end(),
                     [](const cSortRecord& a, const cSortRecord& b) { return a.mMass < b.mMass; });
  }
  index_builder::Print("\n");

  std::vector<std::size_t> heads(chunkCount, 0);
  std::uint64_t written = 0;
  // Overwriting the blocks in place is possible because every record was read into the chunks
  // beforehand.
  for (std::uint32_t b = 0; b < blocks; ++b) {
    cScopedLock blockLock;
    cPrecursorFilterBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/false);
    for (std::uint32_t j = 0; j < block.Count(); ++j) {
      std::size_t best = chunkCount;
      // Each entry scans the heads of all chunks, so the merge costs entries times chunks. Chunks
      // {500, 800} and {500, 600} give 500 from the first, 500 from the second, then 600 and 800.
      for (std::size_t c = 0; c < chunkCount; ++c) {
        if (heads[c] < chunks[c].size() &&
            (best == chunkCount || chunks[c][heads[c]].mMass < chunks[best][heads[best]].mMass)) {
          best = c;
        }
      }
      assert(best < chunkCount);  // one record per stored entry
      const cSortRecord& record = chunks[best][heads[best]++];
      block.SetPeptide(j, record.mBegin, record.mEnd, record.mMass);
      ++written;
    }
    // The bisection relies on these values, so each must follow its block's new content before the
    // lock is released.
    if (block.Count() > 0) {
      mBlockLastMass[b] = block.EntryMass(block.Count() - 1);
    }
    PrintProgress(b + 1, blocks);
  }
  assert(written == n);
  (void)written;
  index_builder::Print("\n");
  mSorted = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// cPrecursorFilter: window search

double cPrecursorFilter::MassAt(std::uint64_t position) const {
  // With a capacity of 100, position 250 is entry 50 of block 2. The position must be below the
  // entry count.
  const std::uint32_t capacity = FilterMetadata()->GetBlockCapacity();
  cScopedLock blockLock;
  const cPrecursorFilterBlock& block = *mCache.GetBlock(
      blockLock, this, static_cast<std::int32_t>(position / capacity), /*shared=*/true);
  return block.EntryMass(static_cast<std::uint32_t>(position % capacity));
}

// Returns the first position whose mass satisfies pred, or the entry count if none does. pred must
// be false and then true along ascending masses, and the caller must hold the index lock. With a
// capacity of 100 and last masses 900, 1200 and 1500, a point at mass 1199 leads to block 1, and
// offset 97 there gives position 197.
template <typename Predicate>
std::uint64_t cPrecursorFilter::PartitionPoint(Predicate pred) const {
  // The block holding the point is the first whose last mass satisfies pred.
  const auto blockIt = std::partition_point(mBlockLastMass.begin(), mBlockLastMass.end(),
                                            [&pred](double mass) { return !pred(mass); });
  if (blockIt == mBlockLastMass.end()) {
    return GetEntryCount();
  }
  const auto b = static_cast<std::uint32_t>(blockIt - mBlockLastMass.begin());
  cScopedLock blockLock;
  const cPrecursorFilterBlock& block =
      *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
  const double* masses = block.Masses();
  const double* it = std::partition_point(masses, masses + block.Count(),
                                          [&pred](double mass) { return !pred(mass); });
  return std::uint64_t{b} * FilterMetadata()->GetBlockCapacity() +
         static_cast<std::uint64_t>(it - masses);
}

// The caller must hold the index mutex, and the range is valid only as long as it does. No
// entries, an unregistered cache or a NaN mass give the untouched default range, while searching
// an unsorted index is fatal.
cPositionRange cPrecursorFilter::FindWindowLocked(float queryMass) const {
  cPositionRange range;
  if (!CacheRegistered() || GetEntryCount() == 0 || std::isnan(queryMass)) {
    return range;
  }
  if (!mSorted) {
    Fatal(Format("Precursor filter '%s' is searched before it was sorted by precursor mass.",
                 Name().Text()));
  }
  const cMassWindow window(queryMass);
  // The first end is the first mass that is not too light, the second the first mass that is too
  // heavy. If masses 998, 999.5, 1000.2 and 1003 are stored and the window admits the middle two,
  // the range is 1 to 3, with the end excluded.
  range.mFirst = PartitionPoint([&window](double mass) { return !window.Below(mass); });
  range.mEnd = PartitionPoint([&window](double mass) { return window.Above(mass); });
  // Masses in order make the window one run; its ends are checked all the same, so every
  // position of the range is inside (an unusable tolerance, NaN, gives no window at all).
  while (!range.Empty() && !window.Contains(MassAt(range.mFirst))) {
    ++range.mFirst;
  }
  while (!range.Empty() && !window.Contains(MassAt(range.mEnd - 1))) {
    --range.mEnd;
  }
  // Both ends are made equal, so a window without peptides has a length of zero and not a negative
  // one.
  if (range.Empty()) {
    range.mEnd = range.mFirst;
  }
  return range;
}

// The lock ends with this call, so a later sort or insert can make the positions stale. The
// searches call FindWindowLocked under their own lock for that reason.
cPositionRange cPrecursorFilter::FindPrecursorWindow(float queryMass) const {
  cScopedLock lock(Mutex(), /*write=*/false);
  return FindWindowLocked(queryMass);
}

cPositionRange cPrecursorFilter::FindPrecursorWindow(const cDescriptorObject& query) const {
  return FindPrecursorWindow(PrecursorOf(query));
}

// Calls visit with the block, the index in the block and the position, in ascending position. The
// block is locked only during its own round, so visit must copy whatever it wants to keep.
template <typename Visit>
void cPrecursorFilter::VisitRange(cPositionRange range, Visit visit) const {
  if (range.Empty()) {
    return;
  }
  const std::uint64_t capacity = FilterMetadata()->GetBlockCapacity();
  const std::uint64_t firstBlock = range.mFirst / capacity;
  // Taking the last position inside the range avoids opening a block that the range merely
  // touches: at a capacity of 100, an end of 400 stops at block 3.
  const std::uint64_t lastBlock = (range.mEnd - 1) / capacity;
  for (std::uint64_t b = firstBlock; b <= lastBlock; ++b) {
    cScopedLock blockLock;
    const cPrecursorFilterBlock& block =
        *mCache.GetBlock(blockLock, this, static_cast<std::int32_t>(b), /*shared=*/true);
    const std::uint64_t base = b * capacity;
    // For the range 250 to 420 and a capacity of 100 this gives entries 50 to 99 of block 2, all
    // of block 3 and entries 0 to 19 of block 4.
    const auto from = static_cast<std::uint32_t>(std::max(range.mFirst, base) - base);
    const auto to = static_cast<std::uint32_t>(std::min(range.mEnd, base + block.Count()) - base);
    for (std::uint32_t i = from; i < to; ++i) {
      visit(block, i, base + i);
    }
  }
}

// Returns the number of evaluations counted by the scorer, capped at the largest 32-bit signed
// value. The result holds at most k peptides, whereas scored, if given, receives every peptide
// scored in the window, in position order.
int cPrecursorFilter::SearchWithModifications(const cQuerySpectrum& query, std::uint32_t k,
                                              cResultList* result, const cQuerySet& querySet,
                                              const QEL::cArray<cModificationTable>& combinations,
                                              iDistance& distance,
                                              const spectrometrySettings& settings,
                                              std::vector<cPeptideScore>* scored) {
  // Cleared before any early return, so a query without a window does not leave the previous
  // query's hits in the list.
  result->SetCount(0);
  if (scored != nullptr) {
    scored->clear();
  }
  if (k == 0) {
    return 0;
  }
  auto* massSpecDistance = dynamic_cast<cMassSpecDistance*>(&distance);
  if (massSpecDistance == nullptr) {
    Fatal("The precursor filter scores with a mass-spectrometry distance only.");
  }
  cScopedLock lock(Mutex(), /*write=*/false);
  const float queryMass = query.GetPrecursorMH();
  const cPositionRange window = FindWindowLocked(queryMass);
  if (window.Empty()) {
    return 0;
  }
  const cPrecursorFilterMetadata& metadata = *FilterMetadata();
  // The peptides built below read residueBuffer and take the blocks' masses, which were computed
  // over the same residues.
  assert(metadata.Residues() == residueBuffer);
  const int combination = GetSlotCombination(query, combinations.Count());
  const cMassWindow inWindow(queryMass);
  cNearest nearest(k, window.Count());
  std::uint64_t evaluations = 0;
  // The query is written once for the whole window, into storage the thread keeps.
  thread_local cVariantScorer scorer;
  // The scorer outlives the call, so it must be prepared for this query before the first Score;
  // otherwise it would still carry the thread's previous one.
  scorer.Prepare(querySet, query, settings, combinations);
  VisitRange(window,
             [&](const cPrecursorFilterBlock& block, std::uint32_t i, std::uint64_t position) {
               // Fetches residues a few entries ahead, as they lie outside the block. The
               // look-ahead stops at the end of the block, where there is no further payload to
               // read.
               if (i + kResiduesAhead < block.Count()) {
                 PrefetchPayloadResidues(metadata.Residues(),
                                         block.EntryPayload(i + kResiduesAhead));
               }
               if (!inWindow.Contains(block.EntryMass(i))) {
                 return;
               }
               const cPeptide peptide =
                   cPeptide::FromPayload(block.EntryPayload(i), block.EntryMass(i));
               // Skipped peptides are neither scored nor offered, so the result can hold fewer
               // than k entries even in a wide window.
               if (peptide.IsModificationInapplicable(combinations, combination)) {
                 return;
               }
               const double score =
                   scorer.Score(peptide, *massSpecDistance, metadata.Residues(), &evaluations);
               nearest.Offer(block, i, position, score);
               if (scored != nullptr) {
                 scored->push_back(
                     {peptide.GetBegin(), peptide.GetLength(), static_cast<float>(score)});
               }
             });
  nearest.WriteTo(*result);
  return static_cast<int>(
      std::min<std::uint64_t>(evaluations, std::numeric_limits<std::int32_t>::max()));
}

// Scores the window with a pooled distance instead of the variant scorer. The return value is 0 in
// every case, so the outcome is read from result alone.
std::uint32_t cPrecursorFilter::kNNQuery(const cDescriptorObject* query, std::uint32_t k,
                                         cResultList* result, const bool* flag) {
  (void)flag;
  result->SetCount(0);
  const float queryMass = PrecursorOf(*query);
  // Tested before a lease is taken, so a query that cannot have hits does not occupy a pool slot.
  if (k == 0 || std::isnan(queryMass)) {
    return 0;
  }
  // The pool slot first: a query waiting for a slot must not hold the index lock.
  cDistancePool::cLease lease(mPool);
  if (lease.Slot().mDistance == nullptr) {
    return 0;  // the pool was never given a distance
  }
  iDistance& distance = lease.Distance();
  cScopedLock lock(Mutex(), /*write=*/false);
  const cPositionRange window = FindWindowLocked(queryMass);
  if (window.Empty()) {
    return 0;
  }
  const cMassWindow inWindow(queryMass);
  // One object serves the whole window; its id and payload are overwritten for each entry before
  // Compute.
  cDescriptorObject peptide;
  peptide.Resize(kPayloadSize);
  cNearest nearest(k, window.Count());
  VisitRange(window,
             [&](const cPrecursorFilterBlock& block, std::uint32_t i, std::uint64_t position) {
               if (!inWindow.Contains(block.EntryMass(i))) {
                 return;
               }
               peptide.SetId(block.EntryId(i));
               std::memcpy(peptide.Data(), block.EntryPayload(i), kPayloadSize);
               nearest.Offer(block, i, position, distance.Compute(*query, peptide));
             });
  nearest.WriteTo(*result);
  return 0;
}

// Radius searches find nothing here: both overloads return 0 and leave result as the caller passed
// it.
std::uint32_t cPrecursorFilter::RangeQuery(const cDescriptorObject* query, cResultList* result,
                                           double radius) {
  (void)query;
  (void)result;
  (void)radius;
  return 0;
}

std::uint32_t cPrecursorFilter::RangeQuery(const cDescriptorObject* query, cResultList* result,
                                           const bool* flag, double radius) {
  (void)query;
  (void)result;
  (void)flag;
  (void)radius;
  return 0;
}

}  // namespace QEL::Index::PrecursorFilter
