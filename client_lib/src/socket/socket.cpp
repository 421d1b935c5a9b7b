/*
 * Implements the `Socket` wrapper, which forwards each call to the reliable or unreliable variant
 * it holds, along with the address keys for the room's socket table and the worker's two entry
 * points for incoming traffic. `deliver_datagram` and `accept_stream` follow the same pattern.
 * They look up `incoming_key` in the session's table. If nothing is found and the sender is
 * opening a socket (no reply flag), they make an answering socket and register it. Datagram
 * payloads then go to the room's downstream, while streams get a detached reader task.
 */
#include "socket/socket.hpp"

#include "ids.hpp"
#include "room/room.hpp"

namespace weft_client_lib::socket {

using weft_common::api::SocketAddress;

// TooLarge reports the limit carried in the error, not the size that was tried; every other kind
// reads as closed.
std::string SocketError::text() const {
  if (kind == Kind::TooLarge) return "message can be at most " + std::to_string(limit) + " bytes long";
  return "socket closed";
}

// A socket is live only while its room exists and is not closed, and while the room's current
// session slot is the one captured when the socket was made. A reconnect replaces the slot, so
// this turns false.
bool SocketCommon::on_current_session() const {
  auto owner = room.lock();
  return owner && !owner->is_closed() && same_slot(owner->session_writer(), session);
}

std::shared_ptr<Socket> Socket::new_unreliable(const std::shared_ptr<room::Room>& room, SocketAddress address,
                                               std::int32_t priority, std::int32_t label) {
  // Capturing `session_writer()` here binds the new socket to the session that is current now.
  SocketCommon common{ids::next_id(), room, room->session_writer(), address, priority, label};
  return std::make_shared<Socket>(std::in_place_type<UnreliableSocket>, std::move(common));
}

weft_common::Expected<void, SocketError> Socket::send(std::span<const std::uint8_t> message) {
  if (auto* reliable = std::get_if<ReliableSocket>(&socket_)) {
    // Checked here too, so that an oversized message is never copied.
    if (message.size() > MAX_RELIABLE_MESSAGE) {
      return weft_common::unexpected(SocketError::too_large(MAX_RELIABLE_MESSAGE));
    }
    // The copy is shared, so the writer task can take it without copying again.
    return reliable->send(std::make_shared<const std::vector<std::uint8_t>>(message.begin(), message.end()));
  }
  return std::get<UnreliableSocket>(socket_).send(message);
}

void Socket::close() {
  std::visit([](auto& socket) { socket.close(); }, socket_);
}

const SocketCommon& Socket::common() const {
  return std::visit([](const auto& socket) -> const SocketCommon& { return socket.common(); }, socket_);
}

SocketInformation Socket::information() const {
  const auto& c = common();
  SocketInformation info;
  // Only the reliable variant queues bytes, so for an unreliable socket `unsent_bytes` stays 0.
  if (const auto* reliable = std::get_if<ReliableSocket>(&socket_)) info.unsent_bytes = reliable->unsent_bytes();
  info.remote_peer_id = c.address.remote_peer_id();
  info.priority = c.priority;
  info.label = c.label;
  info.kind = kind();
  info.inbound = c.address.is_reply();
  return info;
}

weft_common::api::PeerId Socket::remote_peer_id() const { return common().address.remote_peer_id(); }
std::uint32_t Socket::id() const { return common().id; }
SocketAddress Socket::address() const { return common().address; }

// Example: (7, 5, no reply) gives (0, 5, reply), so peer 7's replies find the socket by port
// alone; (7, 5, reply) gives (7, 5, no reply).
SocketAddress outgoing_key(SocketAddress address) {
  if (address.is_reply()) return address.set_is_reply(false);
  return SocketAddress::make(0, address.port(), true);
}

// Example: (9, 77, reply) gives (0, 77, reply), which equals `outgoing_key` of (9, 77, no reply),
// the key the socket was registered under.
SocketAddress incoming_key(SocketAddress address) {
  if (address.is_reply()) return SocketAddress::make(0, address.port(), true);
  return address;
}

void deliver_datagram(const std::shared_ptr<room::Room>& room, const weft_common::datagram::SocketHeader& header,
                      downstream::SharedBytes payload) {
  // Peer id 0 names no remote peer, so the datagram is dropped.
  if (header.address.remote_peer_id() == 0) return;
  const auto key = incoming_key(header.address);
  auto found = room->find_or_insert_socket(SocketType::Unreliable, key);
  if (!found) {
    // A reply needs a socket this client registered; with none, there is nothing to answer and
    // nothing is made.
    if (header.address.is_reply()) return;
    found = room->find_or_insert_socket(
        SocketType::Unreliable, key,
        Socket::new_unreliable(room, header.address.set_is_reply(true), header.priority, header.label));
  }
  // Without a downstream the payload is dropped, but a socket made above stays registered.
  if (const auto& outlet = room->downstream()) outlet->emit_socket(std::move(found), std::move(payload));
}

void accept_stream(const std::shared_ptr<room::Room>& room, const weft_common::api::weft::room::HelloSocket& hello,
                   connection_pool::SocketStreamReader stream, const weft_common::runtime::Executor& executor) {
  if (hello.address.remote_peer_id() == 0) return;
  const auto key = incoming_key(hello.address);
  auto found = room->find_or_insert_socket(SocketType::Reliable, key);
  if (!found) {
    if (hello.address.is_reply()) return;
    auto made = ReliableSocket::create(room, hello.address.set_is_reply(true), hello.priority, hello.label);
    // `create` returns null when the room's connection pool is gone; the stream is then dropped
    // unread.
    if (!made) return;
    found = room->find_or_insert_socket(SocketType::Reliable, key, std::move(made));
  }
  // The reader is detached and receives the room as a weak pointer, so it does not keep the room
  // alive while the stream is read.
  asio::co_spawn(executor, ReliableSocketReader::start(std::move(stream), std::move(found), room), asio::detached);
}

}  // namespace weft_client_lib::socket
