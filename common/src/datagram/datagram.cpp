/*
 * Reads and writes the datagram body after the session prefix. DatagramHeader::deserialize reads
 * the kind byte and header and leaves the cursor at the body; Datagram::deserialize then reads
 * that body into the matching variant, and parse chains the two steps. When writing, the variant
 * index doubles as the kind byte, so the order Media, Audio, Socket must stay 0, 1, 2, and Unknown
 * is refused before any byte is written. DatagramHeader::serialize lets a caller rewrite only the
 * header and append the original rest.
 */
#include "datagram/datagram.hpp"

#include "codec/msgpack_read.hpp"
#include "codec/msgpack_write.hpp"

namespace weft_common::datagram {

namespace mp = codec::msgpack;
using mp::ReadFault;
using Rule = DeserializationError::Rule;

namespace {

constexpr unsigned MAX_POSITION_ELEMENTS = 4;
const Expected<void, SerializationError> OK{};

Unexpected<SerializationError> value_write() { return unexpected(SerializationError::value_write()); }

}  // namespace

// ---- MediaHeader --------------------------------------------------------------

Expected<void, SerializationError> MediaHeader::serialize(codec::ByteSink& out) const {
  if (!mp::write_uint(out, peer_id) || !mp::write_array_header(out, positions.size())) return value_write();
  for (const position::Position& p : positions) {
    // Elements are in the order channel, x, y, z, and each axis is written from its raw bits.
    const std::int64_t elements[] = {p.channel, p.x.bits, p.y.bits, p.z.bits};
    // Cut after the last non-zero element.
    unsigned n = MAX_POSITION_ELEMENTS;
    while (n > 0 && elements[n - 1] == 0) --n;
    // For example, channel 3 at the origin gives {3, 0, 0, 0}, which trims to n = 1 and is written
    // as [3]. Channel 0 at the origin trims to n = 0, an empty array.
    if (!mp::write_array_header(out, n)) return value_write();
    for (unsigned i = 0; i < n; ++i)
      if (!mp::write_int(out, elements[i])) return value_write();
  }
  return OK;
}

Expected<MediaHeader, DeserializationError> MediaHeader::deserialize(codec::ByteCursor& c) {
  MediaHeader header;
  // Any int form is accepted if the value lies in 0..0xFFFFFFFF; a negative or larger peer id is
  // OutOfRange.
  auto peer = mp::read_int_as<api::PeerId>(c, 0, 0xFFFFFFFF);
  if (!peer) return unexpected(DeserializationError::num(peer.error()));
  header.peer_id = *peer;
  auto count = mp::read_array_len(c);
  if (!count) return unexpected(DeserializationError::value(count.error()));
  // The count is checked before any element is read, so a too-long list fails without overrunning
  // the fixed list's capacity.
  if (*count > PositionList::capacity()) return unexpected(DeserializationError::invalid(Rule::TooManyChannels));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto n = mp::read_array_len(c);
    if (!n) return unexpected(DeserializationError::value(n.error()));
    // Up to four elements are allowed; when there are fewer, the missing trailing elements keep
    // Position's defaults.
    if (*n > MAX_POSITION_ELEMENTS) return unexpected(DeserializationError::invalid(Rule::Only3dPosition));
    position::Position p;
    if (*n >= 1) {
      auto ch = mp::read_int_as<std::uint8_t>(c, 0, 0xFF);
      if (!ch) return unexpected(DeserializationError::num(ch.error()));
      // The channel is first range-checked as a byte, then checked by channel::is_valid_channel,
      // which gives its own invalid-channel error.
      if (!channel::is_valid_channel(*ch)) return unexpected(DeserializationError::invalid_channel());
      p.channel = *ch;
    }
    position::Fixed* axes[] = {&p.x, &p.y, &p.z};
    // Element k (1..3) fills axes[k - 1], so k = 1 is x and k = 3 is z; each must fit an int32.
    for (std::uint32_t k = 1; k < *n; ++k) {
      auto v = mp::read_int_as<std::int32_t>(c, INT32_MIN, INT32_MAX);
      if (!v) return unexpected(DeserializationError::num(v.error()));
      axes[k - 1]->bits = *v;
    }
    header.positions.push_back(p);
  }
  return header;
}

// ---- SocketHeader -------------------------------------------------------------

Expected<void, SerializationError> SocketHeader::serialize(codec::ByteSink& out) const {
  if (!mp::write_uint(out, address.value()) || !mp::write_int(out, priority) || !mp::write_int(out, label))
    return value_write();
  return OK;
}

Expected<SocketHeader, DeserializationError> SocketHeader::deserialize(codec::ByteCursor& c) {
  auto address = mp::read_integer(c);
  if (!address) return unexpected(DeserializationError::num(address.error()));
  // Only 53 bits are used. The uint 64 form is held to that; the other forms
  // are taken as they come.
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 53;
  // For example, 2^53 in the uint 64 form fails, while the same value in the int 64 form is
  // accepted; a negative value fails in any form.
  if (address->negative || (address->marker == 0xCF && address->value >= LIMIT))
    return unexpected(DeserializationError::num(ReadFault::OutOfRange));
  auto priority = mp::read_int_as<std::int32_t>(c, INT32_MIN, INT32_MAX);
  if (!priority) return unexpected(DeserializationError::num(priority.error()));
  auto label = mp::read_int_as<std::int32_t>(c, INT32_MIN, INT32_MAX);
  if (!label) return unexpected(DeserializationError::num(label.error()));
  return SocketHeader{api::SocketAddress(address->value), *priority, *label};
}

// ---- DatagramHeader -----------------------------------------------------------

Expected<DatagramHeader, DeserializationError> DatagramHeader::deserialize(codec::ByteCursor& c) {
  auto kind = mp::read_marker(c);
  if (!kind) return unexpected(DeserializationError::value(kind.error()));
  // The kind must be a positive fixint; for example, 1 written in the uint 8 form is a type
  // mismatch.
  if (*kind > 0x7F) return unexpected(DeserializationError::value(ReadFault::TypeMismatch));
  switch (*kind) {
    case 0:
    case 1: {
      auto media = MediaHeader::deserialize(c);
      if (!media) return unexpected(media.error());
      if (*kind == 0) return DatagramHeader{Media{std::move(*media)}};
      return DatagramHeader{Audio{std::move(*media)}};
    }
    case 2: {
      auto socket = SocketHeader::deserialize(c);
      if (!socket) return unexpected(socket.error());
      return DatagramHeader{Socket{*socket}};
    }
    default: {
      // A kind from a newer sender: keep its media header if it has one.
      auto media = MediaHeader::deserialize(c);
      // A failed media read does not fail the datagram. The cursor is left wherever that read
      // stopped, and Datagram::deserialize ignores everything after it for unknown kinds.
      if (!media) return DatagramHeader{Unknown{}};
      return DatagramHeader{Unknown{std::move(*media)}};
    }
  }
}

Expected<void, SerializationError> DatagramHeader::serialize(codec::ByteSink& out) const {
  if (std::holds_alternative<Unknown>(value)) return unexpected(SerializationError::unsupported());
  // Only kinds 0 to 2 reach this point, so the index fits in a single positive fixint byte.
  if (!out.write_byte(static_cast<std::uint8_t>(value.index()))) return unexpected(SerializationError::write_zero());
  if (const auto* s = std::get_if<Socket>(&value)) return s->header.serialize(out);
  return media_header()->serialize(out);
}

const MediaHeader* DatagramHeader::media_header() const {
  if (const auto* m = std::get_if<Media>(&value)) return &m->header;
  if (const auto* a = std::get_if<Audio>(&value)) return &a->header;
  if (const auto* u = std::get_if<Unknown>(&value)) return u->header ? &*u->header : nullptr;
  return nullptr;
}

MediaHeader* DatagramHeader::media_header() {
  // The const overload does the lookup; casting its result back is valid because *this is
  // non-const here.
  return const_cast<MediaHeader*>(std::as_const(*this).media_header());
}

// ---- Datagram -----------------------------------------------------------------

Expected<Datagram, DeserializationError> Datagram::deserialize(DatagramHeader header, codec::ByteCursor& c) {
  auto trailing = unexpected(DeserializationError::invalid(Rule::TrailingBytes));
  switch (header.value.index()) {
    case 0:
      if (!c.empty()) return trailing;
      return Datagram{Media{std::get<DatagramHeader::Media>(header.value).header}};
    case 1: {
      auto content = audio::AudioContent::deserialize(c);
      if (!content) return unexpected(content.error());
      if (!c.empty()) return trailing;
      return Datagram{Audio{std::get<DatagramHeader::Audio>(header.value).header, *content}};
    }
    case 2: {
      // A socket body has no framing: the payload is a view of every remaining byte, and the
      // cursor is moved to the end so nothing counts as trailing.
      auto payload = c.rest();
      c.pos = c.data.size();
      return Datagram{Socket{std::get<DatagramHeader::Socket>(header.value).header, payload}};
    }
    default:
      c.pos = c.data.size();
      return Datagram{Unknown{std::get<DatagramHeader::Unknown>(header.value).header}};
  }
}

Expected<void, SerializationError> Datagram::serialize(codec::ByteSink& out) const {
  if (std::holds_alternative<Unknown>(value)) return unexpected(SerializationError::unsupported());
  if (!out.write_byte(static_cast<std::uint8_t>(value.index()))) return unexpected(SerializationError::write_zero());
  if (const auto* m = std::get_if<Media>(&value)) return m->header.serialize(out);
  if (const auto* a = std::get_if<Audio>(&value)) {
    auto header = a->header.serialize(out);
    if (!header) return header;
    return a->content.serialize(out);
  }
  const auto& s = std::get<Socket>(value);
  auto header = s.header.serialize(out);
  if (!header) return header;
  // The payload is copied raw after the header with no length prefix, so its end is the datagram's
  // end.
  if (!out.write(s.payload)) return unexpected(SerializationError::write_zero());
  return OK;
}

Expected<Datagram, DeserializationError> Datagram::parse(std::span<const std::uint8_t> body) {
  codec::ByteCursor c(body);
  auto header = DatagramHeader::deserialize(c);
  if (!header) return unexpected(header.error());
  return deserialize(std::move(*header), c);
}

}  // namespace weft_common::datagram
