// Sockets: point-to-point message channels between the own peer and one
// remote peer of the same room, relayed by the room server.
//
// - unreliable (unreliable.hpp): one socket datagram per message on the
//   room's session; messages may be lost or reordered;
// - reliable (reliable.hpp): one outgoing WebTransport uni stream per socket
//   (socket hello, then length-prefixed messages); messages arrive whole and
//   in order.
//
// A `Socket` is shared by reference counting between the room's socket table
// (one per session), its owner and, for a reliable socket, the reader tasks
// of its incoming streams. It is bound to the room's session slot that was
// current when it was made: once the room has reconnected, every send on it
// fails with "socket closed" and the owner makes new sockets. Once the room
// has closed, its sockets refuse to send the same way, and it makes none.
//
// Threads: `send`, `close`, `information` and `remote_peer_id` may be called
// from any thread and never wait for the network. The reliable socket's
// writer and reader tasks run on the pool thread.
//
// Errors: `SocketError` (TooLarge "message can be at most {} bytes long",
// Closed "socket closed").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "api/peer_id.hpp"
#include "api/socket_address.hpp"
#include "datagram/datagram.hpp"
#include "downstream.hpp"
#include "expected.hpp"
#include "socket/reliable.hpp"
#include "socket/unreliable.hpp"

namespace weft_client_lib::room {
class Room;
}

namespace weft_client_lib::socket {

// Kind and registry address key the room's socket table.
enum class SocketType : std::uint8_t { Reliable = 0, Unreliable = 1 };

struct SocketInformation {
  std::size_t unsent_bytes = 0;  // reliable: accepted by send, not yet written
  weft_common::api::PeerId remote_peer_id = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  SocketType kind = SocketType::Reliable;
  bool inbound = false;  // the remote peer opened it (reply flag)
};

class Socket {
 public:
  // Builds the socket of the given kind in place:
  // std::make_shared<Socket>(std::in_place_type<UnreliableSocket>, common).
  template <class Kind, class... Args>
  explicit Socket(std::in_place_type_t<Kind> kind, Args&&... args) : socket_(kind, std::forward<Args>(args)...) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // An unreliable socket on the room's current session, with a fresh id
  // (the worker makes one for a datagram from an unknown address).
  static std::shared_ptr<Socket> new_unreliable(const std::shared_ptr<room::Room>& room,
                                                 weft_common::api::SocketAddress address, std::int32_t priority,
                                                 std::int32_t label);

  // Reliable: copies the bytes and queues them for the socket's stream.
  // Unreliable: sends one socket datagram (nothing while the session is
  // not established yet).
  weft_common::Expected<void, SocketError> send(std::span<const std::uint8_t> message);
  // Reliable: lets queued messages drain, later sends fail. Unreliable:
  // later sends fail. May be called again.
  void close();

  SocketInformation information() const;
  weft_common::api::PeerId remote_peer_id() const;
  std::uint32_t id() const;
  weft_common::api::SocketAddress address() const;
  SocketType kind() const { return socket_.index() == 0 ? SocketType::Reliable : SocketType::Unreliable; }

  ReliableSocket* reliable() { return std::get_if<ReliableSocket>(&socket_); }
  UnreliableSocket* unreliable() { return std::get_if<UnreliableSocket>(&socket_); }

 private:
  const SocketCommon& common() const;

  std::variant<ReliableSocket, UnreliableSocket> socket_;
};

// The key under which a socket this client opened is registered: replies
// from the remote peer arrive with the reply flag and find it by port.
// An address with the reply flag (a socket answering the remote peer) is
// keyed by that address without the flag.
weft_common::api::SocketAddress outgoing_key(weft_common::api::SocketAddress address);

// The key to look up for traffic that arrived with this address: a reply
// by its port alone (peer id 0, reply flag), anything else as it came.
weft_common::api::SocketAddress incoming_key(weft_common::api::SocketAddress address);

// The worker's socket branches; pool thread, inside the worker's task.
//
// A socket datagram from a remote peer: found in the session's table by
// `incoming_key`, or, for a peer opening a socket (no reply flag), made as
// an answering unreliable socket and registered; its payload goes to the
// room's downstream. Dropped: peer id 0, a reply for a socket not in the
// table, a room without downstream.
void deliver_datagram(const std::shared_ptr<room::Room>& room, const weft_common::datagram::SocketHeader& header,
                      downstream::SharedBytes payload);

// A socket stream a remote peer opened: its reliable socket found or made
// the same way (an existing entry wins), and a reader task started on
// `executor` for the stream. Dropped: peer id 0, a reply for a socket not
// in the table, a pool that is gone.
void accept_stream(const std::shared_ptr<room::Room>& room, const weft_common::api::weft::room::HelloSocket& hello,
                   connection_pool::SocketStreamReader stream, const weft_common::runtime::Executor& executor);

}  // namespace weft_client_lib::socket
