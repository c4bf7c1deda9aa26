/*
 * Keeps an object's id and byte payload, the payload in whole float words, and moves both through
 * a cByteArray. Up to 3 bytes behind the payload may hold leftovers. Serialize does not write the
 * size, so Deserialize must be given the matching persistent size, 4 plus the payload.
 */
#include "foundation/descriptor.h"

#include <algorithm>
#include <cstring>

namespace QEL::Index {

cDescriptorObject::cDescriptorObject(std::int32_t id, const void* data, std::uint32_t size)
    : mId(id) {
  SetData(data, size);
}

namespace {

std::size_t WordsFor(std::uint32_t bytes) { return (static_cast<std::size_t>(bytes) + 3) / 4; }

}  // namespace

void cDescriptorObject::Resize(std::uint32_t n) {
  // The last word may still hold bytes of a longer payload from before a shrink.
  const std::size_t kept = std::min<std::size_t>(mWords.size() * 4, n);
  // After a shrink from 8 to 5 bytes, the two words still hold old bytes 5 to 7; growing to 12
  // clears those here, and the resize adds a zero word.
  if (kept > mSize) {
    std::memset(Data() + mSize, 0, kept - mSize);
  }
  mWords.resize(WordsFor(n));  // new words are 0.0f, all bytes 0
  mSize = n;
}

void cDescriptorObject::SetData(const void* data, std::uint32_t n) {
  mWords.resize(WordsFor(n));
  mSize = n;
  if (n != 0) {
    std::memcpy(Data(), data, n);
  }
}

void cDescriptorObject::Serialize(cByteArray& buffer) const {
  buffer.WriteInt32(mId);
  buffer.WriteBytes(Data(), mSize);
}

bool cDescriptorObject::Deserialize(cByteArray& buffer, std::uint32_t persistentSize) {
  // Checking the whole record first means the payload read below cannot fail once mId has changed.
  if (persistentSize < 4 || buffer.Remaining() < persistentSize) {
    return false;
  }
  std::int32_t id = -1;
  if (!buffer.ReadInt32(id)) {
    return false;
  }
  mId = id;
  mWords.resize(WordsFor(persistentSize - 4));
  mSize = persistentSize - 4;
  return buffer.ReadBytes(Data(), mSize);
}

}  // namespace QEL::Index
