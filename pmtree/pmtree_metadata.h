#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "distances/sp_modifier.h"
#include "foundation/byte_array.h"
#include "foundation/descriptor.h"
#include "foundation/distance.h"
#include "foundation/index_metadata.h"

namespace QEL::Index::PMTree {

class cPMTreeContext;

using TriGen::cSPModifier;
using cModifierList = std::vector<std::unique_ptr<cSPModifier>>;

// Node sizes of one tree: routing entries per inner node, ground entries per leaf and the block
// (node) size in bytes.
struct cNodeGeometry {
  std::uint32_t mInnerCapacity = 0;
  std::uint32_t mLeafCapacity = 0;
  std::uint32_t mBlockSize = 0;
};

// The persistent description of one PM-tree and the owner of its distance and modifiers.
//
// Record at offset 0 of chunk 0 (the "hdr" file), little-endian, packed:
//   the similarity-index record (header "QEL v1.0 - PM-tree metadata", block count, block size,
//     the empty list, object persistent size P, descriptor type)       48 bytes
//   uint32 inner node capacity, uint32 leaf node capacity, uint32 height,
//   uint32 object count, uint32 root node id (note: count before root),
//   uint32 inner pivots count, uint32 leaf pivots count                28 bytes
//   max(pivot counts) pivots, each int32 id and P - 4 payload bytes
// 76 bytes without pivots. The first data chunk (2: chunk 1 stays empty) is not stored.
//
// Node geometry (E = P + 8 bytes per ground entry, E + 12 per routing entry, a 12-byte node
// header), in unsigned 32-bit arithmetic:
//   nodeSizeType 0: nodeSize bytes per node; inner (size - 12) / (E + 12), leaf (size - 12) / E
//   nodeSizeType 1: nodeSize routing entries; leaf (E + 12) x inner / E; block (E+12) x inner + 12
//   nodeSizeType 2: nodeSize ground entries; inner E x leaf / (E + 12); block E x leaf + 12
//
// Process-wide values: the pivot counts and the node capacities the caches build their slots
// with are static, shared by every tree of the process (all trees of a run have one geometry).
// They are written only on the main thread while no tree is searched or built.
//
// Thread safety: changed by the tree's create, open, close and insert (under the tree's writer
// lock) and by the builder; the queries read height and root id without a lock, so no query runs
// while a tree changes. The distance counter is atomic.
class cPMTreeMetadata : public cSimilarityIndexMetadata {
 public:
  static constexpr const char* kHeader = "QEL v1.0 - PM-tree metadata";
  static constexpr std::uint32_t kFirstDataChunk = 2;
  static constexpr std::uint32_t kNodeHeaderSize = 12;
  // A routing entry's radius and child id in front of the ground layout.
  static constexpr std::uint32_t kRoutingExtraSize = 12;
  // A split needs two entries; a new root holds two, so an inner node holds at least three.
  static constexpr std::uint32_t kMinInnerCapacity = 3;
  static constexpr std::uint32_t kMinLeafCapacity = 2;
  // A split keeps a capacity x capacity matrix of doubles (128 MiB at this bound).
  static constexpr std::uint32_t kMaxCapacity = 4096;

  static inline std::uint32_t InnerPivotsCount = 0;
  static inline std::uint32_t LeafPivotsCount = 0;
  static inline std::uint32_t QueryInnerPivotsCount = 0;
  static inline std::uint32_t QueryLeafPivotsCount = 0;
  static inline std::uint32_t CacheInnerNodeCapacity = 0;
  static inline std::uint32_t CacheLeafNodeCapacity = 0;

  cPMTreeMetadata();
  ~cPMTreeMetadata() override;

  // The geometry of the table above for objects of persistentSize bytes. False, with the reason
  // in problem, for another nodeSizeType, capacities below the minimums or above kMaxCapacity, or
  // a block size that does not fit 32 bits.
  static bool ComputeGeometry(std::uint32_t nodeSizeType, std::uint32_t nodeSize,
                              std::uint32_t persistentSize, cNodeGeometry& geometry,
                              std::string& problem);

  // Prepares the metadata of a new tree: pivot counts (process-wide, the query counts too),
  // deep copies of max(innerPivots, leafPivots) pivots, the geometry (also published for the
  // node caches), root 0, height 0, block count 0, the descriptor, and a new distance from the
  // factory (maxDistance > 1 becomes its divisor). False, nothing changed, when the geometry is
  // unusable (ComputeGeometry). An unknown distance id leaves no distance; opening the tree then
  // ends the process.
  [[nodiscard]] bool Init(std::uint32_t nodeSizeType, std::uint32_t nodeSize,
                          std::int32_t distanceId, cDescriptorMetadata descriptor,
                          std::uint32_t innerPivotsCount, std::uint32_t leafPivotsCount,
                          double maxDistance, const cDescriptorObject* pivots);

  // Stores clones of the index modifier and of each listed modifier (the caller keeps its own).
  void SetModifiers(const cSPModifier* modifier, const cModifierList& modifiers);

  void Serialize(cByteArray& buffer) const override;
  // Also checks what the tree relies on: a header of this kind, capacities within the limits
  // that fit the block size, a height below the block count, a root id among the blocks, and
  // pivots that are all there. False when any fails.
  [[nodiscard]] bool Deserialize(cByteArray& buffer) override;
  std::uint32_t GetPersistentSize() const override;

  // One distance of the tree: counted in the context (the tree's counter gets the count when
  // the context's lease ends), computed with the context's distance and passed through the
  // context's index modifier when it has one.
  double ComputeDistance(const cDescriptorObject& a, const cDescriptorObject& b,
                         cPMTreeContext& context);

  iDistance* Distance() const { return mDistance.get(); }
  // Replaces the tree's distance (Init makes it from the factory id).
  void SetDistance(std::unique_ptr<iDistance> distance) { mDistance = std::move(distance); }
  const cSPModifier* Modifier() const { return mModifier.get(); }
  const cModifierList& Modifiers() const { return mModifiers; }
  const std::vector<cDescriptorObject>& Pivots() const { return mPivots; }

  std::uint32_t InnerNodeCapacity() const { return mInnerNodeCapacity; }
  std::uint32_t LeafNodeCapacity() const { return mLeafNodeCapacity; }
  // The capacity of a node of that level (0: a leaf).
  std::uint32_t CapacityAt(std::uint32_t level) const {
    return level == 0 ? mLeafNodeCapacity : mInnerNodeCapacity;
  }

  // Level of the root; 0 while the root is a leaf.
  std::uint32_t mHeight = 0;
  std::uint32_t mRootNodeId = 0;
  // Objects stored, maintained by the insertions from a source.
  std::uint32_t mObjectCount = 0;

  // An extra check of every object read from a node block (the builder checks that peptide
  // ranges lie inside the residues of the database); a node holding an object it refuses is a
  // damaged block. Empty: every object is accepted.
  std::function<bool(const cDescriptorObject&)> mObjectCheck;

 private:
  std::unique_ptr<iDistance> mDistance;
  std::uint32_t mInnerNodeCapacity = 0;
  std::uint32_t mLeafNodeCapacity = 0;
  std::unique_ptr<cSPModifier> mModifier;
  cModifierList mModifiers;
  std::vector<cDescriptorObject> mPivots;
};

// Clones of a modifier list, elements in order (a null element stays null).
cModifierList CloneModifiers(const cModifierList& modifiers);

}  // namespace QEL::Index::PMTree
