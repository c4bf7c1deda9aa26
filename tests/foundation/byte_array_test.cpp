/*
 * Checks how cByteArray turns values into bytes and back. One cursor serves both directions: a
 * write leaves it behind the bytes written, so the tests call ResetCursor before reading, and
 * reading or writing then goes on from there. Reads and Skip return false when too few bytes
 * remain.
 */
#include "foundation/byte_array.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using QEL::cByteArray;

std::vector<std::uint8_t> Bytes(const cByteArray& b) {
  return std::vector<std::uint8_t>(b.Data(), b.Data() + b.Size());
}

TEST(ByteArray, WritesLittleEndianWithoutPadding) {
  cByteArray b;
  b.WriteUInt8(0xAB);
  b.WriteInt32(-2);
  b.WriteUInt32(0x01020304u);
  b.WriteUInt64(0x1122334455667788ull);
  b.WriteFloat(1.0f);
  b.WriteDouble(-2.0);
  ASSERT_TRUE(b.WriteShortString("QEL"));
  // The fields follow one another with no gaps: -2 is FE FF FF FF, 1.0f is 0x3F800000 stored
  // lowest byte first, -2.0 ends in its single nonzero byte C0, and the string is a length byte 3
  // plus its characters.
  const std::vector<std::uint8_t> expected = {
      0xAB, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55,
      0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xC0, 0x03, 'Q',  'E',  'L'};
  EXPECT_EQ(Bytes(b), expected);

  b.ResetCursor();
  std::uint8_t u8;
  std::int32_t i32;
  std::uint32_t u32;
  std::uint64_t u64;
  float f;
  double d;
  std::string s;
  ASSERT_TRUE(b.ReadUInt8(u8) && b.ReadInt32(i32) && b.ReadUInt32(u32) && b.ReadUInt64(u64) &&
              b.ReadFloat(f) && b.ReadDouble(d) && b.ReadShortString(s));
  EXPECT_EQ(u8, 0xAB);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(u64, 0x1122334455667788ull);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(d, -2.0);
  EXPECT_EQ(s, "QEL");
  EXPECT_EQ(b.Remaining(), 0u);
}

TEST(ByteArray, ReadsPastTheEndFailAndKeepTheCursor) {
  cByteArray b;
  b.WriteUInt32(7);
  b.WriteUInt8(9);  // a short-string length with no bytes behind it
  b.ResetCursor();
  std::uint64_t u64;
  EXPECT_FALSE(b.ReadUInt64(u64));
  EXPECT_EQ(b.Cursor(), 0u);
  std::uint32_t u32;
  ASSERT_TRUE(b.ReadUInt32(u32));
  std::string s;
  // The length byte 9 can be read but the nine characters cannot, so the cursor has to go back to
  // 4, in front of the length.
  EXPECT_FALSE(b.ReadShortString(s));
  EXPECT_EQ(b.Cursor(), 4u);
  char raw[2];
  EXPECT_FALSE(b.ReadBytes(raw, 2));
  EXPECT_FALSE(b.Skip(2));
  EXPECT_TRUE(b.Skip(1));
}

TEST(ByteArray, ShortStringsAreAtMost255Bytes) {
  cByteArray b;
  EXPECT_TRUE(b.WriteShortString(std::string(255, 'a')));
  EXPECT_FALSE(b.WriteShortString(std::string(256, 'a')));
  // One length byte plus 255 characters; the refused 256-character write added nothing.
  EXPECT_EQ(b.Size(), 256u);
}

TEST(ByteArray, WritingAtARewoundCursorOverwrites) {
  cByteArray b;
  b.WriteUInt32(1);
  b.WriteUInt32(2);
  b.ResetCursor();
  b.WriteUInt32(3);
  EXPECT_EQ(b.Size(), 8u);
  b.ResetCursor();
  std::uint32_t first, second;
  ASSERT_TRUE(b.ReadUInt32(first) && b.ReadUInt32(second));
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(second, 2u);
}

}  // namespace
