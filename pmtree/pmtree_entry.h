#pragma once

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "foundation/byte_array.h"
#include "foundation/descriptor.h"

namespace QEL::Index::PMTree {

// The distance to parent of every entry of the root node, and the parent distance a descent
// starts with at the root: the entry has no parent.
inline constexpr double kNoParent = DBL_MAX;

// Three-way order of distances: 0 equal, 1 when a is greater, -1 when smaller. NaN orders after
// every number and equal to another NaN, so sorts and searches see a strict weak order.
inline int CompareDistances(double a, double b) {
  const bool nanA = std::isnan(a);
  const bool nanB = std::isnan(b);
  if (nanA || nanB) {
    return nanA == nanB ? 0 : (nanA ? 1 : -1);
  }
  return a == b ? 0 : (a > b ? 1 : -1);
}

// One entry of a node: an object and its distance to the routing object of the parent entry
// (the routing entry of the parent node that points to this entry's node). Entries live by
// value in their node's array; they are copied by assignment only (a deep copy of the object).
//
// Ground entry layout, P + 8 bytes (P = the tree's object persistent size, 28 for peptides):
//   0  double  distance to parent
//   8  int32   object id
//   12 P - 4   object payload
// Every stored object has exactly P - 4 payload bytes; the tree refuses others.
class cPMTreeEntry {
 public:
  cPMTreeEntry() = default;
  cPMTreeEntry(const cPMTreeEntry&) = delete;
  cPMTreeEntry(cPMTreeEntry&&) noexcept = default;
  cPMTreeEntry& operator=(const cPMTreeEntry&) = default;
  cPMTreeEntry& operator=(cPMTreeEntry&&) noexcept = default;

  // The order of a node's entry index: by distance to parent (CompareDistances).
  static int CompareParentDistance(const cPMTreeEntry& a, const cPMTreeEntry& b) {
    return CompareDistances(a.mParentDistance, b.mParentDistance);
  }

  cDescriptorObject mObject;
  double mParentDistance = 0.0;

 protected:
  ~cPMTreeEntry() = default;
  void SerializeGround(cByteArray& buffer) const;
  // False (nothing read) when the buffer does not hold the P + 8 bytes.
  [[nodiscard]] bool DeserializeGround(cByteArray& buffer, std::uint32_t persistentSize);
};

// A leaf entry: one indexed object.
class cPMTreeGroundEntry final : public cPMTreeEntry {
 public:
  cPMTreeGroundEntry() = default;
  cPMTreeGroundEntry(cPMTreeGroundEntry&&) noexcept = default;
  cPMTreeGroundEntry& operator=(const cPMTreeGroundEntry&) = default;
  cPMTreeGroundEntry& operator=(cPMTreeGroundEntry&&) noexcept = default;

  static constexpr std::uint32_t GetPersistentSize(std::uint32_t persistentSize) {
    return persistentSize + 8;
  }
  void Serialize(cByteArray& buffer) const { SerializeGround(buffer); }
  [[nodiscard]] bool Deserialize(cByteArray& buffer, std::uint32_t persistentSize) {
    return DeserializeGround(buffer, persistentSize);
  }
};

// An inner-node entry: a routing object (a copy of an object of the subtree), the covering
// radius (every object of the child subtree lies within it) and the child node id.
//
// Routing entry layout, P + 20 bytes (40 for peptides): double radius, int32 child id, then
// the ground layout.
//
// The radius is atomic: inserting threads raise it (RaiseRadius) while they hold the node only
// shared, and the descents of other threads read it meanwhile.
class cPMTreeRoutingEntry final : public cPMTreeEntry {
 public:
  cPMTreeRoutingEntry() = default;
  cPMTreeRoutingEntry(cPMTreeRoutingEntry&& other) noexcept
      : cPMTreeEntry(std::move(other)), mChildNodeId(other.mChildNodeId), mRadius(other.Radius()) {}
  cPMTreeRoutingEntry& operator=(const cPMTreeRoutingEntry& other) {
    cPMTreeEntry::operator=(other);
    SetRadius(other.Radius());
    mChildNodeId = other.mChildNodeId;
    return *this;
  }
  cPMTreeRoutingEntry& operator=(cPMTreeRoutingEntry&& other) noexcept {
    cPMTreeEntry::operator=(std::move(other));
    SetRadius(other.Radius());
    mChildNodeId = other.mChildNodeId;
    return *this;
  }

  static constexpr std::uint32_t GetPersistentSize(std::uint32_t persistentSize) {
    return persistentSize + 20;
  }
  void Serialize(cByteArray& buffer) const;
  [[nodiscard]] bool Deserialize(cByteArray& buffer, std::uint32_t persistentSize);

  double Radius() const { return mRadius.load(std::memory_order_relaxed); }
  void SetRadius(double radius) { mRadius.store(radius, std::memory_order_relaxed); }
  // Raises the radius to distance when that is larger; true when it did. Safe against other
  // threads raising the same radius.
  bool RaiseRadius(double distance) {
    double current = Radius();
    while (distance > current) {
      if (mRadius.compare_exchange_weak(current, distance, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  std::int32_t mChildNodeId = 0;

 private:
  std::atomic<double> mRadius{0.0};
};

}  // namespace QEL::Index::PMTree
