/*
 * Gives block-based flat indexes their common helpers: filling result lists, sizing parallel work,
 * loading objects from a source and formatting content listings. FillFromHeap replaces a result
 * list, while the two append functions extend it. The functions share no state and work on what
 * the caller passes.
 */
#include "indexes/internal/flat_index.h"

#include <algorithm>
#include <cstdio>

#include "foundation/fatal.h"

namespace QEL::Index::FlatIndex {

// Fills the list from the back, so it ends up best first. The heap must hold at most k items, or
// position would run below zero. With k = 5 and distances 1, 2, 3 the pops fill slots 4, 3 and 2.
void FillFromHeap(cResultHeap& heap, std::uint32_t k, cResultList& result) {
  // Each pop takes the worst remaining item.
  const std::size_t size = heap.Empty() ? 0 : k;
  result.Resize(size, /*keep=*/false);
  result.SetCount(size);
  std::size_t position = size;
  while (!heap.Empty()) {
    result[--position] = heap.Pop();
  }
  // When fewer than k items were found, the best one is repeated in the free front slots: the
  // example gives 1, 1, 1, 2, 3. An empty heap leaves position 0, so nothing is read.
  for (std::size_t i = 0; i < position; ++i) {
    result[i] = result[position];
  }
}

void AppendHits(std::vector<cPositionedItem>& hits, cResultList& result) {
  const std::size_t start = result.Count();
  result.Resize(start + hits.size(), /*keep=*/true);
  result.SetCount(start + hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    result[start + i] = std::move(hits[i].mItem);
  }
}

// Sorts only the new hits, not what the list already holds. Equal distances are ordered by
// position because std::sort is not stable.
void AppendSortedHits(std::vector<cPositionedItem>& hits, cResultList& result) {
  std::sort(hits.begin(), hits.end(), [](const cPositionedItem& a, const cPositionedItem& b) {
    if (a.mItem.mDistance != b.mItem.mDistance) {
      return a.mItem.mDistance < b.mItem.mDistance;
    }
    return a.mPosition < b.mPosition;
  });
  AppendHits(hits, result);
}

// Ten blocks on 4 threads give 2; three blocks on 8 give 0, raised to 1. A thread count of -1 is
// taken as 4, other values below 1 as 1.
std::size_t GrainSize(std::uint32_t blocks, int threads) {
  const int parallelism = threads == -1 ? 4 : std::max(1, threads);
  return std::max<std::size_t>(1, blocks / static_cast<std::uint32_t>(parallelism));
}

void PrintText(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int InsertFromSource(iDescriptorObjectSource& source, std::uint32_t count, std::int32_t firstId,
                     std::uint32_t payloadSize, double radius,
                     const std::function<bool(const cDescriptorObject&)>& keep,
                     const std::function<bool(const cDescriptorObject&)>& insert) {
  cDescriptorObject object;
  object.Resize(payloadSize);
  std::uint32_t inserted = 0;
  int status = 0;
  // Ids and `count` follow the source position, not the insertions: with firstId 10, count 5 and
  // the second object refused by `keep`, ids 10, 12, 13 and 14 go in.
  for (std::uint32_t i = 0;; ++i) {
    if (i % 1000 == 0) {
      PrintText(".");
    }
    object.SetId(firstId + static_cast<std::int32_t>(i));
    source.GetNext(&object);
    // The end shows only after a GetNext, whose object is then not used.
    if (source.mEndOfSource) {
      break;
    }
    if (!keep || keep(object)) {
      if (!insert(object)) {
        status = -1;
        break;
      }
      ++inserted;
    }
    if (count != 0 && i + 1 >= count) {
      break;
    }
  }
  PrintText(Format("CENTROIDS(%.6f): %u\n", radius, inserted));
  return status;
}

std::string ContentHead(const char* title, const cMultifile& multifile, std::uint32_t blockCount,
                        std::uint32_t blockSize, std::uint32_t entrySize,
                        std::uint32_t blockCapacity) {
  const std::uint32_t chunks = multifile.GetChunkCount();
  std::string text = Format("\n%s content:", title);
  text += Format("\nTotal chunks: %u (1 metadata + %d data) - Chunk sizes: ", chunks,
                 static_cast<int>(chunks) - 1);
  for (std::uint32_t c = 0; c < chunks; ++c) {
    text += Format(c == 0 ? "%lld" : ", %lld", static_cast<long long>(multifile.GetChunkSize(c)));
  }
  text += Format("\nBlock count   : %8u", blockCount);
  text += Format("\nBlock size    : %8u", blockSize);
  text += Format("\nEntry size    : %8u", entrySize);
  text += Format("\nBlock capacity: %8u", blockCapacity);
  return text + "\n\nEntries:";
}

std::string BlockLine(std::int32_t id, const cBlockMultifileHash& hash) {
  std::uint32_t chunk = 0;
  std::uint64_t offset = 0;
  hash.GetLocation(static_cast<std::uint32_t>(id), chunk, offset);
  return Format("\nBlock id: %d (chunk: %u, offset: %llu)\n ", id, chunk,
                static_cast<unsigned long long>(offset));
}

}  // namespace QEL::Index::FlatIndex
