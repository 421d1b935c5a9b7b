/*
 * Writes and reads the audio content map. serialize asks get_sections which keys to emit, writes a
 * map header counting them, then writes each key with its value, stopping at the first refused
 * write. deserialize walks however many entries the header announces, filling a default-built
 * content and skipping keys it does not handle.
 */
#include "datagram/audio.hpp"

#include "codec/msgpack_write.hpp"

namespace weft_common::datagram::audio {

namespace mp = codec::msgpack;
using mp::ReadFault;

StaticVector<AudioContent::Key, 4> AudioContent::get_sections() const {
  StaticVector<Key, 4> keys{Key::SequenceNumber, Key::Timestamp};
  if (flag) keys.push_back(Key::Flag);
  keys.push_back(Key::Payload);
  return keys;
}

Expected<void, SerializationError> AudioContent::serialize(codec::ByteSink& out) const {
  const auto sections = get_sections();
  // The count is 3, or 4 when flagged, and must equal the number of pairs written below.
  bool ok = mp::write_map_header(out, sections.size());
  for (Key key : sections) {
    if (!ok) break;
    ok = mp::write_uint(out, static_cast<std::uint8_t>(key));
    if (!ok) break;
    switch (key) {
      // This is always the fixed uint 32 form, so a sequence number of 7 still takes five bytes.
      case Key::SequenceNumber: ok = mp::write_u32_fixed(out, sequence_number); break;
      case Key::Timestamp: ok = mp::write_u32_fixed(out, timestamp); break;
      case Key::Flag: ok = mp::write_bool(out, true); break;
      case Key::Payload: ok = mp::write_bin(out, payload); break;
      case Key::StreamId: break;
    }
  }
  if (!ok) return unexpected(SerializationError::value_write());
  return {};
}

Expected<AudioContent, DeserializationError> AudioContent::deserialize(codec::ByteCursor& c) {
  auto entries = mp::read_map_len(c);
  if (!entries) return unexpected(DeserializationError::value(entries.error()));
  AudioContent content;
  for (std::uint32_t i = 0; i < *entries; ++i) {
    auto key = mp::read_marker(c);
    if (!key) return unexpected(DeserializationError::value(key.error()));
    // Only a positive fixint key passes; any marker above 0x7F, whether a larger int form or a
    // string, is a type mismatch.
    if (*key > 0x7F) return unexpected(DeserializationError::value(ReadFault::TypeMismatch));
    switch (static_cast<Key>(*key)) {
      case Key::SequenceNumber:
      case Key::Timestamp: {
        // Both keys share this read and the raw key picks the field; a repeated key overwrites the
        // earlier value, so the last one wins.
        auto v = mp::read_int_as<std::uint32_t>(c, 0, 0xFFFFFFFF);
        if (!v) return unexpected(DeserializationError::num(v.error()));
        (*key == 1 ? content.sequence_number : content.timestamp) = *v;
        break;
      }
      case Key::Flag: {
        auto v = mp::read_bool(c);
        if (!v) return unexpected(DeserializationError::value(v.error()));
        content.flag = *v;
        break;
      }
      case Key::Payload: {
        auto v = mp::read_bin(c);
        if (!v) return unexpected(DeserializationError::value(v.error()));
        // The payload stays a view into the cursor's bytes and is valid only as long as they are.
        content.payload = *v;
        break;
      }
      default: {  // stream id (5) and keys we do not know: skipped
        // skip_object returns the end offset of the value at c.pos. That offset is checked against
        // the data length before the cursor moves there, and its faults are reported as num
        // errors.
        auto end = mp::skip_object(c.data, c.pos);
        if (!end) return unexpected(DeserializationError::num(end.error().fault));
        if (*end > c.data.size()) return unexpected(DeserializationError::num(ReadFault::DataMissing));
        c.pos = *end;
      }
    }
  }
  return content;
}

}  // namespace weft_common::datagram::audio
