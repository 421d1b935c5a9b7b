#pragma once
// The body of an audio datagram: one encoded audio frame with its sequence
// number, media timestamp and silence flag, as a MessagePack map keyed by
// small integers:
//   1 sequence number (always 0xCE + 4 bytes), 2 timestamp (same),
//   3 flag (only when set, 0xC3), 4 payload (bin).
// Key 5 is the stream id: never written, skipped on reading, so a received
// content always has stream id 0.
//
// The payload is a view: a read content refers to the datagram's bytes, a
// content to be written to the caller's. Reading and writing allocate
// nothing. Plain value, any thread.

#include <cstdint>
#include <span>

#include "codec/bytes.hpp"
#include "datagram/errors.hpp"
#include "expected.hpp"
#include "static_vector.hpp"

namespace weft_common::datagram::audio {

struct AudioContent {
  std::span<const std::uint8_t> payload;
  std::uint32_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t stream_id = 0;
  bool flag = false;

  // What the writer emits, in order: (1, seq), (2, timestamp), (3, true)
  // when flagged, (4, payload). The map header counts these.
  enum class Key : std::uint8_t { SequenceNumber = 1, Timestamp = 2, Flag = 3, Payload = 4, StreamId = 5 };
  StaticVector<Key, 4> get_sections() const;

  Expected<void, SerializationError> serialize(codec::ByteSink& out) const;
  // Reads the map; the caller checks for trailing bytes.
  static Expected<AudioContent, DeserializationError> deserialize(codec::ByteCursor& cursor);
};

}  // namespace weft_common::datagram::audio
