/*
 * Tests the datagram codec: exact bytes for writes, exact errors for bad input, the other legal
 * MessagePack forms that readers accept, header rewriting, and the absence of heap allocations on
 * the voice path. Global operator new and delete are replaced so allocations can be counted while
 * a flag is set. Table-driven suites pair a datagram or byte string with its expected bytes or
 * error, and each row's name becomes its test name.
 */
#include "datagram/datagram.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "channel.hpp"

// Counts heap allocations while `counting` is set: the voice hot path must
// make none. (GCC cannot see that the replaced new and delete pair up.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// This is set only around the code under measurement; the replaced operator new increments
// allocations while it is true.
bool counting = false;
long allocations = 0;
}  // namespace

// The nothrow forms too (GoogleTest allocates with them): a sanitizer's own
// would hand out memory that the delete here frees as malloc's.
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would then be thrown as bad_alloc; asking for one byte avoids
  // that.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}
// Every replaced new takes its memory from malloc, so each delete form just frees it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace weft_common::datagram {
namespace {

using Bytes = std::vector<std::uint8_t>;
using position::Fixed;
using position::Position;
using Err = DeserializationError;
using codec::msgpack::ReadFault;

// Serializes into a growable buffer. A failure is reported with its text, but the bytes written so
// far are still returned.
Bytes write(const Datagram& d) {
  Bytes out;
  codec::VecSink sink(out);
  auto r = d.serialize(sink);
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

// No session prefix is skipped here, so the bytes handed in must start with the kind.
Expected<Datagram, DeserializationError> read(const Bytes& b) { return Datagram::parse(b); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes PAYLOAD{0xAA, 0xBB, 0xCC};

// Builds an unflagged audio datagram with sequence number 7, timestamp 1800, a three-byte payload
// and one position, so get_sections yields three keys.
Datagram example_audio() {
  MediaHeader header{0, {Position{{16}, {0}, {0}, 0}}};
  audio::AudioContent content;
  content.payload = PAYLOAD;
  content.sequence_number = 7;
  content.timestamp = 1800;
  return Datagram{Datagram::Audio{header, content}};
}

// The reference datagram, byte for byte (with its session prefix).
TEST(Datagram, ReferenceAudioExampleRoundTrips) {
  const Bytes expected = {0x00, 0x01, 0x00, 0x91, 0x92, 0x00, 0x10, 0x83, 0x01, 0xCE, 0x00, 0x00,
                          0x00, 0x07, 0x02, 0xCE, 0x00, 0x00, 0x07, 0x08, 0x04, 0xC4, 0x03, 0xAA, 0xBB, 0xCC};
  // The prefix is put in front by hand because Datagram::serialize writes everything after it.
  Bytes out{SESSION_PREFIX};
  out = concat(out, write(example_audio()));
  EXPECT_EQ(out, expected);

  auto body = skip_session_prefix(expected);
  ASSERT_TRUE(body);
  auto d = Datagram::parse(*body);
  ASSERT_TRUE(d) << d.error().text();
  const auto& a = std::get<Datagram::Audio>(d->value);
  // example_audio always builds an Audio, so the condition picks its header and the MediaHeader{}
  // branch is never taken.
  EXPECT_EQ(a.header, example_audio().value.index() == 1 ? std::get<Datagram::Audio>(example_audio().value).header : MediaHeader{});
  EXPECT_EQ(a.content.sequence_number, 7u);
  EXPECT_EQ(a.content.timestamp, 1800u);
  EXPECT_FALSE(a.content.flag);
  EXPECT_EQ(Bytes(a.content.payload.begin(), a.content.payload.end()), PAYLOAD);
  // The payload is a view into the input.
  EXPECT_EQ(a.content.payload.data(), expected.data() + 23);
}

TEST(Datagram, SessionPrefixLengthFollowsTheTopBits) {
  // Working through the top two bits: 0x7F >> 6 is 1, giving 2 bytes; 0x80 >> 6 is 2, giving 4;
  // and 0xC0 >> 6 is 3, giving 8.
  EXPECT_EQ(session_prefix_length(0x00), 1u);
  EXPECT_EQ(session_prefix_length(0x7F), 2u);
  EXPECT_EQ(session_prefix_length(0x80), 4u);
  EXPECT_EQ(session_prefix_length(0xC0), 8u);
  // 0x40 announces a 2-byte prefix but only 1 byte is present; with 3 bytes, 1 byte is left after
  // the prefix.
  EXPECT_FALSE(skip_session_prefix(Bytes{0x40}));
  EXPECT_EQ(skip_session_prefix(Bytes{0x40, 0x01, 0x02})->size(), 1u);
}

struct WriteCase {
  std::string name;
  Datagram datagram;
  Bytes bytes;
};

class DatagramWrite : public ::testing::TestWithParam<WriteCase> {};

// Each row checks four things: the VecSink output, identical SpanSink output, failure when the
// buffer is one byte too short, and that reading the bytes and writing them again reproduces them.
TEST_P(DatagramWrite, WritesExactBytesAndReadsThemBack) {
  const auto& c = GetParam();
  EXPECT_EQ(write(c.datagram), c.bytes);
  // The fixed buffer writer writes the same bytes, and fails one byte short.
  Bytes fixed(c.bytes.size());
  codec::SpanSink sink(fixed);
  ASSERT_TRUE(c.datagram.serialize(sink));
  EXPECT_EQ(sink.written(), c.bytes.size());
  EXPECT_EQ(fixed, c.bytes);
  // Every row must have at least one byte, since the size minus one would otherwise wrap around.
  Bytes short_buffer(c.bytes.size() - 1);
  codec::SpanSink short_sink(short_buffer);
  EXPECT_FALSE(c.datagram.serialize(short_sink));

  auto back = read(c.bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(write(*back), c.bytes);
}

Datagram media(api::PeerId peer, PositionList positions) { return Datagram{Datagram::Media{{peer, positions}}}; }

// The datagram holds only a view of the payload, so the bytes passed in must outlive it.
Datagram socket(api::SocketAddress a, std::int32_t priority, std::int32_t label, const Bytes& payload) {
  return Datagram{Datagram::Socket{{a, priority, label}, payload}};
}

const Bytes SOCKET_PAYLOAD{'h', 'i'};
// 300 bytes is more than a bin 8 length can hold, so this payload needs the bin 16 form.
const Bytes BIG_PAYLOAD(300, 0x5A);

// This gives four sections because flag is set. 0xFFFFFFFF is the largest sequence number, and
// peer 70000 is above 65535, so it needs uint 32.
Datagram flagged_audio() {
  audio::AudioContent content;
  content.payload = BIG_PAYLOAD;
  content.sequence_number = 0xFFFFFFFF;
  content.flag = true;
  return Datagram{Datagram::Audio{{70000, {}}, content}};
}

// Rows carry no session prefix. Each row name says what it pins down, such as the trim of a
// position at the origin or the uint 32 peer id.
INSTANTIATE_TEST_SUITE_P(
    Table, DatagramWrite,
    ::testing::Values(
        WriteCase{"origin_on_channel_0", media(5, {Position::origin(0)}), {0x00, 0x05, 0x91, 0x90}},
        WriteCase{"channel_only", media(0, {Position::origin(3)}), {0x00, 0x00, 0x91, 0x91, 0x03}},
        WriteCase{"negative_y", media(0, {Position{{0}, {-1}, {0}, 2}}), {0x00, 0x00, 0x91, 0x93, 0x02, 0x00, 0xFF}},
        WriteCase{"all_forms",
                  media(300, {Position{{-33}, {200}, {-40000}, 1}, Position{{0}, {0}, {INT32_MIN}, 63}}),
                  {0x00, 0xCD, 0x01, 0x2C, 0x92, 0x94, 0x01, 0xD0, 0xDF, 0xCC, 0xC8, 0xD2, 0xFF, 0xFF, 0x63,
                   0xC0, 0x94, 0x3F, 0x00, 0x00, 0xD2, 0x80, 0x00, 0x00, 0x00}},
        WriteCase{"peer_u32", media(0xFFFFFFFF, {}), {0x00, 0xCE, 0xFF, 0xFF, 0xFF, 0xFF, 0x90}},
        WriteCase{"flagged_audio_bin16",
                  flagged_audio(),
                  concat({0x01, 0xCE, 0x00, 0x01, 0x11, 0x70, 0x90, 0x84, 0x01, 0xCE, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
                          0xCE, 0x00, 0x00, 0x00, 0x00, 0x03, 0xC3, 0x04, 0xC5, 0x01, 0x2C},
                         BIG_PAYLOAD)},
        WriteCase{"socket_negative_priority",
                  socket(api::SocketAddress::make(1, 1, false), -1, 128, SOCKET_PAYLOAD),
                  {0x02, 0x22, 0xFF, 0xCC, 0x80, 'h', 'i'}},
        WriteCase{"socket_empty_payload_big_address",
                  socket(api::SocketAddress((std::uint64_t{1} << 53) - 1), INT32_MIN, 0, {}),
                  {0x02, 0xCF, 0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD2, 0x80, 0x00, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return info.param.name; });

struct ReadErrorCase {
  std::string name;
  Bytes bytes;
  Err error;
  std::string text;
};

class DatagramReadError : public ::testing::TestWithParam<ReadErrorCase> {};

// Both the error value and its text are compared, so a row fails if the right fault is raised by
// the wrong reader.
TEST_P(DatagramReadError, FailsWithTheRightError) {
  auto d = read(GetParam().bytes);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), GetParam().error);
  EXPECT_EQ(d.error().text(), GetParam().text);
}

// A kind, peer and position list that read cleanly, so each audio row fails only in the content
// appended after them.
const Bytes AUDIO_HEAD{0x01, 0x00, 0x90};

// Faults from structural reads (kind, array and map lengths, bin, bool) come as Err::value, and
// integer conversions come as Err::num. Anything under a skipped key also comes as Err::num,
// because AudioContent::deserialize reports skip_object's faults that way.
INSTANTIATE_TEST_SUITE_P(
    Table, DatagramReadError,
    ::testing::Values(
        ReadErrorCase{"empty", {}, Err::value(ReadFault::MarkerMissing), "failed to read MessagePack marker"},
        ReadErrorCase{"kind_not_fixint", {0xCC, 0x01}, Err::value(ReadFault::TypeMismatch),
                      "the type decoded isn't match with the expected one"},
        ReadErrorCase{"media_trailing", {0x00, 0x00, 0x90, 0x00}, Err::invalid(Err::Rule::TrailingBytes), "trailing bytes"},
        ReadErrorCase{"audio_trailing", concat(AUDIO_HEAD, {0x80, 0x00}), Err::invalid(Err::Rule::TrailingBytes),
                      "trailing bytes"},
        ReadErrorCase{"thirteen_positions", {0x00, 0x00, 0x9D}, Err::invalid(Err::Rule::TooManyChannels), "too many channels"},
        ReadErrorCase{"array16_thirteen", {0x00, 0x00, 0xDC, 0x00, 0x0D}, Err::invalid(Err::Rule::TooManyChannels),
                      "too many channels"},
        ReadErrorCase{"five_elements", {0x00, 0x00, 0x91, 0x95, 0, 0, 0, 0, 0}, Err::invalid(Err::Rule::Only3dPosition),
                      "only 3d position supported"},
        ReadErrorCase{"channel_64", {0x00, 0x00, 0x91, 0x91, 0x40}, Err::invalid_channel(), "invalid channel"},
        ReadErrorCase{"channel_256", {0x00, 0x00, 0x91, 0x91, 0xCD, 0x01, 0x00}, Err::num(ReadFault::OutOfRange),
                      "out of range integral type conversion attempted"},
        ReadErrorCase{"peer_negative", {0x00, 0xFF, 0x90}, Err::num(ReadFault::OutOfRange),
                      "out of range integral type conversion attempted"},
        ReadErrorCase{"peer_too_big", {0x00, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0, 0x90}, Err::num(ReadFault::OutOfRange),
                      "out of range integral type conversion attempted"},
        ReadErrorCase{"peer_cut", {0x00, 0xCD, 0x01}, Err::num(ReadFault::DataMissing), "failed to read MessagePack data"},
        ReadErrorCase{"peer_missing", {0x00}, Err::num(ReadFault::MarkerMissing), "failed to read MessagePack marker"},
        ReadErrorCase{"peer_string", {0x00, 0xA1, 'a', 0x90}, Err::num(ReadFault::TypeMismatch),
                      "the type decoded isn't match with the expected one"},
        ReadErrorCase{"positions_not_array", {0x00, 0x00, 0x80}, Err::value(ReadFault::TypeMismatch),
                      "the type decoded isn't match with the expected one"},
        ReadErrorCase{"coordinate_too_big", {0x00, 0x00, 0x91, 0x92, 0x01, 0xCE, 0x80, 0, 0, 0},
                      Err::num(ReadFault::OutOfRange), "out of range integral type conversion attempted"},
        ReadErrorCase{"audio_not_map", concat(AUDIO_HEAD, {0x90}), Err::value(ReadFault::TypeMismatch),
                      "the type decoded isn't match with the expected one"},
        ReadErrorCase{"audio_key_not_fixint", concat(AUDIO_HEAD, {0x81, 0xA1, '1', 0x00}), Err::value(ReadFault::TypeMismatch),
                      "the type decoded isn't match with the expected one"},
        ReadErrorCase{"audio_flag_not_bool", concat(AUDIO_HEAD, {0x81, 0x03, 0x01}), Err::value(ReadFault::TypeMismatch),
                      "the type decoded isn't match with the expected one"},
        ReadErrorCase{"audio_payload_str", concat(AUDIO_HEAD, {0x81, 0x04, 0xA1, 'x'}), Err::value(ReadFault::TypeMismatch),
                      "the type decoded isn't match with the expected one"},
        ReadErrorCase{"audio_bin_too_long", concat(AUDIO_HEAD, {0x81, 0x04, 0xC4, 0x05, 1, 2}),
                      Err::value(ReadFault::DataMissing), "failed to read MessagePack data"},
        ReadErrorCase{"audio_seq_negative", concat(AUDIO_HEAD, {0x81, 0x01, 0xD0, 0x80}), Err::num(ReadFault::OutOfRange),
                      "out of range integral type conversion attempted"},
        ReadErrorCase{"audio_map_cut", concat(AUDIO_HEAD, {0x82, 0x01, 0x01}), Err::value(ReadFault::MarkerMissing),
                      "failed to read MessagePack marker"},
        ReadErrorCase{"skipped_value_cut", concat(AUDIO_HEAD, {0x81, 0x09, 0x92, 0x01}), Err::num(ReadFault::MarkerMissing),
                      "failed to read MessagePack marker"},
        ReadErrorCase{"skipped_str_past_end", concat(AUDIO_HEAD, {0x81, 0x09, 0xA5, 'a'}), Err::num(ReadFault::DataMissing),
                      "failed to read MessagePack data"},
        ReadErrorCase{"skipped_reserved", concat(AUDIO_HEAD, {0x81, 0x09, 0xC1}), Err::num(ReadFault::DataMissing),
                      "failed to read MessagePack data"},
        ReadErrorCase{"socket_address_u64_bit53", {0x02, 0xCF, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
                      Err::num(ReadFault::OutOfRange), "out of range integral type conversion attempted"},
        ReadErrorCase{"socket_address_negative", {0x02, 0xFF, 0x00, 0x00}, Err::num(ReadFault::OutOfRange),
                      "out of range integral type conversion attempted"},
        ReadErrorCase{"socket_priority_i64", {0x02, 0x01, 0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x00},
                      Err::num(ReadFault::OutOfRange), "out of range integral type conversion attempted"}),
    [](const auto& info) { return info.param.name; });

TEST(DatagramRead, AcceptsOtherLegalForms) {
  // array 16 of positions, array 32 position, int 64 coordinate, map 16 audio
  // body, uint 64 sequence number, an extra key 5 (stream id) and key 9.
  const Bytes bytes = {0x01, 0xD3, 0, 0, 0, 0, 0, 0, 0, 9, 0xDC, 0x00, 0x01, 0xDD, 0, 0, 0, 2, 0x05,
                       0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xDE, 0x00, 0x04, 0x01, 0xCF,
                       0, 0, 0, 0, 0, 0, 0, 42, 0x05, 0x07, 0x09, 0x92, 0xA1, 'x', 0xC0, 0x03, 0xC2};
  auto d = read(bytes);
  ASSERT_TRUE(d) << d.error().text();
  const auto& a = std::get<Datagram::Audio>(d->value);
  EXPECT_EQ(a.header.peer_id, 9u);
  ASSERT_EQ(a.header.positions.size(), 1u);
  EXPECT_EQ(a.header.positions[0], (Position{{-16}, {0}, {0}, 5}));
  EXPECT_EQ(a.content.sequence_number, 42u);
  // Key 5 is skipped like any unknown key, so the stream id stays 0 even though the input carries
  // one.
  EXPECT_EQ(a.content.stream_id, 0u);
  // No key 4 was read, so the payload is the default empty span; key 3 with false leaves the flag
  // unset.
  EXPECT_TRUE(a.content.payload.empty());
  EXPECT_FALSE(a.content.flag);
}

TEST(DatagramRead, RepeatedAudioKeyKeepsTheLastValue) {
  // Key 1 appears twice, and the second assignment overwrites the first, giving 6.
  auto d = read(concat(AUDIO_HEAD, {0x82, 0x01, 0x05, 0x01, 0x06}));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Datagram::Audio>(d->value).content.sequence_number, 6u);
}

TEST(DatagramRead, UnknownKindsKeepAMediaHeaderWhenOneReads) {
  // Kind 5 has a media header that reads cleanly; the bytes after it are never looked at.
  auto with = read({0x05, 0x07, 0x91, 0x91, 0x02, 0xFF, 0xC1, 0x00});
  ASSERT_TRUE(with);
  const auto& u = std::get<Datagram::Unknown>(with->value);
  ASSERT_TRUE(u.header);
  EXPECT_EQ(u.header->peer_id, 7u);
  EXPECT_EQ(u.header->positions[0].channel, 2);

  // Here the media header cannot be read at all, yet the datagram still parses, just with no
  // header.
  auto without = read({0x7F, 0xC1, 0xC1});
  ASSERT_TRUE(without);
  EXPECT_FALSE(std::get<Datagram::Unknown>(without->value).header);

  Bytes out;
  codec::VecSink sink(out);
  // A read unknown kind is never written back, whether or not it kept a header.
  auto r = with->serialize(sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported datagram kind");
}

TEST(DatagramRead, SocketTakesEverythingLeftAndAddressFormsDiffer) {
  // int 64 with bit 53 set is taken; only the uint 64 form is held to 53 bits.
  const std::uint64_t big = std::uint64_t{1} << 53;
  // The int 64 form skips the 53-bit check. Nothing remains after the label, so the payload is
  // empty.
  auto d = read({0x02, 0xD3, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0xFF, 0x03});
  ASSERT_TRUE(d) << d.error().text();
  const auto& s = std::get<Datagram::Socket>(d->value);
  EXPECT_EQ(s.header.address.value(), big);
  EXPECT_EQ(s.header.priority, -1);
  EXPECT_EQ(s.header.label, 3);
  EXPECT_TRUE(s.payload.empty());
}

TEST(DatagramHeader, RewritingTheSenderKeepsTheRest) {
  Bytes original{SESSION_PREFIX};
  original = concat(original, write(example_audio()));
  // The cursor starts after the prefix. After the header read it sits at the audio content, which
  // c.rest() returns unchanged below.
  codec::ByteCursor c(*skip_session_prefix(original));
  auto header = DatagramHeader::deserialize(c);
  ASSERT_TRUE(header);
  // This is non-null because the kind read is audio.
  header->media_header()->peer_id = 4000;
  Bytes stamped{SESSION_PREFIX};
  codec::VecSink sink(stamped);
  ASSERT_TRUE(header->serialize(sink));
  stamped.insert(stamped.end(), c.rest().begin(), c.rest().end());

  auto d = Datagram::parse(*skip_session_prefix(stamped));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Datagram::Audio>(d->value).header.peer_id, 4000u);
  // Peer 0 was written as a one-byte fixint.
  EXPECT_EQ(stamped.size(), original.size() + 2);  // 4000 takes uint 16
}

TEST(Datagram, HotPathAllocatesNothing) {
  Bytes received{SESSION_PREFIX};
  received = concat(received, write(example_audio()));
  const std::vector<Position> own{Position{{16}, {0}, {0}, 0}};
  std::array<std::uint8_t, 64> out{};
  // Buffers and the input datagram are made before counting starts, so only the two parses, the
  // mask and serialize are measured.
  allocations = 0;
  counting = true;
  auto d = Datagram::parse(*skip_session_prefix(received));
  const auto mask = channel::received_channel_mask(std::get<Datagram::Audio>(d->value).header.positions.span(), own);
  codec::SpanSink sink(out);
  const bool written = d->serialize(sink).has_value();
  auto bad = Datagram::parse(Bytes{});
  // Counting stops before any EXPECT, since GoogleTest's checks may allocate themselves.
  counting = false;
  EXPECT_EQ(allocations, 0);
  // The counter does see allocations.
  counting = true;
  // Copying the vector makes exactly one allocation, which shows the replaced new is the one in
  // use.
  Bytes copy = received;
  counting = false;
  EXPECT_EQ(allocations, 1);
  EXPECT_TRUE(written);
  EXPECT_FALSE(bad);
  EXPECT_EQ(mask, 1u);
}

TEST(DatagramWrite, FixedBufferErrorsNameTheFailingWrite) {
  Bytes none;
  codec::SpanSink empty(none);
  // An empty fixed buffer refuses the kind byte, which Datagram::serialize reports as write_zero.
  auto kind = example_audio().serialize(empty);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text(), "failed to write whole buffer");

  Bytes one(1);
  codec::SpanSink tiny(one);
  // One byte of room takes the kind byte. The peer id then fails inside MediaHeader::serialize,
  // which reports value_write.
  auto header = example_audio().serialize(tiny);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().text(), "error while writing multi-byte MessagePack value");
}

}  // namespace
}  // namespace weft_common::datagram
