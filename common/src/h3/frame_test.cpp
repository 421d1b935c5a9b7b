/*
 * Unit tests for frame decoding, encoding and FrameParser buffering. Single-buffer decodes go
 * through decode_bytes, and stream-like reads go through read_frame. read_frame repeats
 * FrameReader::read's loop over a FakeStream that returns random chunks of one to five bytes,
 * never more than asked. Checking buffered_len and the stream position after each frame shows the
 * parser never reads past the frame it returns, and a mutation test feeds damaged and truncated
 * input.
 */
#include "h3/frame.hpp"

#include <gtest/gtest.h>

#include <random>

#include "h3/h3_testing.hpp"

namespace weft_common::h3 {
namespace {

using testing::concat;
using testing::hex;
namespace bc = buffer_chain;

// Decodes from one chunk and optionally reports how far the cursor moved, which is what
// FrameParser would commit.
Expected<Frame, FrameError> decode_bytes(const std::vector<std::uint8_t>& bytes, std::size_t* consumed = nullptr) {
  bc::BufferChain chain = testing::one_chunk(bytes);
  bc::Cursor cursor(chain);
  auto r = Frame::decode(cursor);
  if (consumed) *consumed = cursor.consumed();
  return r;
}

std::vector<std::uint8_t> encoded(const Frame& frame) {
  std::vector<std::uint8_t> out;
  // Records a test failure rather than aborting when encoding fails.
  EXPECT_EQ(frame.encode(out), std::nullopt);
  return out;
}

// A receive stream for FrameParser: hands out at most what is asked, in
// chunks of random size, and counts what it delivered.
struct FakeStream {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  // A fixed seed makes chunk sizes repeat between runs; tests reseed it to vary the splits.
  std::mt19937 rng{3};

  std::optional<bc::Bytes> read(std::size_t max) {
    if (pos == bytes.size()) return std::nullopt;
    // The chunk size is the smallest of the request, what remains and a random 1 to 5, so frames
    // arrive split at varied points.
    const std::size_t n = std::min({max, bytes.size() - pos, std::uniform_int_distribution<std::size_t>(1, 5)(rng)});
    bc::Bytes chunk(std::vector<std::uint8_t>(bytes.begin() + pos, bytes.begin() + pos + n));
    pos += n;
    return chunk;
  }
};

// Reads one frame the way the transport's FrameReader does.
FrameRead read_frame(FrameParser& parser, FakeStream& stream) {
  // Same order of steps as FrameReader::read: poll, read at most what is wanted, push, and map
  // stream end to end_of_stream.
  for (;;) {
    auto polled = parser.poll();
    if (auto* f = std::get_if<Frame>(&polled)) return std::move(*f);
    if (auto* e = std::get_if<FrameError>(&polled)) return std::move(*e);
    auto chunk = stream.read(std::get<NeedMore>(polled).wanted);
    if (!chunk) return parser.end_of_stream();
    parser.push(std::move(*chunk));
  }
}

const std::vector<std::uint8_t> kClientSettingsFrame =
    hex("04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01");

TEST(Frame, ClientSettingsFrameDecodes) {
  auto r = decode_bytes(kClientSettingsFrame);
  ASSERT_TRUE(r);
  const auto* s = r->get<SettingsFrame>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->settings, Settings::client());
  EXPECT_EQ(encoded(Frame{SettingsFrame{Settings::client()}}), kClientSettingsFrame);
}

TEST(Frame, IncompleteSaysHowManyBytesTheFrameNeeds) {
  const struct {
    const char* bytes;
    std::size_t needed;
  } cases[] = {
      {"", 1},
      {"00", 2},
      {"00 05 01 02 03", 7},
      {"40", 2},                   // inside the type
      {"00 40", 3},                // inside the length
      {"01 0A 00 00", 12},         // HEADERS payload missing
      {"21 41 00 01", 3 + 0x100},  // reserved frame with a 2-byte length
  };
  // For "01 0A 00 00" the header is 2 bytes and the length 10, giving 12; for "21 41 00 01" the
  // length varint 41 00 is 0x100 behind a 1-byte type, giving 3 + 0x100.
  for (const auto& c : cases) {
    auto r = decode_bytes(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    const auto* inc = r.error().get<FrameError::Incomplete>();
    ASSERT_NE(inc, nullptr) << c.bytes;
    EXPECT_EQ(inc->needed, c.needed) << c.bytes;
    EXPECT_EQ(r.error().text(), "not enough data in buffer");
  }
}

TEST(Frame, ReservedAndUnknownTypes) {
  auto r21 = decode_bytes(hex("21 02 AA BB"));
  ASSERT_TRUE(r21);
  ASSERT_NE(r21->get<ReservedFrame>(), nullptr);
  EXPECT_EQ(r21->get<ReservedFrame>()->type, 0x21u);
  EXPECT_EQ(r21->get<ReservedFrame>()->payload, bc::Bytes(hex("AA BB")));

  // The type varint 40 40 is 0x40 (64), and 64 - 0x21 is 31, a multiple of 0x1F, so it is
  // reserved; its length is 0.
  auto r40 = decode_bytes(hex("40 40 00"));
  ASSERT_TRUE(r40);
  EXPECT_EQ(r40->get<ReservedFrame>()->type, 0x40u);

  // 0x22 is one past a reserved type, and 0x03, 0x07 and 0x0D are below 0x21 and not known, so all
  // are unknown; each 3-byte frame (2 header bytes, 1 payload byte) is consumed whole.
  for (const auto& [bytes, type, txt] : {std::tuple{"22 01 FF", 0x22u, "unknown frame of type 0x22"},
                                          std::tuple{"07 01 00", 0x7u, "unknown frame of type 0x7"},
                                          std::tuple{"03 01 00", 0x3u, "unknown frame of type 0x3"},
                                          std::tuple{"0D 01 00", 0xDu, "unknown frame of type 0xd"}}) {
    std::size_t consumed = 0;
    auto r = decode_bytes(hex(bytes), &consumed);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error(), FrameError(FrameError::UnknownFrame{type}));
    EXPECT_EQ(r.error().text(), txt);
    EXPECT_EQ(consumed, 3u) << "the unknown frame's payload is skipped";
  }
}

TEST(Frame, UnknownFrameLeavesTheNextReadable) {
  // The unknown frame's error must leave the DATA frame that follows intact, and the stream then
  // ends cleanly.
  FakeStream stream{concat(hex("22 03 01 02 03"), hex("00 01 AA"))};
  FrameParser parser;
  auto first = read_frame(parser, stream);
  ASSERT_TRUE(std::holds_alternative<FrameError>(first));
  auto second = read_frame(parser, stream);
  ASSERT_TRUE(std::holds_alternative<Frame>(second));
  EXPECT_EQ(std::get<Frame>(second).get<DataFrame>()->payload, bc::Bytes(hex("AA")));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_frame(parser, stream)));
}

TEST(Frame, PayloadErrorsAreWrapped) {
  // A zero-length HEADERS payload and a one-byte one both run out before a section is complete.
  for (const char* bytes : {"01 00", "01 01 00"}) {
    auto r = decode_bytes(hex(bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FrameError(qpack::QpackError::UnexpectedEnd));
    EXPECT_EQ(r.error().text(), "failed parsing headers(unexpected end)");
  }
  // Setting 0x33 appears twice inside a 4-byte payload.
  auto s = decode_bytes(hex("04 04 33 01 33 01"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "failed parsing settings(0x33 was repeated)");
  // The payload's last byte 0x40 begins a 2-byte varint that the 2-byte payload cuts off.
  auto f = decode_bytes(hex("04 02 33 40"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "failed parsing settings(invalid format)");
}

TEST(Frame, PayloadDecodersStayInsideTheFrame) {
  // A SETTINGS payload of 1 byte followed by bytes that would complete a pair.
  auto r = decode_bytes(hex("04 01 33 01"));
  // The 01 after the 1-byte payload would complete the pair, but the limited view stops at the
  // frame's end.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed parsing settings(invalid format)");
}

TEST(Frame, OversizedFrameIsRefusedBeforeBuffering) {
  // Announces kMaxFramePayload + 1 bytes; only the header is there.
  std::vector<std::uint8_t> bytes = hex("00");
  // Only the type byte and the length are written; 16777217 is the 16 MiB limit plus one.
  ASSERT_EQ(bc::write_varint(kMaxFramePayload + 1, bytes), std::nullopt);
  auto r = decode_bytes(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameError(FrameError::TooLarge{kMaxFramePayload + 1, kMaxFramePayload}));
  EXPECT_EQ(r.error().text(), "frame of 16777217 bytes exceeds the limit of 16777216 bytes");

  // Exactly at the limit it still waits for the payload.
  std::vector<std::uint8_t> at_limit = hex("21");
  // Type 0x21 is reserved, so a length equal to the limit is accepted and the decoder waits for
  // the payload.
  ASSERT_EQ(bc::write_varint(kMaxFramePayload, at_limit), std::nullopt);
  auto w = decode_bytes(at_limit);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().get<FrameError::Incomplete>(), nullptr);
}

TEST(Frame, EncodesEveryKind) {
  EXPECT_EQ(encoded(Frame{DataFrame{}}), hex("00 00"));
  EXPECT_EQ(encoded(Frame{DataFrame{bc::Bytes(hex("01 02"))}}), hex("00 02 01 02"));
  EXPECT_EQ(encoded(Frame{ReservedFrame{0x21, bc::Bytes(hex("AA"))}}), hex("21 01 AA"));
  EXPECT_EQ(encoded(Frame{WebTransportBidiStreamFrame{0}}), hex("40 41 00"));
  HeadersFrame headers;
  headers.section.pseudo.status = "200";
  // The header carries the section's length, 3 bytes here, which is known only after the section
  // is built.
  EXPECT_EQ(encoded(Frame{headers}), hex("01 03 00 00 D9"));

  std::vector<std::uint8_t> out;
  // A type above the varint maximum makes encode report a failure; out may then hold a partial
  // frame, hence the clear.
  EXPECT_TRUE((Frame{ReservedFrame{bc::kVarIntMax + 1, {}}}.encode(out).has_value()));
  out.clear();
  EXPECT_TRUE(Frame{WebTransportBidiStreamFrame{bc::kVarIntMax + 1}}.encode(out).has_value());
}

TEST(FrameParser, EveryKindRoundTripsThroughRandomChunks) {
  HeadersFrame headers;
  headers.section.pseudo.method = "CONNECT";
  // A path of over 300 bytes makes the HEADERS length need a multi-byte varint.
  headers.section.pseudo.path = "/x?" + std::string(300, 'p');
  ASSERT_EQ(headers.section.fields.append("origin", "null"), std::nullopt);
  // The reserved type 0x21 + 0x1F * 1000 is 31033, which needs a multi-byte type varint.
  const std::vector<Frame> frames = {
      Frame{SettingsFrame{Settings::client()}},
      Frame{headers},
      Frame{DataFrame{bc::Bytes(std::vector<std::uint8_t>(500, 7))}},
      Frame{ReservedFrame{0x21 + 0x1F * 1000, bc::Bytes(hex("01 02 03"))}},
      Frame{DataFrame{}},
  };
  std::vector<std::uint8_t> wire;
  for (const auto& f : frames) wire = concat(wire, encoded(f));
  for (unsigned seed = 0; seed < 50; ++seed) {
    FakeStream stream{wire};
    stream.rng.seed(seed);
    FrameParser parser;
    for (const auto& want : frames) {
      auto got = read_frame(parser, stream);
      ASSERT_TRUE(std::holds_alternative<Frame>(got)) << "seed " << seed;
      EXPECT_EQ(std::get<Frame>(got), want);
      // Nothing may be buffered after a frame, because reads never ask for more than the frame
      // lacks.
      EXPECT_EQ(parser.buffered_len(), 0u);
    }
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_frame(parser, stream)));
  }
}

TEST(FrameParser, StopsExactlyAfterTheWebTransportHeader) {
  // Type 41 and the session id 80 00 00 04 (a 4-byte varint of value 4) make a 6-byte header; DE
  // AD BE EF is stream data.
  const auto wire = concat(hex("40 41 80 00 00 04"), hex("DE AD BE EF"));
  for (unsigned seed = 0; seed < 20; ++seed) {
    FakeStream stream{wire};
    stream.rng.seed(seed);
    FrameParser parser;
    auto got = read_frame(parser, stream);
    ASSERT_TRUE(std::holds_alternative<Frame>(got));
    EXPECT_EQ(std::get<Frame>(got).get<WebTransportBidiStreamFrame>()->session_id, 4u);
    EXPECT_EQ(parser.buffered_len(), 0u);
    EXPECT_EQ(stream.pos, 6u) << "the next stream byte is the first byte of data";
  }
}

TEST(FrameParser, EndOfStreamBetweenAndInsideFrames) {
  FakeStream clean{hex("00 01 AA")};
  FrameParser p1;
  EXPECT_TRUE(std::holds_alternative<Frame>(read_frame(p1, clean)));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_frame(p1, clean)));

  // The DATA frame announces 5 bytes but only 2 follow, so end of stream yields Incomplete with
  // the 2-byte header plus 5.
  FakeStream cut{hex("00 05 01 02")};
  FrameParser p2;
  auto r = read_frame(p2, cut);
  ASSERT_TRUE(std::holds_alternative<FrameError>(r));
  EXPECT_EQ(std::get<FrameError>(r), FrameError(FrameError::Incomplete{7}));
}

TEST(FrameParser, ExtraBytesPushedAreKept) {
  // A transport that cannot bound its reads may push more than wanted().
  FrameParser parser;
  // The chain holds a DATA frame (00 01 AA), a WEBTRANSPORT_STREAM header for session 0 (40 41 00)
  // and one extra byte 99.
  parser.push(bc::Bytes(hex("00 01 AA 40 41 00 99")));
  auto first = parser.poll();
  ASSERT_TRUE(std::holds_alternative<Frame>(first));
  auto second = parser.poll();
  ASSERT_TRUE(std::holds_alternative<Frame>(second));
  EXPECT_NE(std::get<Frame>(second).get<WebTransportBidiStreamFrame>(), nullptr);
  bc::BufferChain rest = parser.take_buffered();
  // Only the byte after the header remains, for the caller to hand on as stream data.
  EXPECT_EQ(rest.len(), 1u);
  EXPECT_EQ(parser.buffered_len(), 0u);
}

}  // namespace
}  // namespace weft_common::h3

namespace weft_common::h3 {
namespace {

// Damaged input must end in a value or an error, never in a crash or a read
// outside the chunks (the sanitizer run checks the latter).
TEST(FrameParser, MutatedStreamsEndInAValueOrAnError) {
  HeadersFrame headers;
  headers.section.pseudo.status = "200";
  ASSERT_EQ(headers.section.fields.append("origin", "null"), std::nullopt);
  std::vector<std::uint8_t> wire = encoded(Frame{SettingsFrame{Settings::client()}});
  wire = concat(wire, encoded(Frame{headers}));
  // A further HEADERS frame, written by hand, announcing a 12-byte section.
  wire = concat(wire, hex("01 0C 00 00 5F 4B 86 A8 EB 10 64 9C BF D9"));
  wire = concat(wire, encoded(Frame{DataFrame{bc::Bytes(hex("01 02 03"))}}));
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes = wire;
    const int flips = std::uniform_int_distribution<int>(1, 4)(rng);
    // Overwrites one to four random positions with random bytes.
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    // Then truncates to a random length from 0 to the full size, so streams can end inside a
    // frame.
    bytes.resize(rng() % (bytes.size() + 1));
    FakeStream stream{bytes};
    stream.rng.seed(round);
    // A 4096-byte limit sends damaged lengths down the TooLarge path as well.
    FrameParser parser(4096);
    // At most 64 reads per round; the first error or end of stream stops it.
    for (int frames = 0; frames < 64; ++frames) {
      auto r = read_frame(parser, stream);
      if (!std::holds_alternative<Frame>(r)) break;
    }
  }
}

}  // namespace
}  // namespace weft_common::h3
