/*
 * Turns a node-size setting into a PM-tree's capacities and block size, and writes and reads the
 * record that describes the tree. A new tree goes through Init, which takes its geometry from
 * ComputeGeometry; a stored one goes through Deserialize, which checks the stored numbers against
 * each other before it sets the tree fields. Both set the process-wide pivot counts that Serialize
 * writes out, so trees with different counts cannot share a process. ComputeDistance works with
 * the calling context's distance, not the one owned here.
 */
#include "pmtree/pmtree_metadata.h"

#include <algorithm>

#include "foundation/fatal.h"
#include "massspec/distance_factory.h"
#include "pmtree/pmtree_context.h"
#include "pmtree/pmtree_entry.h"

namespace QEL::Index::PMTree {

// The list holds unique_ptrs and cannot be copied, so each element is cloned; a null keeps its
// slot so later positions do not shift.
cModifierList CloneModifiers(const cModifierList& modifiers) {
  cModifierList clones;
  clones.reserve(modifiers.size());
  for (const auto& modifier : modifiers) {
    clones.push_back(modifier != nullptr ? modifier->Clone() : nullptr);
  }
  return clones;
}

cPMTreeMetadata::cPMTreeMetadata() {
  // The first data chunk is not in the record, so Deserialize cannot supply it; setting it here
  // covers new and reopened trees alike.
  SetHeader(kHeader);
  SetFirstDataChunk(kFirstDataChunk);
}

cPMTreeMetadata::~cPMTreeMetadata() = default;

bool cPMTreeMetadata::ComputeGeometry(std::uint32_t nodeSizeType, std::uint32_t nodeSize,
                                      std::uint32_t persistentSize, cNodeGeometry& geometry,
                                      std::string& problem) {
  // In 64 bits, so a product that would wrap in 32 is seen.
  const std::uint64_t ground = cPMTreeGroundEntry::GetPersistentSize(persistentSize);
  const std::uint64_t routing = cPMTreeRoutingEntry::GetPersistentSize(persistentSize);
  const std::uint64_t size = nodeSize;
  std::uint64_t inner = 0;
  std::uint64_t leaf = 0;
  std::uint64_t block = 0;
  switch (nodeSizeType) {
    case 0:
      block = size;
      // The subtraction is unsigned: a size below the header would wrap to a huge capacity. Zero
      // instead fails the minimum check below. With P = 12 (32 bytes per routing entry, 20 per
      // ground entry), 2048 bytes give 2036 / 32 = 63 and 2036 / 20 = 101.
      inner = size >= kNodeHeaderSize ? (size - kNodeHeaderSize) / routing : 0;
      leaf = size >= kNodeHeaderSize ? (size - kNodeHeaderSize) / ground : 0;
      break;
    case 1:
      inner = size;
      // Rounding down keeps the leaf within the block sized for the inner node: with P = 12, 50
      // routing entries take 1600 bytes, so a leaf gets 80 entries and the block is 1612 bytes.
      leaf = routing * inner / ground;
      block = routing * inner + kNodeHeaderSize;
      break;
    case 2:
      leaf = size;
      // Here the leaf sets the block, and a small one can starve the inner node: with P = 12, 4
      // ground entries give 80 / 32 = 2, below the minimum of 3.
      inner = ground * leaf / routing;
      block = ground * leaf + kNodeHeaderSize;
      break;
    default:
      problem = Format("nmtreeNodeSizeType %u is not 0 (bytes per node), 1 (routing entries per "
                       "inner node) or 2 (entries per leaf).",
                       nodeSizeType);
      return false;
  }
  // Checked on the 64-bit values, so the narrowing casts below lose nothing.
  if (inner < kMinInnerCapacity || leaf < kMinLeafCapacity || inner > kMaxCapacity ||
      leaf > kMaxCapacity || block > 0xFFFFFFFFu) {
    problem = Format("nmtreeNodeSize %u (nmtreeNodeSizeType %u) gives inner nodes of %llu and "
                     "leaves of %llu entries: a PM-tree needs %u to %u and %u to %u.",
                     nodeSize, nodeSizeType, static_cast<unsigned long long>(inner),
                     static_cast<unsigned long long>(leaf), kMinInnerCapacity, kMaxCapacity,
                     kMinLeafCapacity, kMaxCapacity);
    return false;
  }
  geometry.mInnerCapacity = static_cast<std::uint32_t>(inner);
  geometry.mLeafCapacity = static_cast<std::uint32_t>(leaf);
  geometry.mBlockSize = static_cast<std::uint32_t>(block);
  return true;
}

bool cPMTreeMetadata::Init(std::uint32_t nodeSizeType, std::uint32_t nodeSize,
                           std::int32_t distanceId, cDescriptorMetadata descriptor,
                           std::uint32_t innerPivotsCount, std::uint32_t leafPivotsCount,
                           double maxDistance, const cDescriptorObject* pivots) {
  cNodeGeometry geometry;
  std::string problem;
  // Both calls that can fail come before the first assignment to the pivots, capacities and
  // process-wide counts.
  if (!ComputeGeometry(nodeSizeType, nodeSize, descriptor.mObjectPersistentSize, geometry,
                       problem) ||
      !SetParameters(geometry.mBlockSize, descriptor)) {
    return false;
  }
  InnerPivotsCount = innerPivotsCount;
  QueryInnerPivotsCount = innerPivotsCount;
  LeafPivotsCount = leafPivotsCount;
  QueryLeafPivotsCount = leafPivotsCount;
  const std::uint32_t pivotCount = std::max(innerPivotsCount, leafPivotsCount);
  mPivots.assign(pivotCount, cDescriptorObject());
  // A non-null pivots must point to at least pivotCount descriptors; with null the slots stay
  // default-constructed.
  for (std::uint32_t i = 0; i < pivotCount && pivots != nullptr; ++i) {
    mPivots[i] = pivots[i];
  }
  mInnerNodeCapacity = geometry.mInnerCapacity;
  mLeafNodeCapacity = geometry.mLeafCapacity;
  CacheLeafNodeCapacity = mLeafNodeCapacity;
  CacheInnerNodeCapacity = mInnerNodeCapacity;
  mRootNodeId = 0;
  mHeight = 0;
  mDistance = cDistanceFactory::ConstructDistance(distanceId);
  // A maxDistance of 1 or less leaves the divisor as the factory set it.
  if (mDistance != nullptr && maxDistance > 1.0) {
    mDistance->mMaxDistance = maxDistance;
  }
  return true;
}

void cPMTreeMetadata::SetModifiers(const cSPModifier* modifier, const cModifierList& modifiers) {
  // The clone is complete before the old modifier is released, so passing this tree's own modifier
  // or list works.
  mModifier = modifier != nullptr ? modifier->Clone() : nullptr;
  mModifiers = CloneModifiers(modifiers);
}

void cPMTreeMetadata::Serialize(cByteArray& buffer) const {
  cSimilarityIndexMetadata::Serialize(buffer);
  buffer.WriteUInt32(mInnerNodeCapacity);
  buffer.WriteUInt32(mLeafNodeCapacity);
  buffer.WriteUInt32(mHeight);
  buffer.WriteUInt32(mObjectCount);
  buffer.WriteUInt32(mRootNodeId);
  buffer.WriteUInt32(InnerPivotsCount);
  buffer.WriteUInt32(LeafPivotsCount);
  // No pivot total is written: the reader expects the larger of the two counts, so mPivots must
  // have exactly that size.
  for (const cDescriptorObject& pivot : mPivots) {
    pivot.Serialize(buffer);
  }
}

bool cPMTreeMetadata::Deserialize(cByteArray& buffer) {
  std::uint32_t inner = 0;
  std::uint32_t leaf = 0;
  std::uint32_t height = 0;
  std::uint32_t objects = 0;
  std::uint32_t root = 0;
  std::uint32_t innerPivots = 0;
  std::uint32_t leafPivots = 0;
  if (!cSimilarityIndexMetadata::Deserialize(buffer) || !buffer.ReadUInt32(inner) ||
      !buffer.ReadUInt32(leaf) || !buffer.ReadUInt32(height) || !buffer.ReadUInt32(objects) ||
      !buffer.ReadUInt32(root) || !buffer.ReadUInt32(innerPivots) ||
      !buffer.ReadUInt32(leafPivots)) {
    return false;
  }
  // These come from the similarity-index record, so they are valid only after the base Deserialize
  // has run.
  const std::uint64_t persistentSize = ObjectPersistentSize();
  const std::uint64_t blockSize = BlockSize();
  const std::uint32_t blocks = BlockCount();
  const std::uint64_t pivotCount = std::max(innerPivots, leafPivots);
  // The 64-bit sizes keep the products from wrapping. With P = 12 and 2048-byte blocks, 63 routing
  // entries need 2028 bytes and pass, while 64 need 2060 and fail.
  const bool geometryFits =
      inner >= kMinInnerCapacity && inner <= kMaxCapacity && leaf >= kMinLeafCapacity &&
      leaf <= kMaxCapacity &&
      kNodeHeaderSize + inner * (persistentSize + 20) <= blockSize &&
      kNodeHeaderSize + leaf * (persistentSize + 8) <= blockSize;
  // Every level holds a node of its own; a tree that has blocks has its root among them.
  const bool shapeFits = blocks == 0 ? height == 0 && root == 0
                                     : static_cast<std::uint64_t>(height) < blocks && root < blocks;
  // The pivot bytes are compared with what is left before the vector is sized, so a damaged count
  // fails here rather than in a huge allocation.
  if (!geometryFits || !shapeFits || pivotCount * persistentSize > buffer.Remaining()) {
    return false;
  }
  // Read into a local vector, so a bad pivot leaves the fields assigned below untouched.
  std::vector<cDescriptorObject> pivots(static_cast<std::size_t>(pivotCount));
  for (cDescriptorObject& pivot : pivots) {
    if (!pivot.Deserialize(buffer, static_cast<std::uint32_t>(persistentSize))) {
      return false;
    }
  }
  mInnerNodeCapacity = inner;
  mLeafNodeCapacity = leaf;
  mHeight = height;
  mObjectCount = objects;
  mRootNodeId = root;
  InnerPivotsCount = innerPivots;
  LeafPivotsCount = leafPivots;
  mPivots = std::move(pivots);
  return true;
}

std::uint32_t cPMTreeMetadata::GetPersistentSize() const {
  // The 28 is the seven uint32 values of Serialize; a field added there must be counted here.
  return cSimilarityIndexMetadata::GetPersistentSize() + 28 +
         static_cast<std::uint32_t>(mPivots.size()) * ObjectPersistentSize();
}

double cPMTreeMetadata::ComputeDistance(const cDescriptorObject& a, const cDescriptorObject& b,
                                        cPMTreeContext& context) {
  ++context.mComputed;
  // The result is in stored space, so a search radius must go through ToStored before the two are
  // compared.
  return context.ToStored(context.mDistance->Compute(a, b));
}

}  // namespace QEL::Index::PMTree
