/*
 * Frames room-stream messages. encode_with appends one value through a VecSink and truncates back
 * to the old size if writing fails. The decoder buffers fed bytes and cuts values by walking item
 * headers with item_shape. Between calls it keeps the scan offset and the count of values still to
 * pass, so a value arriving in pieces is scanned once, and a size past max_message_ fails as soon
 * as it is known. An error is stored and returned again by every later next().
 */
#include "codec/stream_codec.hpp"

#include <new>

namespace weft_common::codec {

namespace {

template <class Item, class Write>
Expected<void, EncodeError> encode_with(const Item& item, std::vector<std::uint8_t>& out, Write write) {
  // Recording the old size makes rollback remove only this message, keeping earlier ones in the
  // buffer.
  const std::size_t before = out.size();
  try {
    VecSink sink(out);
    if (write(sink, item)) return {};
  } catch (const std::bad_alloc&) {
  }
  out.resize(before);  // never leave half a message in the buffer
  return unexpected(EncodeError{EncodeError::Kind::Framing, "error while writing multi-byte MessagePack value"});
}

}  // namespace

Expected<void, EncodeError> MsgPackEncoder::encode(const api::weft::room::BidiHello& item, std::vector<std::uint8_t>& out) {
  return encode_with(item, out, [](ByteSink& s, const auto& i) { return api::weft::room::write_msgpack(s, i); });
}
Expected<void, EncodeError> MsgPackEncoder::encode(const api::weft::room::Call& item, std::vector<std::uint8_t>& out) {
  return encode_with(item, out, [](ByteSink& s, const auto& i) { return api::weft::room::write_msgpack(s, i); });
}
Expected<void, EncodeError> MsgPackEncoder::encode(const api::weft::room::UniHello& item, std::vector<std::uint8_t>& out) {
  return encode_with(item, out, [](ByteSink& s, const auto& i) { return api::weft::room::write_msgpack(s, i); });
}
Expected<void, EncodeError> MsgPackEncoder::encode(const Value& item, std::vector<std::uint8_t>& out) {
  return encode_with(item, out, [](ByteSink& s, const Value& v) { return write_value(s, v); });
}

void MsgPackBytesDecoder::feed(std::span<const std::uint8_t> bytes) {
  // Drop consumed bytes once they are at least half the buffer, so that
  // moving the rest stays amortised constant per byte.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Expected<std::optional<std::span<const std::uint8_t>>, DecodeError> MsgPackBytesDecoder::next() {
  if (failed_) return unexpected(*failed_);
  const std::span<const std::uint8_t> avail(buf_.data() + start_, buf_.size() - start_);
  if (!scanning_) {
    // A fresh scan begins with one pending value, the top-level one.
    if (avail.empty()) return std::nullopt;
    scanning_ = true;
    scan_ = 0;
    pending_ = 1;
  }
  while (pending_ > 0) {
    if (scan_ >= avail.size()) return std::nullopt;
    const msgpack::ItemShape s = msgpack::item_shape(avail.subspan(scan_));
    // A cut length field is waited out without moving scan_, so the same item is examined again
    // after the next feed().
    if (s.status == msgpack::ItemShape::Status::LengthCut) return std::nullopt;
    if (s.status != msgpack::ItemShape::Status::Ok) {
      failed_ = DecodeError{DecodeError::Kind::Malformed,
                            std::string(msgpack::fault_text(msgpack::ReadFault::DataMissing))};
      return unexpected(*failed_);
    }
    // A blob payload is counted even when it lies past `avail`. Children join the pending count:
    // fixarray 92 turns 1 pending into 2.
    scan_ += s.header + s.payload;
    pending_ = pending_ - 1 + s.children;
    // Checked as each item is counted, before its bytes arrive. A bin 32 of 1000 bytes gives scan_
    // 1005, which is over a limit of 1000.
    if (scan_ > max_message_) {
      failed_ = DecodeError{DecodeError::Kind::TooLarge,
                            "room stream message larger than " + std::to_string(max_message_) + " bytes"};
      return unexpected(*failed_);
    }
  }
  // This is reached with pending_ 0 while the final payload is short. The next call skips the loop
  // and repeats only this check.
  if (scan_ > avail.size()) return std::nullopt;  // the last payload is still coming
  const auto value = avail.first(scan_);
  // buf_ is left untouched here, so the returned view stays valid until feed() moves or grows it.
  start_ += scan_;
  scanning_ = false;
  return std::optional(value);
}

Expected<void, DecodeError> MsgPackBytesDecoder::finish() const {
  // Any unconsumed byte counts, including the start of a value that was never completed.
  if (buffered() > 0) return unexpected(DecodeError{DecodeError::Kind::Io, "bytes remaining on stream"});
  return {};
}

}  // namespace weft_common::codec
