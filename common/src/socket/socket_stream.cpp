/*
 * Frames a byte stream as messages, each a MessagePack unsigned length followed by that many raw
 * bytes. The encoder appends either part to a caller's vector. The decoder keeps one growing
 * buffer with a read offset `start_` and a count `remaining_` of data bytes still owed to the
 * current message. `next()` hands out data straight from that buffer while `remaining_` is
 * nonzero; otherwise it parses a length marker. `feed()` must come between calls whenever `next()`
 * returns nullopt.
 */
#include "socket/socket_stream.hpp"

#include <algorithm>

#include "codec/msgpack_read.hpp"
#include "codec/msgpack_write.hpp"

namespace weft_common::socket {

std::string_view SocketStreamError::text() const {
  switch (kind) {
    case Kind::Io: return "bytes remaining on stream";
    case Kind::WrongType: return "the type decoded isn't match with the expected one";
    case Kind::OutOfRange: return "out of range integral type conversion attempted";
  }
  return "";
}

void SocketStreamEncoder::encode_length(std::uint64_t length, std::vector<std::uint8_t>& out) {
  codec::VecSink sink(out);
  codec::msgpack::write_uint(sink, length);
}

void SocketStreamEncoder::encode_data(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), data.begin(), data.end());
}

void SocketStreamEncoder::encode(const SocketStream& item, std::vector<std::uint8_t>& out) {
  if (item.kind == SocketStream::Kind::Length) encode_length(item.length, out);
  else encode_data(item.data, out);
}

void SocketStreamDecoder::feed(std::span<const std::uint8_t> bytes) {
  // Compacts only once the consumed prefix is at least as long as the unread tail, so each byte is
  // moved a bounded number of times. With 8 buffered bytes and `start_` 6, the 2 unread bytes move
  // to the front. Erasing or inserting moves the buffer, which is why a returned data span lasts
  // only until the next feed.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Expected<std::optional<SocketStream>, SocketStreamError> SocketStreamDecoder::next() {
  const std::span<const std::uint8_t> avail(buf_.data() + start_, buf_.size() - start_);
  if (avail.empty()) return std::nullopt;
  if (remaining_ > 0) {
    // A data item is whatever is buffered, capped at what the message still needs, so 100 buffered
    // bytes with 40 owed yield a 40-byte item, and the rest is left for the next length.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail.size()));
    start_ += take;
    remaining_ -= take;
    return std::optional(SocketStream::make_data(avail.first(take)));
  }
  const std::uint8_t m = avail[0];
  unsigned width = 0;
  bool is_signed = false;
  // Positive fixint: the marker byte is the length itself, 0 to 127.
  if (m <= 0x7F) {
    start_ += 1;
    remaining_ = m;
    return std::optional(SocketStream::make_length(m));
  }
  // 0xE0 to 0xFF are MessagePack negative fixints.
  if (m >= 0xE0) return unexpected(SocketStreamError{SocketStreamError::Kind::OutOfRange, m});
  // uint8 to uint64 (0xCC to 0xCF) and int8 to int64 (0xD0 to 0xD3) give widths 1, 2, 4 and 8.
  if (m >= 0xCC && m <= 0xCF) width = 1u << (m - 0xCC);
  else if (m >= 0xD0 && m <= 0xD3) { width = 1u << (m - 0xD0); is_signed = true; }
  else return unexpected(SocketStreamError{SocketStreamError::Kind::WrongType, m});
  // The marker is not consumed until the whole field is buffered, so a cut length is simply parsed
  // again after the next feed.
  if (avail.size() < 1 + width) return std::nullopt;
  const std::uint64_t raw = codec::msgpack::load_be(avail.data() + 1, width);
  if (is_signed && (raw >> (8 * width - 1)) != 0)  // sign bit of the signed form
    return unexpected(SocketStreamError{SocketStreamError::Kind::OutOfRange, m});
  start_ += 1 + width;
  remaining_ = raw;
  return std::optional(SocketStream::make_length(raw));
}

Expected<void, SocketStreamError> SocketStreamDecoder::finish() const {
  // Leftover bytes with no message owed can only be the start of an unfinished length field.
  if (remaining_ == 0 && buf_.size() > start_) return unexpected(SocketStreamError{SocketStreamError::Kind::Io});
  return {};
}

}  // namespace weft_common::socket
