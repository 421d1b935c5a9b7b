// What both kinds of socket share: the error, the limits and the fields
// that bind a socket to its room, its session and its remote peer.
//
// `SocketError` display texts: TooLarge "message can be at most {} bytes
// long" (the limit in decimal), Closed "socket closed". Plain values, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/room.hpp"
#include "api/socket_address.hpp"
#include "runtime/set_once.hpp"

namespace weft_client_lib::room {
class Room;
}
namespace weft_client_lib::connection_pool::session {
class SessionWriter;
}

namespace weft_client_lib::socket {

// The largest reliable message, sent or received; this size itself is allowed.
inline constexpr std::size_t MAX_RELIABLE_MESSAGE = 10485760;
// A reliable message is handed to its stream in slices of this size, so
// the unsent-bytes count falls while a large message is written.
inline constexpr std::size_t WRITE_SLICE = 4096;

struct SocketError {
  enum class Kind : std::uint8_t { TooLarge, Closed };
  Kind kind = Kind::Closed;
  std::size_t limit = 0;  // TooLarge

  static SocketError too_large(std::size_t limit) { return {Kind::TooLarge, limit}; }
  static SocketError closed() { return {Kind::Closed, 0}; }
  std::string text() const;
  friend bool operator==(const SocketError&, const SocketError&) = default;
};

// The room's set-once cell for a session's writer (the room's SessionSlot).
using SessionSlot = weft_common::runtime::SetOnce<std::shared_ptr<connection_pool::session::SessionWriter>>;

// Whether two slots are the same cell.
inline bool same_slot(const SessionSlot& a, const SessionSlot& b) { return &a.selectable() == &b.selectable(); }

struct SocketCommon {
  std::uint32_t id = 0;  // from NEXT_ID
  std::weak_ptr<room::Room> room;
  // The room's session slot current when the socket was made.
  SessionSlot session;
  weft_common::api::SocketAddress address;
  std::int32_t priority = 0;
  std::int32_t label = 0;

  weft_common::api::weft::room::HelloSocket hello() const { return {address, priority, label}; }
  // The room is alive, has not closed and is still on the socket's session
  // (it has not reconnected since). Takes the room's session lock.
  bool on_current_session() const;
};

}  // namespace weft_client_lib::socket
