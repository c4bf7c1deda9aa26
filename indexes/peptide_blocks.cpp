/*
 * Stores peptides in fixed-size blocks, recomputes their masses from the residue buffer, and finds
 * the entries a mass band may hold. Data comes in by two ways, both ending in Append: Insert adds
 * one object to the open block, and a cache load runs Deserialize, which may then build the mass
 * order that Candidates searches. Open must find the residues already set in the metadata, since
 * VerifyBlocks checks the stored ranges against them before the index counts as open. The
 * metadata's currentInsertBlock ties the parts together: Insert moves it, and Deserialize and
 * VerifyBlocks refuse a file that contradicts it.
 */
#include "indexes/peptide_blocks.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/fatal.h"
#include "foundation/parallel.h"
#include "foundation/runtime.h"
#include "indexes/index_builder.h"
#include "massspec/peptide.h"

namespace QEL::Index {
namespace {

// An entry less its int32 id: 20 - 4 = 16 bytes, two uint64. The literal 16 in EntryPayload and
// SetPeptide must stay equal to it.
constexpr std::uint32_t kPayloadSize = cPeptideIndexMetadata::kEntrySize - 4;

std::uint64_t ReadLittleEndian64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Takes the highest byte first and shifts it up, so neither the machine's byte order nor the
  // alignment of bytes matters: 01 02 00 00 00 00 00 00 gives 0x0201 = 513.
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

void WriteLittleEndian64(std::uint8_t* bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// How many of the ascending masses[0, n) the band rejects as below it: they are a prefix, so
// this is the place of the first one it does not. No branch per mass.
std::size_t CountBelow(const cRoughMassBand& band, const float* masses, std::size_t n) {
  std::size_t below = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Summing equals finding the place only because the masses ascend. With a NaN centre Below is
    // false for each mass and the sum is 0.
    below += band.Below(masses[i]) ? 1 : 0;
  }
  return below;
}

std::int32_t ReadLittleEndian32(const std::uint8_t* bytes) {
  // The bytes are widened to unsigned before the shift, as a top byte of 0x80 or more would not
  // fit a shifted int. FF FF FF FF comes back as -1, the value that marks an entry without an id.
  const std::uint32_t value =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return static_cast<std::int32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cPeptideIndexMetadata

cPeptideIndexMetadata::cPeptideIndexMetadata(const char* header, bool scattersResidues)
    : mScattersResidues(scattersResidues) {
  SetHeader(header);
  SetFirstDataChunk(1);
}

void cPeptideIndexMetadata::Serialize(cByteArray& buffer) const {
  cSimilarityIndexMetadata::Serialize(buffer);
  // Follows the common record directly; Deserialize reads in the same order and GetPersistentSize
  // adds these 4 bytes, so the three change together.
  buffer.WriteInt32(mCurrentInsertBlock);
}

bool cPeptideIndexMetadata::Deserialize(cByteArray& buffer) {
  // Read into a local, so a refused record leaves mCurrentInsertBlock as it was.
  std::int32_t current = 0;
  if (!cSimilarityIndexMetadata::Deserialize(buffer) || !buffer.ReadInt32(current) ||
      ObjectPersistentSize() != kEntrySize) {
    return false;
  }
  // Only the last block can take insertions.
  const std::uint32_t blocks = BlockCount();
  // Compared in 64 bits, so the block count cannot wrap to a negative id. With 5 blocks only -1
  // and 4 pass; with none only -1 does.
  if (current != -1 && (blocks == 0 || current != static_cast<std::int64_t>(blocks) - 1)) {
    return false;
  }
  mCurrentInsertBlock = current;
  return true;
}

std::uint32_t cPeptideIndexMetadata::GetPersistentSize() const {
  return cSimilarityIndexMetadata::GetPersistentSize() + 4;
}

bool cPeptideIndexMetadata::SetParameters(std::uint32_t blockSize, cDescriptorMetadata descriptor) {
  // The entry size is tested first, so objects of another size are refused before the base takes
  // over any parameter.
  if (descriptor.mObjectPersistentSize != kEntrySize ||
      !cSimilarityIndexMetadata::SetParameters(blockSize, descriptor)) {
    return false;
  }
  mCurrentInsertBlock = -1;
  return true;
}

std::uint32_t cPeptideIndexMetadata::GetBlockCapacity() const {
  // Rounds down: a block of 4096 bytes holds (4096 - 8) / 20 = 204 entries and ends with 8 unused
  // bytes.
  return (BlockSize() - kBlockHeaderSize) / ObjectPersistentSize();
}

// ---------------------------------------------------------------------------------------------
// cPeptideBlock

const cPeptideIndexMetadata& cPeptideBlock::PeptideMetadata() const {
  assert(mMetadata != nullptr);
  // An unchecked cast: it relies on the cache handing the block the metadata whose type Open
  // asserts.
  return static_cast<const cPeptideIndexMetadata&>(*mMetadata);
}

// Empties the entries and drops the mass order. mTopStep and mTopFences keep old values, which is
// harmless because they are read only while mMassOrdered is set. The block id stays.
void cPeptideBlock::Clear() {
  mIds.clear();
  mPayloads.clear();
  mMasses.clear();
  mRoughMasses.clear();
  mForeignRanges = false;
  mMassIndex.clear();
  mOrder.clear();
  mOrderedCount = 0;
  mTopCount = 0;
  mMassOrdered = false;
}

void cPeptideBlock::Reserve(std::uint32_t entries, bool capped) {
  const std::uint32_t capacity = capped ? std::min(entries, kReservedEntries) : entries;
  mIds.reserve(capacity);
  mPayloads.reserve(static_cast<std::size_t>(capacity) * kPayloadSize);
  mMasses.reserve(capacity);
  mRoughMasses.reserve(capacity);
}

void cPeptideBlock::OrderByMass() {
  mOrder.clear();
  for (std::uint32_t i = 0; i < Count(); ++i) {
    // NaN compares false with everything, so leaving it in would break the strict ordering
    // std::sort requires.
    if (!std::isnan(mRoughMasses[i])) {
      mOrder.push_back(i);
    }
  }
  const float* rough = mRoughMasses.data();
  std::sort(mOrder.begin(), mOrder.end(), [rough](std::uint32_t a, std::uint32_t b) {
    return rough[a] < rough[b] || (rough[a] == rough[b] && a < b);
  });
  const std::size_t n = mOrder.size();
  mOrderedCount = static_cast<std::uint32_t>(n);
  mMassIndex.clear();
  // Room for the n masses and the fences after them, of which there are n / 16 rounded up: for n =
  // 200, 13 fences and a reserve of 200 + 12 + 1.
  mMassIndex.reserve(n + n / kFenceStep + 1);
  for (std::size_t j = 0; j < n; ++j) {
    mMassIndex.push_back(rough[mOrder[j]]);
  }
  // The fences go behind the masses in the same vector, so FirstNotBelow finds them at offset n =
  // mOrderedCount.
  for (std::size_t j = 0; j < n; j += kFenceStep) {
    mMassIndex.push_back(mMassIndex[j]);
  }
  // The smallest multiple of kFenceStep that leaves at most kTopFences top fences.
  const std::size_t fines = (n + kFenceStep - 1) / kFenceStep;
  // For n = 1000 there are 63 fine fences, so the step is 16 x 4 = 64 and 16 top fences result.
  // For n = 200 the step stays 16, with 13 top fences. The rounding up is what keeps the loop
  // below within mTopFences.
  mTopStep = static_cast<std::uint32_t>(kFenceStep * std::max<std::size_t>(
                                                         1, (fines + kTopFences - 1) / kTopFences));
  mTopCount = 0;
  for (std::size_t j = 0; j < n; j += mTopStep) {
    mTopFences[mTopCount++] = mMassIndex[j];
  }
  mMassOrdered = true;
}

std::size_t cPeptideBlock::FirstNotBelow(const cRoughMassBand& band) const {
  // The top fences pick a run of mTopStep masses whose first one lies below the band; a short
  // run is counted at once, a long one through its fine fences, which pick a run of
  // kFenceStep masses.
  const std::size_t top = CountBelow(band, mTopFences.data(), mTopCount);
  // Either the lightest mass is already not below the band, or the order is empty and has no
  // fences.
  if (top == 0) {
    return 0;
  }
  const float* masses = mMassIndex.data();
  const std::size_t n = mOrderedCount;
  // The last top fence still below the band starts the run. If the whole run is below, the count
  // ends at the next top fence, which is the right answer.
  const std::size_t start = mTopStep * (top - 1);
  const std::size_t end = std::min<std::size_t>(start + mTopStep, n);
  if (mTopStep <= kDirectRun) {
    return start + CountBelow(band, masses + start, end - start);
  }
  const float* fences = masses + n;
  const std::size_t fence = start / kFenceStep;
  const std::size_t fenceEnd = (end + kFenceStep - 1) / kFenceStep;
  // Taking 1 off cannot underflow: the run's first fine fence is the top fence already found
  // below. For n = 5000 the step is 320; if the answer is 1000, the run is 960 to 1280, its fences
  // start at 60, three of them (960, 976, 992) are below, and mass = 16 x (60 + 3 - 1) = 992.
  // Counting 8 more masses gives 1000.
  const std::size_t mass =
      kFenceStep * (fence + CountBelow(band, fences + fence, fenceEnd - fence) - 1);
  // The last group of masses may be shorter than a fence step; without the limit the count would
  // run on into the fences stored behind the masses.
  return mass + CountBelow(band, masses + mass, std::min(kFenceStep, n - mass));
}

std::uint32_t cPeptideBlock::Candidates(const cRoughMassBand& band, std::uint32_t first,
                                        std::uint32_t* positions) const {
  const std::uint32_t count = Count();
  if (first >= count) {
    return 0;
  }
  if (mMassOrdered) {
    // Sorting a few positions back into stored order beats testing every mass; a wide band
    // (or one without a quick test) is tested mass by mass.
    const float* masses = mMassIndex.data();
    const std::size_t size = mOrderedCount;
    // A block of 400 entries allows 32 candidates, one of 2000 allows 125.
    const std::size_t most = std::max(kMaxOrderedCandidates, count / 16);
    const std::size_t low = FirstNotBelow(band);
    std::size_t high = low;
    // Gives up after most + 1 masses, so a wide band wastes only a short walk before the full
    // scan. Entries before first count towards the limit too, though they are not returned.
    while (high < size && high - low <= most && !band.Above(masses[high])) {
      ++high;
    }
    if (high - low <= most) {
      std::uint32_t n = 0;
      for (std::size_t j = low; j < high; ++j) {
        // The band is tested again because Below and Above can both be false for a mass it does
        // not hold: with a NaN centre the walk starts at 0 and stops nowhere, and only this test
        // drops the masses.
        if (mOrder[j] >= first && band.MayContain(masses[j])) {
          positions[n++] = mOrder[j];
        }
      }
      // Back from mass order to stored order, so callers get the same list as from the scan below.
      std::sort(positions, positions + n);
      return n;
    }
  }
  // Reached by blocks without a mass order and by bands that exceeded the limit.
  return band.Candidates(RoughMasses(), count, positions, first);
}

std::uint64_t cPeptideBlock::EntryBegin(std::uint32_t i) const {
  return ReadLittleEndian64(EntryPayload(i));
}

std::uint64_t cPeptideBlock::EntryEnd(std::uint32_t i) const {
  return ReadLittleEndian64(EntryPayload(i) + 8);
}

void cPeptideBlock::Append(std::int32_t id, const std::uint8_t* payload) {
  const cPeptideIndexMetadata& metadata = PeptideMetadata();
  const std::uint64_t begin = ReadLittleEndian64(payload);
  const std::uint64_t end = ReadLittleEndian64(payload + 8);
  // Stays NaN for a range outside the residues: PeptideMass would read beyond the buffer, so the
  // range is tested first. A NaN mass fails each band test, so such an entry is no candidate.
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
  // The order does not know the new entry. A load therefore sorts once, after its last Append.
  mMassOrdered = false;
}

void cPeptideBlock::AddEntry(const cDescriptorObject& object) {
  // Checked in debug builds only; Insert has compared the size before it calls this.
  assert(object.Size() == kPayloadSize);
  Append(object.Id(), object.Data());
  MarkDirty();
}

// Stores range and mass as given: the range is not tested against the residues and the mass is not
// recomputed, so the two must belong together.
void cPeptideBlock::SetPeptide(std::uint32_t i, std::uint64_t begin, std::uint64_t end,
                               double mass) {
  std::uint8_t* payload = &mPayloads[16 * i];
  WriteLittleEndian64(payload, begin);
  WriteLittleEndian64(payload + 8, end);
  mMasses[i] = mass;
  mRoughMasses[i] = static_cast<float>(mass);
  // The new mass may belong elsewhere in the order, so Candidates scans this block until it is
  // loaded again.
  mMassOrdered = false;
  MarkDirty();
}

// Writes 8 + 20n bytes, the used part of the block; the zeros up to blockSize are not written
// here.
void cPeptideBlock::Serialize(cByteArray& buffer) const {
  buffer.WriteInt32(mBlockId);
  buffer.WriteUInt32(Count());
  for (std::uint32_t i = 0; i < Count(); ++i) {
    buffer.WriteInt32(mIds[i]);
    buffer.WriteBytes(EntryPayload(i), kPayloadSize);
  }
}

bool cPeptideBlock::Deserialize(cByteArray& buffer) {
  const std::uint32_t capacity = PeptideMetadata().GetBlockCapacity();
  std::int32_t id = 0;
  std::uint32_t count = 0;
  // All refusals come before Clear, so a bad buffer leaves the block's contents unchanged. The
  // count is limited by the capacity before it is used as a size.
  if (!buffer.ReadInt32(id) || !buffer.ReadUInt32(count) || count > capacity ||
      buffer.Remaining() < static_cast<std::size_t>(count) * cPeptideIndexMetadata::kEntrySize) {
    return false;
  }
  Clear();
  Reserve(count, /*capped=*/false);
  mBlockId = id;
  // Entries are read straight from the buffer while its cursor stays put; the Skip at the end
  // moves it past them all.
  const std::uint8_t* entry = buffer.Data() + buffer.Cursor();
  const cPeptideIndexMetadata& metadata = PeptideMetadata();
  for (std::uint32_t i = 0; i < count; ++i, entry += cPeptideIndexMetadata::kEntrySize) {
    // The masses read the residues of every peptide; when they lie anywhere in the database,
    // ask for those of a later entry meanwhile, so that the misses overlap instead of coming one
    // after the other.
    if (metadata.ScattersResidues() && i + kResidueLookahead < count) {
      const std::uint8_t* later = entry + kResidueLookahead * cPeptideIndexMetadata::kEntrySize;
      const std::uint64_t begin = ReadLittleEndian64(later + 4);
      const std::uint64_t end = ReadLittleEndian64(later + 12);
      // These bytes have not been checked yet, so a range outside the residues must not be used as
      // an address. Empty ranges, which HoldsRange accepts, are left out too, as they have nothing
      // to fetch.
      if (begin <= end && end < metadata.ResidueCount()) {
        PrefetchResidues(metadata.Residues(), begin, end);
      }
    }
    Append(ReadLittleEndian32(entry), entry + 4);
  }
  // Only now, since each Append above cleared the order.
  if (PeptideMetadata().OrdersBlocksByMass()) {
    OrderByMass();
  }
  return buffer.Skip(static_cast<std::size_t>(count) * cPeptideIndexMetadata::kEntrySize);
}

// ---------------------------------------------------------------------------------------------
// cPeptideBlockIndex

cPeptideBlockIndex::cPeptideBlockIndex(iAllocator* allocator, const char* fileKind)
    : cSimilarityIndex(CloneBlockHashPrototype()),
      mCache(allocator != nullptr ? allocator : DefaultAllocator()),
      mFileKind(fileKind) {}

cPeptideBlockIndex::~cPeptideBlockIndex() {
  // Unregistering belongs here, while the cache and the files of the base still exist. After a
  // Close the flag is already false and nothing is done twice.
  cScopedLock lock(Mutex(), /*write=*/true);
  if (mCacheRegistered) {
    mCache.Unregister(this);
    mCacheRegistered = false;
  }
}

bool cPeptideBlockIndex::Create(const cString& name, const cString& directoryList,
                                const cString& extensionList, cIndexMetadata* metadata) {
  if (!cSimilarityIndex::Create(name, directoryList, extensionList, metadata)) {
    return false;
  }
  // Data chunks start at 1, so with a single chunk there is no place for blocks. This is only a
  // warning: Create still succeeds.
  if (Multifile().GetChunkCount() < 2) {
    index_builder::Print(
        Format("\nWarning: no data chunk defined for created %s '%s'!\n", mFileKind, name.Text()));
  }
  return true;
}

bool cPeptideBlockIndex::Open(const cString& navigationPath, std::uint64_t cacheBytes,
                              cIndexMetadata* metadata, bool readOnly, bool preload) {
  assert(dynamic_cast<cPeptideIndexMetadata*>(metadata) != nullptr);
  cScopedLock lock(Mutex(), /*write=*/true);
  // Opening again replaces the index opened before, whose dirty blocks are written first.
  CloseFile();
  if (!OpenFile(navigationPath, metadata, readOnly)) {
    return false;
  }
  // A slot's own bookkeeping counts against the budget too: tiny blocks get at most one slot
  // per kMinSlotBytes, not tens of millions of slots for a modest cache.
  const std::uint64_t slots = std::max<std::uint64_t>(
      1, cacheBytes / std::max<std::uint32_t>(kMinSlotBytes, metadata->BlockSize()));
  // The ordering pays off only for blocks that stay cached for every later query.
  PeptideMetadata()->SetOrdersBlocksByMass(mOrderLoadedBlocks && slots >= metadata->BlockCount());
  // Registering may preload blocks, and a load reads the ordering flag, so the flag has to be set
  // before this. The slot count is clamped because the cache takes 32 bits.
  mCacheRegistered =
      mCache.Register(*this, static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, UINT32_MAX)),
                      readOnly, preload);
  if (!VerifyBlocks()) {
    CloseFile();
    return false;
  }
  return true;
}

// Runs on several threads at once, so it prints nothing and stops nothing: what it finds goes into
// the facts, which VerifyBlocks judges afterwards.
cPeptideBlockIndex::cBlockFacts cPeptideBlockIndex::ReadFacts(std::uint32_t id, bool everyEntry,
                                                               bool masses, cByteArray& buffer) {
  using eState = cBlockFacts::eState;
  const cPeptideIndexMetadata& metadata = *PeptideMetadata();
  cBlockFacts facts;
  facts.mLastMass = facts.mFirstMass = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t chunk = 0;
  std::uint64_t offset = 0;
  BlockHash().GetLocation(id, chunk, offset);
  const std::uint32_t blockSize = metadata.BlockSize();
  if (!Multifile().ReadAt(chunk, offset, buffer, blockSize)) {
    facts.mState = eState::kReadFailed;
    return facts;
  }
  const std::uint8_t* bytes = buffer.Data();
  const auto count = static_cast<std::uint32_t>(ReadLittleEndian32(bytes + 4));
  // The stored id must match the place the block was read from. The count is taken as unsigned, so
  // a negative one looks huge and fails the capacity test before it can steer the entry loop.
  if ((BlockChecksums() != nullptr && !BlockChecksums()->Matches(id, bytes, blockSize)) ||
      ReadLittleEndian32(bytes) != static_cast<std::int32_t>(id) ||
      count > metadata.GetBlockCapacity() ||
      cPeptideIndexMetadata::kBlockHeaderSize +
              std::uint64_t{count} * cPeptideIndexMetadata::kEntrySize >
          blockSize) {
    facts.mState = eState::kDamaged;
    return facts;
  }
  facts.mCount = count;
  const std::uint8_t* entries = bytes + cPeptideIndexMetadata::kBlockHeaderSize;
  // Sets inside even when no masses are wanted, so the range check works without the cost of
  // summing residues.
  const auto massOf = [&](std::uint32_t i, bool& inside) {
    const std::uint8_t* entry = entries + std::size_t{i} * cPeptideIndexMetadata::kEntrySize;
    const std::uint64_t begin = ReadLittleEndian64(entry + 4);
    const std::uint64_t end = ReadLittleEndian64(entry + 12);
    inside = metadata.HoldsRange(begin, end);
    return inside && masses ? PeptideMass(metadata.Residues(), begin, end)
                            : std::numeric_limits<double>::quiet_NaN();
  };
  bool inside = true;
  if (!everyEntry) {
    // An empty block keeps the NaN masses set above.
    if (count > 0) {
      facts.mLastMass = massOf(count - 1, inside);
    }
    return facts;
  }
  double previous = -std::numeric_limits<double>::infinity();
  for (std::uint32_t i = 0; i < count; ++i) {
    const double mass = massOf(i, inside);
    if (!inside) {
      facts.mForeignEntry = i;
      return facts;  // reported before anything else of the block
    }
    // Only recorded: the shared checks do not refuse an id of -1, the index kind may do so in
    // VerifyBlock.
    if (facts.mNoIdEntry < 0 &&
        ReadLittleEndian32(entries + std::size_t{i} * cPeptideIndexMetadata::kEntrySize) == -1) {
      facts.mNoIdEntry = i;
    }
    if (masses) {
      if (i == 0) {
        facts.mFirstMass = mass;
      } else if (facts.mDescendingEntry < 0 && !(previous <= mass)) {
        // Written as a negation so that a NaN mass counts as out of order too, while equal masses
        // pass: 800.4, 800.4, 799.9 marks entry 2.
        facts.mDescendingEntry = i;
      }
      previous = mass;
      facts.mLastMass = mass;
    }
  }
  return facts;
}

// Works in two passes: blocks are read in parallel, then judged one by one in id order, so the
// block reported is the first bad one however the threads ran.
bool cPeptideBlockIndex::VerifyBlocks() {
  using eState = cBlockFacts::eState;
  const cPeptideIndexMetadata& metadata = *PeptideMetadata();
  const std::uint32_t blocks = metadata.BlockCount();
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  const bool lastIsOpen = metadata.CurrentInsertBlock() != -1;
  // Checksums vouch for every entry as the build wrote it.
  const bool everyEntry = BlockChecksums() == nullptr;
  const bool masses = ReadsMasses();
  // Without anything to learn of a vouched-for block, only the last one is read (its count);
  // the others hold the capacity.
  const std::uint32_t first = !everyEntry && !masses && blocks > 0 ? blocks - 1 : 0;
  // One element per block, sized beforehand, so the threads write to separate places and need no
  // lock.
  std::vector<cBlockFacts> facts(blocks);
  // Assumed, not read. With 5 blocks, checksums and no need for masses, first is 4 and blocks 0 to
  // 3 are taken as full.
  for (std::uint32_t b = 0; b < first; ++b) {
    facts[b].mCount = capacity;
  }
  ForEachIndex(blocks - first, ParallelBlocks(metadata.BlockSize()), [&](std::size_t i) {
    // One buffer per thread, reused from block to block, so reading does not allocate for each of
    // them.
    thread_local cByteArray buffer;
    const auto b = static_cast<std::uint32_t>(first + i);
    facts[b] = ReadFacts(b, everyEntry, masses, buffer);
  });

  std::uint64_t entries = 0;
  StartVerify();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const cBlockFacts& block = facts[b];
    if (block.mState == eState::kReadFailed) {
      Fatal(Format("Reading block %u of index multifile '%s' failed!", b, Name().Text()));
    }
    if (block.mState == eState::kDamaged) {
      Fatal(Format("Block %u of index multifile '%s' is damaged!", b, Name().Text()));
    }
    const std::uint32_t count = block.mCount;
    const bool open = lastIsOpen && b + 1 == blocks;
    // With a capacity of 204 each block must hold exactly 204 entries, except an open last one
    // with 1 to 203. An open block that is full contradicts Insert, which sets the insertion block
    // to -1 on filling it.
    if (open ? (count == 0 || count >= capacity) : count != capacity) {
      index_builder::Print(Format("Index '%s' is damaged: block %u holds %u of %u entries.\n",
                                  Name().Text(), b, count, capacity));
      return false;
    }
    if (block.mForeignEntry >= 0) {
      index_builder::Print(
          Format("Index '%s' belongs to another protein database: block %u holds a "
                 "peptide outside the %llu residues of this one.\n",
                 Name().Text(), b, static_cast<unsigned long long>(metadata.ResidueCount())));
      return false;
    }
    if (!VerifyBlock(b, block)) {
      return false;
    }
    entries += count;
  }
  // Published only after the last block passed, so a failed check does not change the count.
  mEntryCount.store(entries, std::memory_order_relaxed);
  return true;
}

// The defaults of the three hooks add no condition and do nothing, so an index kind overrides only
// what it needs.
bool cPeptideBlockIndex::VerifyBlock(std::uint32_t id, const cBlockFacts& facts) {
  (void)id;
  (void)facts;
  return true;
}

bool cPeptideBlockIndex::Accepts(const cDescriptorObject& object) const {
  (void)object;
  return true;
}

void cPeptideBlockIndex::Inserted(const cPeptideBlock& block) { (void)block; }

void cPeptideBlockIndex::CloseFile() {
  // The cache goes first because unregistering writes dirty blocks, which needs the files still
  // open. The flag lets Open, Close and a failed check call this in turn without unregistering
  // twice.
  if (mCacheRegistered) {
    mCache.Unregister(this);
    mCacheRegistered = false;
  }
  cSimilarityIndex::CloseFile();
}

// Only takes the lock; the work is in CloseFile, which Open calls with the lock already held.
void cPeptideBlockIndex::Close() {
  cScopedLock lock(Mutex(), /*write=*/true);
  CloseFile();
}

bool cPeptideBlockIndex::Insert(const cDescriptorObject& object) {
  cScopedLock lock(Mutex(), /*write=*/true);
  if (!IsOpened() || IsReadOnly() || !mCacheRegistered) {
    return false;
  }
  cPeptideIndexMetadata& metadata = *PeptideMetadata();
  // The size comes first: the range test reads 16 bytes of the payload, which a shorter object
  // would not have. Nothing is stored until all three conditions hold.
  if (object.Size() != metadata.ObjectPersistentSize() - 4 || !Accepts(object) ||
      !metadata.HoldsRange(ReadLittleEndian64(object.Data()),
                           ReadLittleEndian64(object.Data() + 8))) {
    return false;
  }
  const std::uint32_t capacity = metadata.GetBlockCapacity();
  // Declared after the index lock and so released before it, in keeping with the lock order. It
  // holds the block through Inserted.
  cScopedLock blockLock;
  // An insertion block of -1 asks the cache for a new block; its id is then taken from the block
  // itself.
  cPeptideBlock* block =
      mCache.GetBlock(blockLock, this, metadata.CurrentInsertBlock(), /*shared=*/false);
  // Only a new block is empty here, since the open refuses an open block without entries. The
  // reserve is capped at 4096 entries.
  if (block->Count() == 0) {
    block->Reserve(capacity);
  }
  metadata.SetCurrentInsertBlock(block->BlockId());
  block->AddEntry(object);
  // The next insertion starts a new block, and the metadata no longer names a full block, which
  // the next open would refuse.
  if (block->Count() == capacity) {
    metadata.SetCurrentInsertBlock(-1);
  }
  // Relaxed is enough: the count is a number of its own and orders no other data.
  mEntryCount.fetch_add(1, std::memory_order_relaxed);
  Inserted(*block);
  return true;
}

}  // namespace QEL::Index
