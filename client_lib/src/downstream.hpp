// The single outlet of a room: everything a room produces for its owner
// (status changes, server events, media datagrams, socket messages) reaches
// the owner as one `DownstreamMessage` handed to one callback.
//
// The owner (the Python module's network sink) gives the callback when it
// creates the room. The room client calls it on the pool thread, from the
// task that produced the message (runner, worker, socket reader), with no
// room lock held; the task waits until the callback returns, so the callback
// must be quick and must never wait for the pool thread. Emitting cannot fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/peer_id.hpp"
#include "channel.hpp"

namespace weft_client_lib::room {
class Room;
}
namespace weft_client_lib::socket {
class Socket;
}

namespace weft_client_lib::downstream {

// The room's connection status, as it travels in status messages.
enum class RoomStatus : std::uint8_t { Joining = 0, Joined = 1, Closed = 2 };

// "joining", "joined", "closed": the JSON string form the owner uses.
std::string_view to_json(RoomStatus status);

// Bytes shared without a copy: `view` lies inside `owner` (a received
// datagram, say, of which a socket payload is the tail).
struct SharedBytes {
  std::shared_ptr<const std::vector<std::uint8_t>> owner;
  std::span<const std::uint8_t> view;

  static SharedBytes whole(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    std::span<const std::uint8_t> all(*bytes);
    return {std::move(bytes), all};
  }
};

struct RoomStatusMessage {
  RoomStatus status;
  std::shared_ptr<room::Room> room;
  std::string message;
};

struct RpcMessage {
  std::shared_ptr<room::Room> room;
  std::string event;  // JSON text of one server event
};

struct MediaMessage {
  weft_common::api::PeerId sender = 0;
  std::uint32_t stream_id = 0;  // 0 for a datagram without audio
  weft_common::channel::ChannelMask channel_mask = 0;
  std::shared_ptr<room::Room> room;
  SharedBytes datagram;  // the whole datagram, session prefix included
};

struct SocketMessage {
  std::shared_ptr<socket::Socket> socket;
  SharedBytes payload;
};

// Kinds 0..3 in this order.
using DownstreamMessage = std::variant<RoomStatusMessage, RpcMessage, MediaMessage, SocketMessage>;

using Callback = std::function<void(DownstreamMessage)>;

// A shared handle on the owner's callback. The callback must be callable
// from any thread through a shared reference.
class Downstream {
 public:
  static std::shared_ptr<Downstream> create(Callback callback);
  explicit Downstream(Callback callback) : callback_(std::move(callback)) {}

  void emit(DownstreamMessage message) const { callback_(std::move(message)); }
  void emit_room_status(std::shared_ptr<room::Room> room, RoomStatus status, std::string message) const;
  void emit_media(std::shared_ptr<room::Room> room, weft_common::api::PeerId sender, std::uint32_t stream_id,
                  weft_common::channel::ChannelMask mask, SharedBytes datagram) const;
  void emit_socket(std::shared_ptr<socket::Socket> socket, SharedBytes payload) const;

 private:
  Callback callback_;
};

}  // namespace weft_client_lib::downstream
