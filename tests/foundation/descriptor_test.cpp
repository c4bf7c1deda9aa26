/*
 * Pins the stored form of a descriptor object, a four-byte little-endian id followed by the raw
 * payload, and how the object manages its payload memory. Serialize does not write a payload
 * length, so Deserialize is told the persistent size, id included, and derives the payload size
 * from it. The last test covers the packing of that size and the descriptor type into one 64-bit
 * value.
 */
#include "foundation/descriptor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using QEL::cByteArray;
using QEL::Index::cDescriptorMetadata;
using QEL::Index::cDescriptorObject;

std::vector<std::uint8_t> Serialized(const cDescriptorObject& object) {
  cByteArray b;
  object.Serialize(b);
  return std::vector<std::uint8_t>(b.Data(), b.Data() + b.Size());
}

TEST(DescriptorObject, PersistentBytes) {
  // A default object has id -1 and no payload, which leaves just the four id bytes.
  EXPECT_EQ(Serialized(cDescriptorObject()), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(Serialized(cDescriptorObject(7, three, 3)),
            (std::vector<std::uint8_t>{7, 0, 0, 0, 1, 2, 3}));

  // A peptide reference {begin 5, end 12} as two little-endian uint64.
  cByteArray payload;
  payload.WriteUInt64(5);
  payload.WriteUInt64(12);
  const std::vector<std::uint8_t> peptide = Serialized(cDescriptorObject(7, payload.Data(), 16));
  EXPECT_EQ(peptide, (std::vector<std::uint8_t>{7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,
                                                12, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DescriptorObject, DeserializeSizesThePayloadFromThePersistentSize) {
  cByteArray b;
  b.WriteInt32(42);
  for (int i = 0; i < 16; ++i) b.WriteUInt8(static_cast<std::uint8_t>(i));
  for (std::uint32_t initial : {8u, 16u, 32u}) {
    SCOPED_TRACE(initial);
    cDescriptorObject object;
    // The object starts smaller than, equal to and larger than the stored payload; in each case
    // Deserialize has to end at 20 - 4 = 16 bytes.
    object.Resize(initial);
    b.ResetCursor();
    ASSERT_TRUE(object.Deserialize(b, 20));
    EXPECT_EQ(object.Id(), 42);
    EXPECT_EQ(object.Size(), 16u);
    EXPECT_EQ(object.Data()[15], 15);
    EXPECT_EQ(b.Cursor(), 20u);
  }
}

TEST(DescriptorObject, DeserializeRefusesShortBuffersAndSizesBelowTheId) {
  cByteArray b;
  b.WriteInt32(1);
  b.WriteUInt32(2);
  b.ResetCursor();
  cDescriptorObject object;
  // Eight bytes are there but 20 are asked for; the 3 of the next call is less than the id alone
  // takes. A refusal must leave the id and the cursor as they were.
  EXPECT_FALSE(object.Deserialize(b, 20));
  EXPECT_FALSE(object.Deserialize(b, 3));
  EXPECT_EQ(object.Id(), -1);
  EXPECT_EQ(b.Cursor(), 0u);
}

TEST(DescriptorObject, CopiesAreDeep) {
  const std::uint8_t bytes[] = {9, 8};
  cDescriptorObject a(3, bytes, 2);
  cDescriptorObject b = a;
  b.Data()[0] = 0;
  EXPECT_EQ(a.Data()[0], 9);
  // Self-assignment must not free the payload before copying from it.
  a = a;
  EXPECT_EQ(a.Size(), 2u);
  cDescriptorObject empty;
  empty.SetId(5);
  cDescriptorObject copy = empty;
  EXPECT_EQ(copy.Size(), 0u);
  EXPECT_EQ(copy.Id(), 5);
}

TEST(DescriptorObject, ResizeKeepsTheFrontBytes) {
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  cDescriptorObject a(0, bytes, 4);
  a.Resize(2);
  EXPECT_EQ(a.Size(), 2u);
  EXPECT_EQ(a.Data()[1], 2);
  a.Resize(6);
  EXPECT_EQ(a.Data()[0], 1);
  // The bytes given up by the shrink come back as 0, inside the old last word and behind it.
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(a.Data()[i], 0) << i;
  }
  const std::uint8_t odd[] = {9, 9, 9, 9, 9, 9, 9};
  cDescriptorObject b(0, odd, 7);
  // Bytes 5 and 6 are given up here and must read 0 once the size is 7 again, although byte 4
  // right beside them keeps its 9.
  b.Resize(5);
  b.Resize(7);
  EXPECT_EQ(b.Data()[4], 9);
  EXPECT_EQ(b.Data()[5], 0);
  EXPECT_EQ(b.Data()[6], 0);
}

TEST(DescriptorObject, FloatPayloadsAreReadInPlace) {
  const float values[] = {100.5f, 200.25f, 7.0f};
  cDescriptorObject object(3, values, sizeof values);
  ASSERT_NE(object.Floats(), nullptr);
  EXPECT_EQ(static_cast<const void*>(object.Floats()), static_cast<const void*>(object.Data()));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(object.Floats()[i], values[i]);
  }
}

TEST(DescriptorMetadata, PacksSizeLowAndTypeHigh) {
  const cDescriptorMetadata m{20, 3};
  // 20 is 0x14 in the low 32 bits, and 3 sits in the high 32.
  EXPECT_EQ(m.Pack(), 0x0000000300000014ull);
  const cDescriptorMetadata back = cDescriptorMetadata::Unpack(m.Pack());
  EXPECT_EQ(back.mObjectPersistentSize, 20u);
  EXPECT_EQ(back.mDescriptorType, 3u);
}

}  // namespace
