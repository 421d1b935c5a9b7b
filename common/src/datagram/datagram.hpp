#pragma once
// The datagram format: one voice frame or one unreliable socket message per
// QUIC datagram of the room's WebTransport session.
//
//   [session prefix: QUIC varint, the session's quarter stream id]
//   kind (positive fixint): 0 media, 1 audio, 2 socket, 3..127 unknown
//   kinds 0, 1: MediaHeader = peer id (uint), fixarray of <= 12 positions,
//               each [channel, x, y, z] cut after its last non-zero element
//   kind 1:     the AudioContent map (datagram/audio.hpp)
//   kind 2:     SocketHeader = address (uint), priority, label (ints),
//               then the raw payload up to the end
//
// Readers take a cursor positioned after the session prefix and advance it;
// writers write everything but the prefix, into a growable buffer (VecSink)
// or a caller's fixed buffer (SpanSink), with identical bytes. Neither
// allocates: positions sit in a fixed list of 12 and payloads are views into
// the bytes read or the caller's bytes. Pure functions, any thread.
//
// Errors: DeserializationError / SerializationError (datagram/errors.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "api/peer_id.hpp"
#include "api/socket_address.hpp"
#include "codec/bytes.hpp"
#include "datagram/audio.hpp"
#include "datagram/errors.hpp"
#include "expected.hpp"
#include "position.hpp"
#include "static_vector.hpp"

namespace weft_common::datagram {

// ---- session prefix ---------------------------------------------------------

// The audio encoder's prefix: session quarter stream id 0 as one byte.
inline constexpr std::uint8_t SESSION_PREFIX = 0x00;

// Length of the QUIC varint that starts with `first_byte`: 1, 2, 4 or 8.
constexpr std::size_t session_prefix_length(std::uint8_t first_byte) {
  return std::size_t{1} << (first_byte >> 6);
}

// The bytes after the session prefix; nullopt when the datagram is shorter
// than its prefix.
inline std::optional<std::span<const std::uint8_t>> skip_session_prefix(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  const std::size_t n = session_prefix_length(datagram[0]);
  if (datagram.size() < n) return std::nullopt;
  return datagram.subspan(n);
}

// ---- records ----------------------------------------------------------------

using PositionList = StaticVector<position::Position, position::MAX_DATAGRAM_POSITIONS>;

struct MediaHeader {
  api::PeerId peer_id = 0;  // 0: not stamped yet
  PositionList positions;   // in the sender's order

  Expected<void, SerializationError> serialize(codec::ByteSink& out) const;
  static Expected<MediaHeader, DeserializationError> deserialize(codec::ByteCursor& cursor);
  friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

struct SocketHeader {
  api::SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;

  Expected<void, SerializationError> serialize(codec::ByteSink& out) const;
  static Expected<SocketHeader, DeserializationError> deserialize(codec::ByteCursor& cursor);
  friend bool operator==(const SocketHeader&, const SocketHeader&) = default;
};

enum class Kind : std::uint8_t { Media = 0, Audio = 1, Socket = 2 };

// The kind and header alone: what the room's send and receive paths need.
struct DatagramHeader {
  struct Media { MediaHeader header; };
  struct Audio { MediaHeader header; };
  struct Socket { SocketHeader header; };
  struct Unknown { std::optional<MediaHeader> header; };
  std::variant<Media, Audio, Socket, Unknown> value;

  // Reads the kind and its header and advances the cursor past them. For
  // kinds 3..127 it keeps a media header when one reads cleanly.
  static Expected<DatagramHeader, DeserializationError> deserialize(codec::ByteCursor& cursor);
  // Writes the kind byte and the header only (used to rewrite a header, e.g.
  // to stamp the sender, before the caller appends the unchanged rest). An
  // unknown kind gives SerializationError IO "unsupported datagram kind".
  Expected<void, SerializationError> serialize(codec::ByteSink& out) const;

  // The media header of kinds 0 and 1, and of an unknown kind that had one.
  const MediaHeader* media_header() const;
  MediaHeader* media_header();
};

struct Datagram {
  struct Media { MediaHeader header; };
  struct Audio { MediaHeader header; audio::AudioContent content; };
  struct Socket { SocketHeader header; std::span<const std::uint8_t> payload; };
  struct Unknown { std::optional<MediaHeader> header; };
  std::variant<Media, Audio, Socket, Unknown> value;

  // Reads the rest of the datagram after `header`, taken from the same
  // cursor: media and audio must end exactly ("trailing bytes"), socket takes
  // every remaining byte as payload, unknown ignores the rest.
  static Expected<Datagram, DeserializationError> deserialize(DatagramHeader header, codec::ByteCursor& cursor);
  // Header then body, without the session prefix. Unknown kinds are never
  // written: SerializationError IO "unsupported datagram kind".
  Expected<void, SerializationError> serialize(codec::ByteSink& out) const;

  // Both steps over the bytes after the session prefix.
  static Expected<Datagram, DeserializationError> parse(std::span<const std::uint8_t> body);
};

}  // namespace weft_common::datagram
