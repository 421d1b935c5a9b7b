#pragma once
// The room API messages exchanged with a room server on the streams of a
// WebTransport session, and their MessagePack forms:
//
//   room stream:          client writes BidiHello, then Calls;
//                         client reads BidiHelloResponse, then server events
//                         (generic values, codec/value.hpp)
//   reliable socket uni:  first value UniHello, both directions
//
// Each message is one MessagePack value. Records are maps keyed by field name
// in declaration order, tagged variants one-entry maps {name: body}, all
// integers and lengths in their smallest forms, byte strings as binaries.
// Writers append to a ByteSink (normally through codec::MsgPackEncoder,
// codec/stream_codec.hpp); the two readers take the bytes of one complete
// value and fail with codec::ReadError (texts in the style of the server's
// own reader: "missing field `message`", "unknown variant `Room`, expected
// `Ok` or `Rejected`", "depth limit exceeded", ...).
//
// JSON objects (`parameters`) are nlohmann::json objects: its default object
// type keeps keys sorted by byte order, which is the order the wire form and
// the hello's JSON dump need. Integers stay unsigned/signed 64-bit, other
// numbers are doubles (written as 0xcb).
//
// Plain values; pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/peer_id.hpp"
#include "api/socket_address.hpp"
#include "channel.hpp"
#include "codec/bytes.hpp"
#include "codec/read_error.hpp"
#include "codec/value.hpp"
#include "expected.hpp"
#include "position.hpp"

namespace weft_common::api::weft::room {

using JsonObject = nlohmann::json;  // always an object
using ChannelMaskEntry = std::pair<PeerId, channel::ChannelMask>;

// A peer's user data: raw (packed) bytes or a generic value not yet packed.
// Empty = Binary with no bytes, the default.
struct UserData {
  std::variant<codec::Bytes, codec::Value> data;

  static UserData binary(codec::Bytes bytes) { return {std::move(bytes)}; }
  static UserData structured(codec::Value value) { return {std::move(value)}; }
  bool is_binary() const { return data.index() == 0; }
  const codec::Bytes* as_binary() const { return std::get_if<codec::Bytes>(&data); }
  const codec::Value* as_structured() const { return std::get_if<codec::Value>(&data); }
  bool empty() const { return is_binary() && std::get<codec::Bytes>(data).empty(); }
  friend bool operator==(const UserData&, const UserData&) = default;
};

struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data;
  JsonObject parameters = JsonObject::object();
  std::vector<ChannelMaskEntry> channel_masks;  // peer 0 stands for every peer
  std::vector<position::Position> positions;    // ordered by channel
  std::vector<std::string> platform_identifiers;
  friend bool operator==(const HelloRoom&, const HelloRoom&) = default;
};

struct BidiHello {
  HelloRoom room;  // the one variant, "Room"
};

struct BidiHelloResponse {
  struct Ok {
    friend bool operator==(Ok, Ok) = default;
  };
  struct Rejected {
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Ok, Rejected> value;

  bool is_ok() const { return value.index() == 0; }
  static Expected<BidiHelloResponse, codec::ReadError> deserialize(std::span<const std::uint8_t> bytes);
};

struct HelloSocket {
  SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  friend bool operator==(const HelloSocket&, const HelloSocket&) = default;
};

struct UniHello {
  HelloSocket socket;  // the one variant, "Socket"
  static Expected<UniHello, codec::ReadError> deserialize(std::span<const std::uint8_t> bytes);
};

// A change of the own peer; only the fields that are set are written.
struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<JsonObject> parameters;
  friend bool operator==(const PeerChange&, const PeerChange&) = default;
};

// A command from the client to the room server.
struct Call {
  struct Ping {
    std::uint32_t id = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct ChangeSelf {
    PeerChange change;
    friend bool operator==(const ChangeSelf&, const ChangeSelf&) = default;
  };
  struct SetChannelMasks {
    std::vector<ChannelMaskEntry> masks;
    bool reset = false;
    friend bool operator==(const SetChannelMasks&, const SetChannelMasks&) = default;
  };
  struct SendMessage {
    std::vector<PeerId> peer_ids;
    UserData message;
    friend bool operator==(const SendMessage&, const SendMessage&) = default;
  };
  std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage> value;
  friend bool operator==(const Call&, const Call&) = default;
};

// MessagePack writers; false only when the sink refused a write.
bool write_msgpack(codec::ByteSink& out, const BidiHello& hello);
bool write_msgpack(codec::ByteSink& out, const Call& call);
bool write_msgpack(codec::ByteSink& out, const UniHello& hello);
bool write_msgpack(codec::ByteSink& out, const HelloRoom& hello);
bool write_msgpack(codec::ByteSink& out, const HelloSocket& hello);
bool write_msgpack(codec::ByteSink& out, const PeerChange& change);
bool write_msgpack(codec::ByteSink& out, const UserData& data);
bool write_msgpack(codec::ByteSink& out, const position::Position& position);
// A JSON value: objects as maps in key order, integers in their integer
// forms, other numbers as 0xcb.
bool write_msgpack(codec::ByteSink& out, const nlohmann::json& value);

}  // namespace weft_common::api::weft::room
