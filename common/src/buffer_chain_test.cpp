/*
 * Tests the varint reader at every point where its input splits into two chunks, that a truncated
 * varint consumes nothing, shortest-form writing and the refusal above kVarIntMax, then chain
 * advancing, cursor reads across chunks, failed reads that leave the cursor where it was, and a
 * LimitedCursor's bound.
 */
#include "buffer_chain.hpp"

#include <gtest/gtest.h>

#include "h3/h3_testing.hpp"

namespace weft_common::buffer_chain {
namespace {

using h3::testing::hex;

// One pushed chunk per part; push drops empty parts, so a split at either end yields a single
// chunk.
BufferChain chunks(std::initializer_list<std::vector<std::uint8_t>> parts) {
  BufferChain chain;
  for (const auto& p : parts) chain.push(Bytes(p));
  return chain;
}

struct VarIntCase {
  const char* bytes;
  std::uint64_t value;
};

TEST(VarInt, ReadsEveryLengthAtEverySplitPoint) {
  const VarIntCase cases[] = {
      {"c0 00 00 00 c6 71 70 6a", 0xC671706A},
      {"80 ff d2 77", 0xFFD277},
      {"40 41", 0x41},
      {"25", 0x25},
      {"ff ff ff ff ff ff ff ff", kVarIntMax},
      // Not the shortest form, still read: the writer alone must be shortest.
      {"40 25", 0x25},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    // Splits run from 0 to the full length, so each integer is read whole from one chunk and also
    // broken after every byte.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
      BufferChain chain = chunks({{bytes.begin(), bytes.begin() + split}, {bytes.begin() + split, bytes.end()}});
      Cursor cursor(chain);
      EXPECT_EQ(read_varint(cursor), c.value) << c.bytes << " split at " << split;
      EXPECT_EQ(cursor.remaining(), 0u);
    }
  }
}

TEST(VarInt, TruncatedReadConsumesNothing) {
  // Each input is one byte short of what its first byte announces, and the empty one has no first
  // byte at all.
  for (const char* bytes : {"", "40", "80 ff d2", "c0 00 00 00 c6 71 70"}) {
    BufferChain chain = chunks({hex(bytes)});
    Cursor cursor(chain);
    EXPECT_EQ(read_varint(cursor), std::nullopt) << bytes;
    EXPECT_EQ(cursor.consumed(), 0u);
  }
}

TEST(VarInt, WritesShortestForm) {
  const VarIntCase cases[] = {
      {"00", 0},
      {"3f", 63},
      {"40 40", 64},
      {"40 41", 0x41},
      {"7f ff", 16383},
      {"80 00 40 00", 16384},
      {"bf ff ff ff", 0x3FFFFFFF},
      {"c0 00 00 00 40 00 00 00", 0x40000000},
      {"ff ff ff ff ff ff ff ff", kVarIntMax},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(write_varint(c.value, out), std::nullopt);
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    // The written length must match varint_size, and the first byte must announce that length back
    // to a reader.
    EXPECT_EQ(varint_size(c.value), out.size());
    EXPECT_EQ(varint_len_from_first(out[0]), out.size());
  }
}

TEST(VarInt, RefusesValuesFromTwoToTheSixtyTwo) {
  for (std::uint64_t v : {kVarIntMax + 1, ~std::uint64_t{0}}) {
    // Pre-filled so the test can see that a refused write appends nothing.
    std::vector<std::uint8_t> out{1, 2};
    const auto err = write_varint(v, out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, "value too large for varint encoding");
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));
  }
}

TEST(BufferChain, AdvanceDropsOrTrimsChunks) {
  BufferChain chain = chunks({hex("01 02 03"), hex("04 05")});
  // Three bytes end exactly at the first chunk's boundary, so that chunk is dropped whole; the
  // next advance(1) trims 04 05 to 05.
  ASSERT_TRUE(chain.advance(3));
  EXPECT_EQ(chain.chunk_count(), 1u);
  EXPECT_EQ(chain.len(), 2u);
  ASSERT_TRUE(chain.advance(1));
  EXPECT_EQ(chain.chunk_count(), 1u);
  Cursor cursor(chain);
  EXPECT_EQ(cursor.get_u8(), 5);

  BufferChain across = chunks({hex("01 02"), hex("03 04 05")});
  // Crosses a boundary: the two-byte chunk is dropped and one byte is trimmed from the next.
  ASSERT_TRUE(across.advance(3));
  EXPECT_EQ(across.len(), 2u);
  Cursor c2(across);
  EXPECT_EQ(c2.get_u8(), 4);
}

TEST(BufferChain, AdvancePastEndIsRefusedAndChangesNothing) {
  BufferChain chain = chunks({hex("01 02"), hex("03")});
  // Four exceeds the three stored bytes, so it is refused with length and chunk count untouched.
  EXPECT_FALSE(chain.advance(4));
  EXPECT_EQ(chain.len(), 3u);
  EXPECT_EQ(chain.chunk_count(), 2u);
  ASSERT_TRUE(chain.advance(3));
  EXPECT_FALSE(chain.advance(1));
  EXPECT_TRUE(chain.empty());
}

TEST(Cursor, ReadsAcrossChunksWithoutChangingTheChain) {
  BufferChain chain = chunks({hex("01"), hex("02 03"), hex("04 05 06"), hex("07")});
  Cursor cursor(chain);
  EXPECT_EQ(cursor.get_u8(), 1);
  std::uint8_t two[2];
  ASSERT_TRUE(cursor.copy_to_slice(two));
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 3);
  ASSERT_TRUE(cursor.advance(1));
  const auto bytes = cursor.copy_to_bytes(3);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Bytes(hex("05 06 07")));
  EXPECT_EQ(cursor.consumed(), 7u);
  EXPECT_EQ(cursor.remaining(), 0u);
  // The cursor only reads: the chain still holds all seven bytes until it is advanced.
  EXPECT_EQ(chain.len(), 7u);
}

TEST(Cursor, OutOfRangeReadsFailWithoutMoving) {
  BufferChain chain = chunks({hex("01 02"), hex("03")});
  Cursor cursor(chain);
  ASSERT_TRUE(cursor.advance(1));
  std::uint8_t three[3];
  // Two bytes remain after the first advance, so every three-byte read fails and consumed stays at
  // 1.
  EXPECT_FALSE(cursor.copy_to_slice(three));
  EXPECT_EQ(cursor.copy_to_bytes(3), std::nullopt);
  EXPECT_FALSE(cursor.advance(3));
  EXPECT_EQ(cursor.consumed(), 1u);
  ASSERT_TRUE(cursor.advance(2));
  EXPECT_EQ(cursor.get_u8(), std::nullopt);
  EXPECT_EQ(cursor.peek_u8(), std::nullopt);

  BufferChain empty;
  Cursor none(empty);
  EXPECT_EQ(none.get_u8(), std::nullopt);
  EXPECT_TRUE(none.advance(0));
}

TEST(LimitedCursor, StopsAtItsLimitAndMovesTheCursor) {
  BufferChain chain = chunks({hex("01 02 03"), hex("04 05")});
  Cursor cursor(chain);
  LimitedCursor view(cursor, 3);
  EXPECT_EQ(view.remaining(), 3u);
  ASSERT_TRUE(view.advance(2));
  EXPECT_EQ(view.get_u8(), 3);
  EXPECT_EQ(view.get_u8(), std::nullopt);
  EXPECT_FALSE(view.advance(1));
  // Reads through the view moved the underlying cursor by the same three bytes.
  EXPECT_EQ(cursor.consumed(), 3u);
  EXPECT_EQ(cursor.remaining(), 2u);

  LimitedCursor wide(cursor, 10);
  // remaining is the smaller of the limit, 10, and the two bytes the cursor has left.
  EXPECT_EQ(wide.remaining(), 2u);
  EXPECT_EQ(wide.copy_to_bytes(3), std::nullopt);
}

}  // namespace
}  // namespace weft_common::buffer_chain
