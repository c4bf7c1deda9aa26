/*
 * Moves numbers, raw bytes and short strings through a growable vector with one cursor. Writes get
 * their space from MakeRoom, which also advances the cursor; numbers pass through the two
 * little-endian helpers, floats as their bit patterns. To read back what was written, the caller
 * must first move the cursor back to its start.
 */
#include "foundation/byte_array.h"

#include <cstring>

namespace QEL {

void cByteArray::Resize(std::size_t n) {
  mData.resize(n);
  if (mCursor > n) {
    mCursor = n;
  }
}

// Writing in the middle overwrites, and the data grows only by what is lacking: with 10 bytes and
// the cursor at 8, n = 4 makes both size and cursor 12. The pointer holds only until the data is
// next reallocated.
std::uint8_t* cByteArray::MakeRoom(std::size_t n) {
  if (mCursor + n > mData.size()) {
    mData.resize(mCursor + n);
  }
  std::uint8_t* at = mData.data() + mCursor;
  mCursor += n;
  return at;
}

void cByteArray::WriteLittleEndian(std::uint64_t value, int width) {
  std::uint8_t* at = MakeRoom(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

bool cByteArray::ReadLittleEndian(std::uint64_t& value, int width) {
  if (Remaining() < static_cast<std::size_t>(width)) {
    return false;
  }
  const std::uint8_t* at = mData.data() + mCursor;
  value = 0;
  for (int i = 0; i < width; ++i) {
    // Widened before the shift: a uint8 promotes to int, which is too narrow for shifts of 32 to
    // 56 bits.
    value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  }
  mCursor += static_cast<std::size_t>(width);
  return true;
}

void cByteArray::WriteFloat(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteLittleEndian(bits, 4);
}

void cByteArray::WriteDouble(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteLittleEndian(bits, 8);
}

void cByteArray::WriteBytes(const void* bytes, std::size_t n) {
  if (n != 0) {
    std::memcpy(MakeRoom(n), bytes, n);
  }
}

void cByteArray::WriteZeros(std::size_t n) {
  if (n != 0) {
    // Cleared explicitly, since room in the middle of the data still holds old bytes.
    std::memset(MakeRoom(n), 0, n);
  }
}

bool cByteArray::WriteShortString(std::string_view text) {
  if (text.size() > 255) {
    return false;
  }
  WriteUInt8(static_cast<std::uint8_t>(text.size()));
  WriteBytes(text.data(), text.size());
  return true;
}

bool cByteArray::ReadUInt8(std::uint8_t& value) {
  std::uint64_t raw;
  if (!ReadLittleEndian(raw, 1)) return false;
  value = static_cast<std::uint8_t>(raw);
  return true;
}

bool cByteArray::ReadInt32(std::int32_t& value) {
  std::uint64_t raw;
  if (!ReadLittleEndian(raw, 4)) return false;
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  return true;
}

bool cByteArray::ReadUInt32(std::uint32_t& value) {
  std::uint64_t raw;
  if (!ReadLittleEndian(raw, 4)) return false;
  value = static_cast<std::uint32_t>(raw);
  return true;
}

bool cByteArray::ReadInt64(std::int64_t& value) {
  std::uint64_t raw;
  if (!ReadLittleEndian(raw, 8)) return false;
  value = static_cast<std::int64_t>(raw);
  return true;
}

bool cByteArray::ReadUInt64(std::uint64_t& value) { return ReadLittleEndian(value, 8); }

bool cByteArray::ReadFloat(float& value) {
  std::uint64_t raw;
  if (!ReadLittleEndian(raw, 4)) return false;
  const std::uint32_t bits = static_cast<std::uint32_t>(raw);
  std::memcpy(&value, &bits, sizeof value);
  return true;
}

bool cByteArray::ReadDouble(double& value) {
  std::uint64_t raw;
  if (!ReadLittleEndian(raw, 8)) return false;
  std::memcpy(&value, &raw, sizeof value);
  return true;
}

bool cByteArray::ReadBytes(void* bytes, std::size_t n) {
  if (Remaining() < n) {
    return false;
  }
  if (n != 0) {
    std::memcpy(bytes, mData.data() + mCursor, n);
  }
  mCursor += n;
  return true;
}

bool cByteArray::ReadShortString(std::string& text) {
  const std::size_t start = mCursor;
  std::uint8_t length;
  if (!ReadUInt8(length)) return false;
  if (Remaining() < length) {
    // The length byte is already consumed, so the cursor goes back to it: a length of 5 with 3
    // bytes left leaves cursor and text as they were.
    mCursor = start;
    return false;
  }
  text.assign(reinterpret_cast<const char*>(mData.data() + mCursor), length);
  mCursor += length;
  return true;
}

bool cByteArray::Skip(std::size_t n) {
  if (Remaining() < n) {
    return false;
  }
  mCursor += n;
  return true;
}

}  // namespace QEL
