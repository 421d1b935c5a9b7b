// The room filter: the room client's one place for rewriting what travels on
// a room's stream.
//
// - `RoomFilter::filter_incoming` takes one server event (a generic
//   MessagePack value), records what the room must remember ("Joined": room
//   id and own peer id; "NewReconnectToken": the token), passes peer user
//   data and messages through the room's `RpcFilter` and unpacks them, and
//   renders the event as compact JSON text for the downstream. Dropped
//   events give nullopt.
// - `RoomFilter::filter_outgoing` takes one `Call` before it is written:
//   user values are packed, passed through the `RpcFilter`, and the stored
//   hello is kept current (user data as packed, before any hook; the default
//   channel mask) so a reconnect announces the same. Gives the call to send,
//   nullopt (a hook refused: skip silently) or an error (log and drop).
// - `parse_authorization`, `pack_value`, `unpack_value`, `render_json`.
//
// A RoomFilter holds no state: it is the room's `RpcFilter` and a weak
// handle on the room. It runs on the pool thread; the hello lock is held
// only for one field update and never while a hook runs.
//
// Errors are `FilterError` values: "invalid peer id", "user_data must be
// binary", "filter dropped user_data", "message must be binary", "filter
// dropped message", "packing user value", and "room has been abandoned" once
// the room is gone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/json_input.hpp"
#include "api/room.hpp"
#include "codec/value.hpp"
#include "expected.hpp"
#include "room/rpc_filter.hpp"

namespace weft_client_lib::room {
class Room;
}

namespace weft_client_lib::room::filter {

using weft_common::Expected;
using weft_common::codec::Value;
using weft_common::api::weft::room::Call;
using weft_common::api::weft::room::HelloRoom;
using weft_common::api::weft::room::UserData;
// The join's authorization text: a bare token or a whole hello.
using Authorization = weft_common::api::weft::room::Authorization;

struct FilterError {
  std::string message;
  const std::string& text() const { return message; }
  friend bool operator==(const FilterError&, const FilterError&) = default;
};

class RoomFilter {
 public:
  RoomFilter(std::shared_ptr<RpcFilter> filter, std::weak_ptr<Room> room)
      : filter_(std::move(filter)), room_(std::move(room)) {}

  std::optional<std::string> filter_incoming(Value event) const;
  Expected<std::optional<Call>, FilterError> filter_outgoing(Call call) const;

 private:
  Expected<void, FilterError> rewrite(std::string_view name, weft_common::codec::ValueMap& body) const;

  std::shared_ptr<RpcFilter> filter_;
  std::weak_ptr<Room> room_;
};

// Structured user data written as one MessagePack value; binary returned as
// it is. Error "packing user value" (nesting beyond 1024).
Expected<UserData, FilterError> pack_value(UserData value);

// One whole MessagePack value (nesting limit 1024); anything else (invalid,
// truncated, trailing bytes, empty) comes back as a binary of all the bytes.
Value unpack_value(std::span<const std::uint8_t> bytes);

// A JSON string gives a hello with that token and empty fields; an object in
// the hello's shape gives that hello with its user data packed; any other
// text, JSON or not, is taken whole as the token.
Expected<HelloRoom, FilterError> parse_authorization(std::string_view text);

// Compact JSON text of a value: binaries and non-UTF-8 strings as byte
// arrays, extensions as [type, [bytes]], NaN and infinities as null, floats
// in their shortest round-trip form with ".0" on integral values; map keys
// that are strings, integers, booleans or finite floats (others fail:
// nullopt). Repeated map keys are written again.
std::optional<std::string> render_json(const Value& value);

}  // namespace weft_client_lib::room::filter
