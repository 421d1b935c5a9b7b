/*
 * Tests the room-stream decoder and encoder and the skip rule. Hand-made chunkings show values
 * held back until complete and split where they end. Separate tests cover the reserved marker and
 * the sticky error it leaves, leftover bytes at finish(), and the size limit checked before
 * buffering. A seeded random test encodes nested values, checks that skip_object ends each one at
 * its encoded size, and feeds the concatenation in random chunks, expecting the same values back
 * in order.
 */
#include "codec/stream_codec.hpp"

#include <gtest/gtest.h>

#include <random>

#include "codec/msgpack_read.hpp"

namespace weft_common::codec {
namespace {

using Message = std::vector<std::uint8_t>;

// Feeds `chunks` one after the other and collects every value cut.
std::vector<Message> cut(MsgPackBytesDecoder& d, const std::vector<Message>& chunks) {
  // After each chunk, next() is called until it gives nullopt. An error fails the expectation and
  // moves on to the next chunk.
  std::vector<Message> out;
  for (const auto& chunk : chunks) {
    d.feed(chunk);
    for (;;) {
      auto v = d.next();
      EXPECT_TRUE(v) << v.error().text();
      if (!v || !*v) break;
      out.emplace_back((*v)->begin(), (*v)->end());
    }
  }
  return out;
}

TEST(MsgPackBytesDecoder, WaitsForCompleteValues) {
  struct Case {
    std::vector<Message> chunks;
    std::vector<Message> values;
  } cases[] = {
      {{{0x81, 0xA1, 0x61}, {0x01}}, {{0x81, 0xA1, 0x61, 0x01}}},
      {{{0xC4, 0x05, 0x01, 0x02}, {0x03, 0x04, 0x05}}, {{0xC4, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}}},
      {{{0x01, 0xA2, 'h', 'i'}}, {{0x01}, {0xA2, 'h', 'i'}}},
      // ext 16 with length 1 is five bytes; ext 32 with length 1 seven.
      {{{0xC8, 0x00, 0x01, 0x07, 0xAA, 0x00}}, {{0xC8, 0x00, 0x01, 0x07, 0xAA}, {0x00}}},
      {{{0xC9, 0x00, 0x00, 0x00, 0x01, 0x07, 0xAA}}, {{0xC9, 0x00, 0x00, 0x00, 0x01, 0x07, 0xAA}}},
      // A length field cut after its marker, a scalar cut inside.
      {{{0xDC, 0x00}, {0x01, 0xCD, 0x01}, {0x02}}, {{0xDC, 0x00, 0x01, 0xCD, 0x01, 0x02}}},
      {{{0xCF, 0, 0, 0}, {0, 0, 0, 0}, {1}}, {{0xCF, 0, 0, 0, 0, 0, 0, 0, 1}}},
  };
  // Each case uses a fresh decoder. finish() must succeed, proving that nothing was left over.
  for (const auto& c : cases) {
    MsgPackBytesDecoder d;
    EXPECT_EQ(cut(d, c.chunks), c.values);
    EXPECT_TRUE(d.finish());
  }
}

TEST(MsgPackBytesDecoder, ReservedMarkerIsAnError) {
  MsgPackBytesDecoder d;
  // 91 opens an array of one element, and C1 makes item_shape report Reserved, giving a Malformed
  // error with the DataMissing text.
  d.feed(Message{0x91, 0xC1});
  auto v = d.next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "failed to read MessagePack data");
  EXPECT_FALSE(d.next());  // stays failed
}

TEST(MsgPackBytesDecoder, LeftoverAtTheEndIsAnError) {
  MsgPackBytesDecoder d;
  // 01 is a complete value; 92 01 is an array still missing its second element.
  d.feed(Message{0x01, 0x92, 0x01});
  ASSERT_TRUE(d.next()->has_value());
  ASSERT_FALSE(d.next()->has_value());
  auto end = d.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "bytes remaining on stream");
}

TEST(MsgPackBytesDecoder, RefusesOversizedMessagesBeforeBufferingThem) {
  MsgPackBytesDecoder d(1000);
  d.feed(Message{0xC6, 0x00, 0x00, 0x03, 0xE8});  // bin 32 of 1000 bytes: 1005 in all
  auto v = d.next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, DecodeError::Kind::TooLarge);
  EXPECT_EQ(v.error().text(), "room stream message larger than 1000 bytes");

  // Many small items add up the same way.
  MsgPackBytesDecoder many(1000);
  // An array 32 of 65536 one-byte zeros. After the 5-byte header, the 996th element brings scan_
  // to 1001, so the 2000 fed bytes are more than enough to trip the limit.
  Message array{0xDD, 0x00, 0x01, 0x00, 0x00};
  array.resize(array.size() + 2000, 0x00);
  many.feed(array);
  EXPECT_FALSE(many.next());

  // Exactly at the limit passes.
  MsgPackBytesDecoder edge(1005);
  Message full{0xC6, 0x00, 0x00, 0x03, 0xE8};
  full.resize(1005, 0x33);
  edge.feed(full);
  auto ok = edge.next();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->size(), 1005u);
}

// Random values, random chunk sizes: the same values come out, and each one
// ends where the skip rule says.
Value random_value(std::mt19937& rng, int depth) {
  // Beyond depth 3 only scalars and blobs are picked, which bounds the nesting.
  std::uniform_int_distribution<int> pick(0, depth > 3 ? 8 : 11);
  std::uniform_int_distribution<int> len(0, 40);
  switch (pick(rng)) {
    case 0: return Value::nil();
    case 1: return Value::boolean(rng() & 1);
    // Random right shifts spread magnitudes so that every unsigned form appears. Case 3 gives -1
    // down to -2^32, reaching the int64 form.
    case 2: return Value::unsigned_integer((std::uint64_t{rng()} << 32 | rng()) >> (rng() % 64));
    case 3: return Value::integer(-static_cast<std::int64_t>(rng() >> (rng() % 32)) - 1);
    case 4: return Value::f32(static_cast<float>(rng()) / 7.0f);
    case 5: return Value::f64(static_cast<double>(rng()) / 3.0);
    // Lengths up to 400 (str 16) and, for binaries, up to 80000 (bin 32) appear with probability
    // 1/8.
    case 6: return Value::string(std::string(len(rng) * (rng() % 8 == 0 ? 10 : 1), 'a' + rng() % 26));
    case 7: return Value::binary(Bytes(len(rng) * (rng() % 8 == 0 ? 2000 : 1), static_cast<std::uint8_t>(rng())));
    // The payload length is either a power of two from 1 to 16 (the fixext forms) or 0..40 (ext
    // 8).
    case 8: return Value::ext(static_cast<std::int8_t>(rng()), Bytes(rng() % 2 ? 1u << (rng() % 5) : len(rng), 7));
    case 9:
    case 10: {
      ValueArray items;
      // Counts of 0..19 here and 0..17 for maps cover both the fix and the 16-bit header forms.
      for (int n = len(rng) % 20; n > 0; --n) items.push_back(random_value(rng, depth + 1));
      return Value::array(std::move(items));
    }
    default: {
      ValueMap pairs;
      for (int n = len(rng) % 18; n > 0; --n) pairs.emplace_back(random_value(rng, depth + 1), random_value(rng, depth + 1));
      return Value::map(std::move(pairs));
    }
  }
}

TEST(MsgPackBytesDecoder, RandomChunksGiveBackEveryValue) {
  // A fixed seed makes any failure reproducible.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 40; ++round) {
    std::vector<Message> values;
    Message stream;
    for (int i = 0; i < 30; ++i) {
      values.push_back(encode_value(random_value(rng, 0)));
      auto end = msgpack::skip_object(values.back(), 0);
      ASSERT_TRUE(end);
      ASSERT_EQ(*end, values.back().size());
      stream.insert(stream.end(), values.back().begin(), values.back().end());
    }
    std::vector<Message> chunks;
    for (std::size_t pos = 0; pos < stream.size();) {
      // Rounds cycle through chunks of at most 3, 64 or 4096 bytes.
      const std::size_t max_chunk = round % 4 == 0 ? 3 : round % 4 == 1 ? 64 : 4096;
      const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % max_chunk);
      chunks.emplace_back(stream.begin() + pos, stream.begin() + pos + n);
      pos += n;
    }
    MsgPackBytesDecoder d;
    ASSERT_EQ(cut(d, chunks), values) << "round " << round;
    EXPECT_TRUE(d.finish());
  }
}

TEST(SkipObject, ReportsWhereTheInputEnded) {
  using msgpack::ReadFault;
  struct Case {
    Message bytes;
    // An end of 0 marks a case that must fail. For the others, fault and end_of_input are ignored.
    std::uint64_t end;  // 0: fails
    ReadFault fault;
    bool end_of_input;
  } cases[] = {
      {{0x92, 0x01}, 0, ReadFault::MarkerMissing, true},
      {{0xDC, 0x00}, 0, ReadFault::DataMissing, true},
      {{0xCD, 0x01}, 0, ReadFault::DataMissing, true},
      {{0xC1}, 0, ReadFault::DataMissing, false},
      {{0xA5, 'a'}, 6, {}, {}},  // past the end: the caller waits
      {{0xD4, 0x01, 0x02, 0xFF}, 3, {}, {}},
      {{0xC7, 0x02, 0x05, 0x01, 0x02}, 5, {}, {}},
      {{0x80}, 1, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = msgpack::skip_object(c.bytes, 0);
    if (c.end > 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.end);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().fault, c.fault);
      EXPECT_EQ(r.error().end_of_input, c.end_of_input);
    }
  }
}

TEST(MsgPackEncoder, AppendsOneValuePerMessage) {
  // The leading 0xEE shows that encode appends. Feeding from index 1 skips it.
  std::vector<std::uint8_t> buffer{0xEE};
  ASSERT_TRUE(MsgPackEncoder::encode(api::weft::room::Call{api::weft::room::Call::Ping{1}}, buffer));
  ASSERT_TRUE(MsgPackEncoder::encode(api::weft::room::UniHello{}, buffer));
  MsgPackBytesDecoder d;
  d.feed(std::span(buffer).subspan(1));
  auto first = d.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 1 + 5 + 1 + 3 + 1u);
  auto second = d.next();
  ASSERT_TRUE(second && *second);
  // The second cut must start exactly where the first ended and decode as UniHello.
  EXPECT_TRUE(api::weft::room::UniHello::deserialize(**second));
}

}  // namespace
}  // namespace weft_common::codec
