#pragma once
// The room-stream codec: every message is exactly one MessagePack value, with
// no length prefix and no separator.
//
// MsgPackEncoder appends one message to a stream's write buffer.
// MsgPackBytesDecoder cuts received bytes into the raw bytes of complete
// values and leaves typed decoding to its caller. It is a pure state machine
// over bytes (no I/O): the transport feeds what the stream delivered and
// pulls values until there are none, then feeds more.
//
// Unlike a cutter that rescans its buffer from the front on every read, the
// decoder keeps where its scan stopped, so a value that arrives in many
// pieces costs time linear in its size. A value above max_message bytes
// (16 MiB unless configured) is refused as soon as its size is known, instead
// of being buffered without limit.
//
// One decoder per stream, used by one task at a time; not thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/room.hpp"
#include "codec/msgpack_read.hpp"
#include "codec/read_error.hpp"
#include "codec/value.hpp"
#include "expected.hpp"

namespace weft_common::codec {

// The error of the message writer; displays the inner text.
struct EncodeError {
  enum class Kind : std::uint8_t { Io, Framing };
  Kind kind;
  std::string message;

  // What a framed writer reports when its stream accepts no more bytes.
  static EncodeError transport() { return {Kind::Io, "failed to write frame to transport"}; }
  const std::string& text() const { return message; }
};

// The error of the message reader; displays the inner text.
struct DecodeError {
  enum class Kind : std::uint8_t {
    Io,         // "bytes remaining on stream" at the end, or the stream's own error
    Malformed,  // the marker 0xC1: "failed to read MessagePack data"
    Message,    // a cut value that did not decode into the typed message
    TooLarge,   // "room stream message larger than {} bytes"
  };
  Kind kind;
  std::string message;

  static DecodeError from(ReadError e) { return {Kind::Message, std::move(e.message)}; }
  const std::string& text() const { return message; }
};

struct MsgPackEncoder {
  // Appends the message as one MessagePack value. Fails only when the buffer
  // cannot grow.
  static Expected<void, EncodeError> encode(const api::weft::room::BidiHello& item, std::vector<std::uint8_t>& out);
  static Expected<void, EncodeError> encode(const api::weft::room::Call& item, std::vector<std::uint8_t>& out);
  static Expected<void, EncodeError> encode(const api::weft::room::UniHello& item, std::vector<std::uint8_t>& out);
  static Expected<void, EncodeError> encode(const Value& item, std::vector<std::uint8_t>& out);
};

class MsgPackBytesDecoder {
 public:
  static constexpr std::size_t DEFAULT_MAX_MESSAGE = 16u << 20;

  explicit MsgPackBytesDecoder(std::size_t max_message = DEFAULT_MAX_MESSAGE) : max_message_(max_message) {}

  // Appends received bytes. Invalidates the views handed out by next().
  void feed(std::span<const std::uint8_t> bytes);

  // The next complete value, nullopt when more bytes are needed. The view
  // stays valid until the next feed(). After an error the decoder keeps
  // returning that error: the stream is unusable.
  Expected<std::optional<std::span<const std::uint8_t>>, DecodeError> next();

  // At the end of the stream (after next() gave nullopt): bytes of an
  // incomplete value give DecodeError Io "bytes remaining on stream".
  Expected<void, DecodeError> finish() const;

  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;        // front of the unconsumed bytes
  bool scanning_ = false;        // a value's scan is under way
  std::uint64_t scan_ = 0;       // where the scan stopped, relative to start_
  std::uint64_t pending_ = 0;    // values still to pass
  std::size_t max_message_;
  std::optional<DecodeError> failed_;
};

}  // namespace weft_common::codec
