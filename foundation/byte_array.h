#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/lockable.h"

namespace QEL {

// The serialisation buffer through which every persistent object is written and read.
//
// Values are stored little-endian, one after the other, without padding: uint8, int32, uint32,
// int64, uint64, float, double (IEEE-754 bit patterns), raw bytes, and the short string (a uint8
// length and that many bytes, no NUL).
//
// One cursor serves both directions: writers put at the cursor and advance it (the buffer grows
// as needed), readers take at the cursor and advance it. Reads never pass the end of the data:
// a read that does not fit returns false and leaves the cursor where it was.
//
// The lock belongs to the buffer's owner (the block caches guard their shared transfer buffer
// with it); the buffer's own operations never take it.
class cByteArray : public cLockableObject {
 public:
  cByteArray() = default;

  void Reserve(std::size_t n) { mData.reserve(n); }
  // Empties the buffer and sets the cursor to 0.
  void Clear() {
    mData.clear();
    mCursor = 0;
  }
  // Makes the data exactly n bytes long (new bytes are 0); the cursor is kept within the data.
  void Resize(std::size_t n);

  std::size_t Size() const { return mData.size(); }
  // Bytes the buffer holds room for without allocating.
  std::size_t Capacity() const { return mData.capacity(); }
  std::size_t Cursor() const { return mCursor; }
  std::size_t Remaining() const { return mData.size() - mCursor; }
  void SetCursor(std::size_t cursor) { mCursor = cursor < mData.size() ? cursor : mData.size(); }
  void ResetCursor() { mCursor = 0; }

  std::uint8_t* Data() { return mData.data(); }
  const std::uint8_t* Data() const { return mData.data(); }

  void WriteUInt8(std::uint8_t value) { WriteLittleEndian(value, 1); }
  void WriteInt32(std::int32_t value) { WriteLittleEndian(static_cast<std::uint32_t>(value), 4); }
  void WriteUInt32(std::uint32_t value) { WriteLittleEndian(value, 4); }
  void WriteInt64(std::int64_t value) { WriteLittleEndian(static_cast<std::uint64_t>(value), 8); }
  void WriteUInt64(std::uint64_t value) { WriteLittleEndian(value, 8); }
  void WriteFloat(float value);
  void WriteDouble(double value);
  void WriteBytes(const void* bytes, std::size_t n);
  // n zero bytes.
  void WriteZeros(std::size_t n);
  // A uint8 length and the bytes; texts longer than 255 bytes are refused (false, nothing written).
  [[nodiscard]] bool WriteShortString(std::string_view text);

  [[nodiscard]] bool ReadUInt8(std::uint8_t& value);
  [[nodiscard]] bool ReadInt32(std::int32_t& value);
  [[nodiscard]] bool ReadUInt32(std::uint32_t& value);
  [[nodiscard]] bool ReadInt64(std::int64_t& value);
  [[nodiscard]] bool ReadUInt64(std::uint64_t& value);
  [[nodiscard]] bool ReadFloat(float& value);
  [[nodiscard]] bool ReadDouble(double& value);
  [[nodiscard]] bool ReadBytes(void* bytes, std::size_t n);
  [[nodiscard]] bool ReadShortString(std::string& text);
  // Advances the cursor by n bytes when they are there.
  [[nodiscard]] bool Skip(std::size_t n);

 private:
  void WriteLittleEndian(std::uint64_t value, int width);
  [[nodiscard]] bool ReadLittleEndian(std::uint64_t& value, int width);
  std::uint8_t* MakeRoom(std::size_t n);

  std::vector<std::uint8_t> mData;
  std::size_t mCursor = 0;
};

}  // namespace QEL
