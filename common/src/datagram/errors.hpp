#pragma once
// The two error types of the datagram format. Fixed display texts; plain
// values, any thread.

#include <cstdint>
#include <string_view>

#include "codec/msgpack_read.hpp"

namespace weft_common::datagram {

struct DeserializationError {
  enum class Kind : std::uint8_t { IO, Invalid, NumValueRead, ValueRead, InvalidChannel };
  enum class Rule : std::uint8_t { TrailingBytes, Only3dPosition, TooManyChannels };

  Kind kind;
  codec::msgpack::ReadFault fault = codec::msgpack::ReadFault::DataMissing;  // NumValueRead, ValueRead
  Rule rule = Rule::TrailingBytes;                                           // Invalid

  static DeserializationError num(codec::msgpack::ReadFault f) { return {Kind::NumValueRead, f}; }
  static DeserializationError value(codec::msgpack::ReadFault f) { return {Kind::ValueRead, f}; }
  static DeserializationError invalid(Rule r) { return {Kind::Invalid, {}, r}; }
  static DeserializationError invalid_channel() { return {Kind::InvalidChannel}; }

  std::string_view text() const;
  friend bool operator==(const DeserializationError&, const DeserializationError&) = default;
};

struct SerializationError {
  enum class Kind : std::uint8_t { IO, ValueWrite };
  enum class Io : std::uint8_t { WriteZero, Unsupported };

  Kind kind;
  Io io = Io::WriteZero;

  static SerializationError write_zero() { return {Kind::IO, Io::WriteZero}; }
  static SerializationError unsupported() { return {Kind::IO, Io::Unsupported}; }
  static SerializationError value_write() { return {Kind::ValueWrite}; }

  // "failed to write whole buffer", "unsupported datagram kind",
  // "error while writing multi-byte MessagePack value".
  std::string_view text() const;
  friend bool operator==(const SerializationError&, const SerializationError&) = default;
};

}  // namespace weft_common::datagram
