#pragma once
// The reliable socket stream codec. After its hello, a socket's uni stream
// is a sequence of messages, each its length as a MessagePack unsigned
// integer (smallest form) followed by that many raw bytes.
//
// SocketStreamDecoder is a pure state machine over bytes (no I/O): the
// transport feeds what the stream delivered and pulls items until there are
// none. Data items come out as soon as any bytes of a message are buffered,
// so a large message never has to be buffered whole; the maximum message
// length is the socket reader's to apply. One decoder per stream, one task at
// a time; not thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "expected.hpp"

namespace weft_common::socket {

struct SocketStream {
  enum class Kind : std::uint8_t { Length, Data };
  Kind kind;
  std::uint64_t length = 0;              // Length
  std::span<const std::uint8_t> data;    // Data: valid until the next feed()

  static SocketStream make_length(std::uint64_t n) { return {Kind::Length, n, {}}; }
  static SocketStream make_data(std::span<const std::uint8_t> d) { return {Kind::Data, 0, d}; }
};

struct SocketStreamError {
  enum class Kind : std::uint8_t {
    Io,          // "bytes remaining on stream": the stream ended inside a length
    WrongType,   // a length that is no integer; `marker` holds what was found
    OutOfRange,  // a negative length
  };
  Kind kind;
  std::uint8_t marker = 0;
  // For logs; the socket reader maps these to its own errors.
  std::string_view text() const;
};

struct SocketStreamEncoder {
  static void encode_length(std::uint64_t length, std::vector<std::uint8_t>& out);
  static void encode_data(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
  static void encode(const SocketStream& item, std::vector<std::uint8_t>& out);
};

class SocketStreamDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // Next item, nullopt when more bytes are needed.
  Expected<std::optional<SocketStream>, SocketStreamError> next();
  // At the end of the stream: an incomplete length field is an error; a
  // message cut short simply ends.
  Expected<void, SocketStreamError> finish() const;
  std::uint64_t remaining_in_message() const { return remaining_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::uint64_t remaining_ = 0;  // data bytes of the current message still to come
};

}  // namespace weft_common::socket
