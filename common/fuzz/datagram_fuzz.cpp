// Media, audio and socket datagrams as a room receives them, after the
// session prefix. Whatever reads must write again, and the written bytes must
// read back to the same datagram and be a fixed point of read-then-write; the
// growable and the fixed-buffer writers must agree byte for byte.
#include <variant>

#include "datagram/datagram.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace weft_common;
using namespace weft_common::datagram;
using ravo_fuzz::Bytes;

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_content(const audio::AudioContent& a, const audio::AudioContent& b) {
  return same_bytes(a.payload, b.payload) && a.sequence_number == b.sequence_number &&
         a.timestamp == b.timestamp && a.stream_id == b.stream_id && a.flag == b.flag;
}

bool same_datagram(const Datagram& a, const Datagram& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* m = std::get_if<Datagram::Media>(&a.value)) {
    return m->header == std::get<Datagram::Media>(b.value).header;
  }
  if (const auto* au = std::get_if<Datagram::Audio>(&a.value)) {
    const auto& other = std::get<Datagram::Audio>(b.value);
    return au->header == other.header && same_content(au->content, other.content);
  }
  if (const auto* s = std::get_if<Datagram::Socket>(&a.value)) {
    const auto& other = std::get<Datagram::Socket>(b.value);
    return s->header == other.header && same_bytes(s->payload, other.payload);
  }
  return true;
}

Bytes write(const Datagram& datagram) {
  Bytes out;
  codec::VecSink sink(out);
  FUZZ_CHECK(datagram.serialize(sink).has_value());
  // The fixed buffer takes exactly as much and refuses one byte less.
  Bytes fixed(out.size());
  codec::SpanSink exact(fixed);
  FUZZ_CHECK(datagram.serialize(exact).has_value() && exact.written() == out.size() && fixed == out);
  if (!out.empty()) {
    codec::SpanSink short_by_one(std::span(fixed).first(out.size() - 1));
    FUZZ_CHECK(!datagram.serialize(short_by_one).has_value());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  auto parsed = Datagram::parse(body);

  if (!parsed) {
    (void)parsed.error().text();
    return 0;
  }
  if (std::holds_alternative<Datagram::Unknown>(parsed->value)) {
    Bytes out;
    codec::VecSink sink(out);
    FUZZ_CHECK(!parsed->serialize(sink).has_value());
    return 0;
  }

  // A socket address in a signed 64-bit form is taken whatever its value,
  // while one of 2^53 or more in the unsigned 64-bit form (the only form the
  // writer has for it) is refused: such a datagram cannot be written back.
  if (const auto* socket = std::get_if<Datagram::Socket>(&parsed->value)) {
    if (socket->header.address.value() >> 53 != 0) return 0;
  }

  // Rewriting the header in front of the unchanged rest, as the send path
  // stamps the sender, keeps the datagram.
  codec::ByteCursor cursor(body);
  auto header = DatagramHeader::deserialize(cursor);
  FUZZ_CHECK(header.has_value());
  Bytes restamped;
  codec::VecSink restamp(restamped);
  FUZZ_CHECK(header->serialize(restamp).has_value());
  restamped.insert(restamped.end(), body.begin() + static_cast<std::ptrdiff_t>(cursor.pos), body.end());
  auto again = Datagram::parse(restamped);
  FUZZ_CHECK(again.has_value() && same_datagram(*parsed, *again));

  const Bytes written = write(*parsed);
  auto reread = Datagram::parse(written);
  FUZZ_CHECK(reread.has_value() && same_datagram(*parsed, *reread));
  FUZZ_CHECK(write(*reread) == written);
  return 0;
}
