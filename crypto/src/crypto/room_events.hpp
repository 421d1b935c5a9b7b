// The few room events the receiving side reacts to, read from the JSON text
// the room delivers, and the synthetic "PeerChanged" event that hands a
// peer's newly opened user data to the Python caller.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/error.hpp"

namespace vesk::crypto::rpc {

enum class RoomStatus : std::uint8_t { Joining, Joined, Closed };

struct PeerLeft {
  std::uint32_t peer_id = 0;
};
struct RoomStatusChanged {
  RoomStatus status = RoomStatus::Joining;
  std::string message;
};
struct PeerChanged {
  std::uint32_t peer_id = 0;
  std::string user_data;  // the JSON value, as compact text
};

// One JSON object whose only key is the variant name; its value holds the
// fields as an object (any order, other keys skipped, each field once) or as
// an array in field order.
struct Event {
  std::variant<PeerLeft, RoomStatusChanged, PeerChanged> value;

  // Nothing when the text is not such an event (the host ignores it).
  static std::optional<Event> parse(std::string_view text);
};

// {"PeerChanged":{"peer_id":p,"user_data":V}} without white space, where V is
// the user data's one MessagePack value as JSON, or the array of its bytes
// when it is no single value or has no JSON form. InvalidFormat when the JSON
// writer fails.
Result<std::string> create_update_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data);

}  // namespace vesk::crypto::rpc
