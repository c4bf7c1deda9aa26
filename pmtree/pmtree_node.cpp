/*
 * Builds the two node caches. Each factory reads its capacity when a node is made, not when the
 * cache is, so cPMTreeMetadata::Init must have published it by then.
 */
#include "pmtree/pmtree_node.h"

namespace QEL::Index::PMTree {

std::unique_ptr<cPMTreeInnerNodeCache> MakeInnerNodeCache(iAllocator* allocator) {
  return std::make_unique<cPMTreeInnerNodeCache>(allocator, [] {
    return std::make_unique<cPMTreeInnerNode>(cPMTreeMetadata::CacheInnerNodeCapacity);
  });
}

std::unique_ptr<cPMTreeLeafNodeCache> MakeLeafNodeCache(iAllocator* allocator) {
  return std::make_unique<cPMTreeLeafNodeCache>(allocator, [] {
    return std::make_unique<cPMTreeLeafNode>(cPMTreeMetadata::CacheLeafNodeCapacity);
  });
}

}  // namespace QEL::Index::PMTree
