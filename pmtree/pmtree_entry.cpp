/*
 * Turns node entries into bytes and back: a routing entry handles its radius and child id, then
 * leaves the rest to the ground part, in the same order both ways.
 */
#include "pmtree/pmtree_entry.h"

namespace QEL::Index::PMTree {

void cPMTreeEntry::SerializeGround(cByteArray& buffer) const {
  buffer.WriteDouble(mParentDistance);
  mObject.Serialize(buffer);
}

bool cPMTreeEntry::DeserializeGround(cByteArray& buffer, std::uint32_t persistentSize) {
  // The 64-bit sum cannot wrap when persistentSize is close to the 32-bit limit.
  if (buffer.Remaining() < static_cast<std::uint64_t>(persistentSize) + 8) {
    return false;
  }
  double distance = 0.0;
  if (!buffer.ReadDouble(distance) || !mObject.Deserialize(buffer, persistentSize)) {
    return false;
  }
  mParentDistance = distance;
  return true;
}

void cPMTreeRoutingEntry::Serialize(cByteArray& buffer) const {
  buffer.WriteDouble(Radius());
  buffer.WriteInt32(mChildNodeId);
  SerializeGround(buffer);
}

bool cPMTreeRoutingEntry::Deserialize(cByteArray& buffer, std::uint32_t persistentSize) {
  if (buffer.Remaining() < static_cast<std::uint64_t>(persistentSize) + 20) {
    return false;
  }
  // Both values wait in locals until the ground part is read too, so a failure leaves the radius
  // and child id unchanged.
  double radius = 0.0;
  std::int32_t child = 0;
  if (!buffer.ReadDouble(radius) || !buffer.ReadInt32(child) ||
      !DeserializeGround(buffer, persistentSize)) {
    return false;
  }
  SetRadius(radius);
  mChildNodeId = child;
  return true;
}

}  // namespace QEL::Index::PMTree
