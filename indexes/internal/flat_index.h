#pragma once

// What the flat indexes (the sequential file and the pivot table) share: the kNN result taken
// from a bounded heap, range results with their stored positions, the grain of the parallel
// searches, insertion from an object source and the lines of their content dumps.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/descriptor.h"
#include "foundation/multifile.h"
#include "foundation/results.h"

namespace QEL::Index::FlatIndex {

// A result item with the place of its object in the index (block x capacity + entry): the tie
// rule of range results (stored order) and the replay order of a parallel kNN search.
struct cPositionedItem {
  std::uint64_t mPosition;
  cResultItem mItem;
};

// Empties a max-heap (min-heap: the k farthest) of at most k items into result, from its last
// position to its first, so that the list is ascending (descending). With fewer than k items
// the missing positions in front repeat the first item; an empty heap gives an empty list.
void FillFromHeap(cResultHeap& heap, std::uint32_t k, cResultList& result);
// Appends the hits' items to result in their order.
void AppendHits(std::vector<cPositionedItem>& hits, cResultList& result);
// The same, sorted first by ascending distance, equal distances in stored order. The hits'
// distances are within a radius, so none is NaN.
void AppendSortedHits(std::vector<cPositionedItem>& hits, cResultList& result);

// The grain of a parallel search over block ranges: blocks / threads (-1 threads: 4), at least 1.
std::size_t GrainSize(std::uint32_t blocks, int threads);

// Writes the text to standard output and flushes it.
void PrintText(const std::string& text);

// Inserts the objects of the source: for i = 0, 1, ... prints "." when i is a multiple of 1000,
// sets the object's id to firstId + i (the source may set its own) and takes the next object,
// leaving at the end of the source; an object that `keep` refuses (null: none is refused) is
// left out, the others go to `insert`; count objects at most (0: all). Then prints
// "CENTROIDS(<radius>): <inserted>". Returns 0, or -1 when insert refused an object (insertion
// stops there).
int InsertFromSource(iDescriptorObjectSource& source, std::uint32_t count, std::int32_t firstId,
                     std::uint32_t payloadSize, double radius,
                     const std::function<bool(const cDescriptorObject&)>& keep,
                     const std::function<bool(const cDescriptorObject&)>& insert);

// The head of a content dump: "\n<title> content:", the chunks with their sizes, the block
// parameters, then "\n\nEntries:".
std::string ContentHead(const char* title, const cMultifile& multifile, std::uint32_t blockCount,
                        std::uint32_t blockSize, std::uint32_t entrySize,
                        std::uint32_t blockCapacity);
// "\nBlock id: <id> (chunk: <chunk>, offset: <offset>)\n " with the block's place in its chunk.
std::string BlockLine(std::int32_t id, const cBlockMultifileHash& hash);

}  // namespace QEL::Index::FlatIndex
