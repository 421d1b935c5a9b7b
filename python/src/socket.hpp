#pragma once
// The Python faces of sockets between two peers of a room:
//   RavoSocket         a handle on one socket (RavoRoom.create_socket, and
//                      inside every received message)
//   RavoSocketInfo     a snapshot of a socket's state
//   RavoSocketType     Reliable (0) or Unreliable (1)
//   RavoSocketMessage  one received message with its socket
//   RavoSocketStream   the room's socket messages as an async iterator
//
// The room client owns the sockets; these classes hold shared handles, so
// several Python objects can stand for one socket and behave as one. Socket
// operations are safe from any thread and never wait for the network: a
// reliable send queues the message for the pool thread, an unreliable one
// hands one datagram to the QUIC connection.
//
// Errors: RavoError "socket closed" (closed, room gone, or reconnected
// since the socket was made) and "message can be at most {} bytes long".
// A socket of a parent process raises "connection pool belongs to the
// parent process" in a forked child (fork.hpp).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bridge.hpp"
#include "downstream.hpp"
#include "fork.hpp"
#include "kit/class.hpp"
#include "kit/enum.hpp"
#include "socket/socket.hpp"
#include "stream.hpp"

namespace ravo_voice::socket {

using weft_client_lib::downstream::SharedBytes;
using ClientSocket = weft_client_lib::socket::Socket;

enum class RavoSocketType : std::uint8_t { Reliable = 0, Unreliable = 1 };

const kit::Class& python_class(kit::tag<RavoSocketType>);

class RavoSocketInfo {
 public:
  explicit RavoSocketInfo(const weft_client_lib::socket::SocketInformation& info) : info_(info) {}

  RavoSocketType kind() const;
  bool is_inbound() const { return info_.inbound; }
  std::uint32_t remote_peer_id() const { return info_.remote_peer_id; }
  std::int32_t priority() const { return info_.priority; }
  std::int32_t label() const { return info_.label; }
  std::size_t unsent_bytes() const { return info_.unsent_bytes; }

 private:
  weft_client_lib::socket::SocketInformation info_;
};

const kit::Class& python_class(kit::tag<RavoSocketInfo>);

// A socket handle that works only in the process that made it; elsewhere
// `get` raises RavoError.
class SocketHandle {
 public:
  explicit SocketHandle(std::shared_ptr<ClientSocket> socket) : socket_(std::move(socket)) {}
  const std::shared_ptr<ClientSocket>& get() const;

 private:
  weft_common::fork::ProcessBound<std::shared_ptr<ClientSocket>> socket_;
};

class RavoSocket {
 public:
  explicit RavoSocket(std::shared_ptr<ClientSocket> socket) : socket_(std::move(socket)) {}

  void send(std::span<const std::uint8_t> data) const;
  void close() const { socket_.get()->close(); }
  std::uint32_t id() const { return socket_.get()->id(); }
  std::uint32_t remote_peer_id() const { return socket_.get()->remote_peer_id(); }
  RavoSocketInfo info() const { return RavoSocketInfo(socket_.get()->information()); }
  std::string repr() const;

 private:
  SocketHandle socket_;
};

const kit::Class& python_class(kit::tag<RavoSocket>);

class RavoSocketMessage {
 public:
  RavoSocketMessage(std::shared_ptr<ClientSocket> socket, SharedBytes data)
      : socket_(std::move(socket)), data_(std::move(data)) {}

  RavoSocket socket() const { return RavoSocket(socket_.get()); }
  std::span<const std::uint8_t> data() const { return data_.view; }
  std::string repr() const;

 private:
  SocketHandle socket_;
  SharedBytes data_;
};

const kit::Class& python_class(kit::tag<RavoSocketMessage>);
kit::Ref item_to_python(const RavoSocketMessage& message);

class RavoSocketStream {
 public:
  explicit RavoSocketStream(std::shared_ptr<stream::ItemQueue<RavoSocketMessage>> queue) : queue_(std::move(queue)) {}

  kit::Ref aiter(kit::Self self) const { return kit::Ref::borrow(self.object); }
  bridge::Awaitable anext() const { return queue_.next("RavoSocketStream.__anext__"); }

 private:
  stream::SharedQueue<RavoSocketMessage> queue_;
};

const kit::Class& python_class(kit::tag<RavoSocketStream>);

}  // namespace ravo_voice::socket

namespace ravo_voice {

// RavoError with the socket error's text.
kit::PyErr to_py_err(const weft_client_lib::socket::SocketError& error);

}  // namespace ravo_voice
