// The room client's error. Its display text is the reason of room status
// changes and the message of a failed join, so the texts are fixed:
//
//   Abandoned                "room has been abandoned"
//   Connect(text)            the text itself (the last failed attempt's message)
//   ConnectionLost           "connection lost"
//   Requested                "room closed by user request"
//   Gateway(error)           "gateway failed with ({})"
//   Pool(error)              the pool error's own text; "connection pool has
//                            been shut down" for a room whose pool's runtime
//                            shut down under it
//   Encode(error)            the encoder's or stream's own text
//   Decode(error)            the MessagePack reader's own text
//   Json(error)              the JSON reader's own text
//   UnpackedUserData         "user data not packed"
//   FilterRejectedUserData   "filter rejected user data"
//   Datagram(error)          "invalid datagram ({})"
//
// Wrapped errors are kept as their display texts: nothing above the room
// looks into them. `debug()` is the diagnostic form, e.g. `Abandoned` or
// `Json("expected value at line 1 column 1")`, used only in log records.
// Plain value, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace weft_client_lib::room {

struct RoomError {
  enum class Kind : std::uint8_t {
    Abandoned, Connect, ConnectionLost, Requested, Gateway, Pool, Encode, Decode, Json,
    UnpackedUserData, FilterRejectedUserData, Datagram,
  };
  Kind kind = Kind::Abandoned;
  std::string inner;  // the wrapped error's text, or Connect's text

  static RoomError abandoned() { return {Kind::Abandoned, {}}; }
  static RoomError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static RoomError connection_lost() { return {Kind::ConnectionLost, {}}; }
  static RoomError requested() { return {Kind::Requested, {}}; }
  static RoomError gateway(std::string text) { return {Kind::Gateway, std::move(text)}; }
  static RoomError pool(std::string text) { return {Kind::Pool, std::move(text)}; }
  static RoomError pool_shut_down() { return pool("connection pool has been shut down"); }
  static RoomError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
  static RoomError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static RoomError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static RoomError unpacked_user_data() { return {Kind::UnpackedUserData, {}}; }
  static RoomError filter_rejected_user_data() { return {Kind::FilterRejectedUserData, {}}; }
  static RoomError datagram(std::string text) { return {Kind::Datagram, std::move(text)}; }

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const RoomError&, const RoomError&) = default;
};

}  // namespace weft_client_lib::room
