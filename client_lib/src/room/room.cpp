/*
 * Implements the room handle. `create` links the handle to a runner through a command queue,
 * spawns the runner on the pool's runtime, and registers a shutdown hook that ends the room if the
 * runner cannot. The hello, the session and the back-off each sit behind their own mutex.
 * `send_datagram` finishes with the hello before it takes the session lock, so it never holds
 * both. Session state is swapped out whole under its lock, and the old slot and sockets are
 * released or closed after the lock is dropped. Position lists stay sorted by channel with one
 * entry per channel: `normalize_positions` sets this up at construction and `record_position`
 * keeps it.
 */
#include "room/room.hpp"

#include <algorithm>

#include "codec/bytes.hpp"
#include "connection_pool/connection_pool.hpp"
#include "connection_pool/session.hpp"
#include "datagram/datagram.hpp"
#include "ids.hpp"
#include "room/runner.hpp"
#include "socket/socket.hpp"

namespace weft_client_lib::room {

using weft_common::position::Position;

namespace {
// Compares the raw bits of every coordinate, so only an all-zero pattern in all three counts as
// the origin.
bool at_origin(const Position& p) { return p.x.bits == 0 && p.y.bits == 0 && p.z.bits == 0; }
// The one ordering for every position list; `record_position`'s binary search is valid only on
// lists sorted by it.
bool by_channel(const Position& a, const Position& b) { return a.channel < b.channel; }
}  // namespace

void normalize_positions(std::vector<Position>& positions) {
  // An empty list or a single entry is already sorted and has no duplicates.
  if (positions.size() < 2) return;
  // Stable, so entries for one channel keep the order they were given and the loop below keeps the
  // last of them. Example: channels [2a, 1, 2b] sort to [1, 2a, 2b], and the loop keeps [1, 2b].
  std::stable_sort(positions.begin(), positions.end(), by_channel);
  std::vector<Position> kept;
  kept.reserve(positions.size());
  for (const auto& p : positions) {
    if (!kept.empty() && kept.back().channel == p.channel) {
      kept.back() = p;
    } else {
      kept.push_back(p);
    }
  }
  positions = std::move(kept);
}

void record_position(std::vector<Position>& positions, const Position& position) {
  // Gives the first entry whose channel is not below the new one: either that channel's entry or
  // the place that keeps the list sorted.
  auto it = std::lower_bound(positions.begin(), positions.end(), position, by_channel);
  const bool found = it != positions.end() && it->channel == position.channel;
  if (found) {
    // An origin position deletes an existing entry. For a channel with no entry it inserts nothing
    // (see the branch below), so the list never stores an origin position.
    if (at_origin(position)) {
      positions.erase(it);
    } else {
      *it = position;
    }
  } else if (!at_origin(position)) {
    positions.insert(it, position);
  }
}

// Only binary user data can go through the hook; structured data must be packed first. The hook's
// result replaces the bytes, and a refusal becomes an error rather than empty data.
weft_common::Expected<UserData, RoomError> filter_user_data(RpcFilter& filter, const UserData& user_data) {
  const auto* bytes = user_data.as_binary();
  if (!bytes) return weft_common::unexpected(RoomError::unpacked_user_data());
  auto result = filter.outgoing_user_data(*bytes);
  if (!result) return weft_common::unexpected(RoomError::filter_rejected_user_data());
  return UserData::binary(std::move(*result));
}

Room::Room(std::weak_ptr<connection_pool::ConnectionPool> pool, std::optional<weft_common::uri::Uri> gateway,
           CommandSender upstream, HelloRoom hello,
           std::shared_ptr<downstream::Downstream> downstream, RoomOptions options)
    : gateway_(std::move(gateway)),
      pool_(std::move(pool)),
      upstream_(std::move(upstream)),
      hello_(std::move(hello)),
      downstream_(std::move(downstream)),
      options_(std::move(options)),
      backoff_(options_.clock()),
      id_(ids::next_id()) {
  // Sorts and dedupes the positions up front so that the first `record_position` call already sees
  // a list ordered by channel.
  normalize_positions(hello_.positions);
}

std::pair<std::shared_ptr<Room>, CommandReceiver> Room::make(
    std::weak_ptr<connection_pool::ConnectionPool> pool, std::optional<weft_common::uri::Uri> gateway,
    HelloRoom hello, std::shared_ptr<downstream::Downstream> downstream, RoomOptions options) {
  // The budget limits the bytes of calls that can wait for the runner. The sender stays with the
  // room and the receiver goes back to the caller.
  auto [sender, receiver] = command_queue(options.call_budget);
  auto room = std::make_shared<Room>(std::move(pool), std::move(gateway), std::move(sender), std::move(hello),
                                     std::move(downstream), std::move(options));
  return {std::move(room), std::move(receiver)};
}

std::shared_ptr<Room> Room::create(const std::shared_ptr<connection_pool::ConnectionPool>& pool,
                                   std::optional<weft_common::uri::Uri> gateway, HelloRoom hello,
                                   std::shared_ptr<RpcFilter> filter,
                                   std::shared_ptr<downstream::Downstream> downstream, RoomOptions options) {
  auto [room, receiver] = make(pool, gateway, std::move(hello), std::move(downstream), std::move(options));
  auto runner = std::make_shared<Runner>(std::move(gateway), room, std::move(receiver), std::move(filter));
  // The task owns the runner through the captured shared pointer; the room only keeps the sending
  // end of the queue.
  pool->handle().spawn([runner] { return Runner::start(runner); });
  // The runtime's shutdown drops the runner unresumed, wherever it waits,
  // and also when it never got to run: the room is told here instead.
  std::weak_ptr<Room> weak = room;
  // The callback captures only a weak handle, so the registration does not keep the room alive. If
  // the room has already been released, the lock fails and nothing happens.
  pool->handle().on_shutdown(weak, [weak] {
    if (auto alive = weak.lock()) alive->end_without_runner(RoomError::pool_shut_down());
  });
  return room;
}

std::optional<PeerId> Room::own_peer_id() const {
  // Zero stands for "not named yet", so a stored 0 reads as absent.
  const PeerId id = own_peer_id_.load(std::memory_order_relaxed);
  if (id == 0) return std::nullopt;
  return id;
}

void Room::send_datagram(std::vector<std::uint8_t> datagram) {
  // Shorter than its session prefix (empty, say), it is no HTTP/3 datagram,
  // and a server closes the connection over one.
  if (datagram.empty()) return;
  const std::size_t prefix = weft_common::datagram::session_prefix_length(datagram[0]);
  // When the prefix takes every byte, the cursor below is empty, the header fails to parse, and
  // the datagram is still sent.
  if (prefix > datagram.size()) return;
  weft_common::codec::ByteCursor cursor(std::span<const std::uint8_t>(datagram).subspan(prefix));
  auto header = weft_common::datagram::DatagramHeader::deserialize(cursor);
  if (header) {
    if (const auto* media = header->media_header(); media && !media->positions.empty()) {
      // The hello guard lives only inside this block, so its lock is released before the session
      // lock is taken.
      auto hello = this->hello();
      for (const auto& position : media->positions) record_position(hello->positions, position);
    }
  }
  // The slot hands out an owning copy: the transport is called without the
  // session lock, which the pool thread takes to reset the session.
  std::optional<std::shared_ptr<SessionWriter>> writer;
  {
    std::lock_guard lock(session_mutex_);
    // A copy of the writer taken under the lock; empty until the session's writer has been set.
    writer = session_.slot.get();
  }
  // The transport's result is discarded, so refused datagrams disappear silently.
  if (writer) (void)(*writer)->connection()->send_datagram(std::move(datagram));
}

// Only a full queue counts as refusal; every other push result reports success.
bool Room::send_rpc(std::string text) { return upstream_.send_rpc(std::move(text)) != CommandSender::Push::Full; }
void Room::resend_user_data() { upstream_.resend_user_data(); }
void Room::close() { upstream_.close(); }

std::optional<std::string> Room::server_address() const {
  std::lock_guard lock(session_mutex_);
  if (auto writer = session_.slot.get()) return (*writer)->uri().to_string();
  return std::nullopt;
}

SessionSlot Room::session_writer() const {
  std::lock_guard lock(session_mutex_);
  // The copy shares the cell, so a writer set later can be read through it.
  return session_.slot;
}

void Room::session_reset() {
  Session fresh;
  {
    std::lock_guard lock(session_mutex_);
    // After the swap, `fresh` holds the old session and is destroyed when the function returns,
    // which is after the lock is released.
    std::swap(session_, fresh);
  }
  // The old slot and sockets are released here, outside the lock.
}

void Room::end_session() {
  Session ended;
  {
    std::lock_guard lock(session_mutex_);
    std::swap(session_, ended);
  }
  // Sockets are closed after the lock is released, so their close work never runs under the
  // session lock.
  for (auto& [key, socket] : ended.sockets) socket->close();
}

void Room::end_without_runner(const RoomError& error) {
  // `end` returns false when the queue was already ended, meaning the runner closed the room;
  // returning here avoids a second session end and a second Closed status.
  if (!upstream_.end()) return;
  end_session();
  if (downstream_) downstream_->emit_room_status(shared_from_this(), downstream::RoomStatus::Closed, error.text());
}

std::shared_ptr<socket::Socket> Room::create_reliable_socket(PeerId peer, std::uint32_t port, std::int32_t priority,
                                                             std::int32_t label) {
  // A port above the maximum or a closed room gives null before any socket is built.
  if (port > weft_common::api::SocketAddress::MAX_PORT || is_closed()) return nullptr;
  const auto address = weft_common::api::SocketAddress::make(peer, port, false);
  auto made = socket::ReliableSocket::create(shared_from_this(), address, priority, label);
  // Creation can fail and return null, and only a socket that was actually made is registered.
  if (made) insert_outgoing_socket(socket::SocketType::Reliable, address, made);
  return made;
}

std::shared_ptr<socket::Socket> Room::create_unreliable_socket(PeerId peer, std::uint32_t port,
                                                               std::int32_t priority, std::int32_t label) {
  if (port > weft_common::api::SocketAddress::MAX_PORT || is_closed()) return nullptr;
  const auto address = weft_common::api::SocketAddress::make(peer, port, false);
  auto made = socket::Socket::new_unreliable(shared_from_this(), address, priority, label);
  insert_outgoing_socket(socket::SocketType::Unreliable, address, made);
  return made;
}

void Room::insert_outgoing_socket(socket::SocketType kind, weft_common::api::SocketAddress address,
                                  std::shared_ptr<socket::Socket> made) {
  // The key combines the socket kind with the numeric value of the outgoing address, so a reliable
  // and an unreliable socket to the same address do not collide.
  const SocketKey key{static_cast<std::uint8_t>(kind), socket::outgoing_key(address).value()};
  std::lock_guard lock(session_mutex_);
  // The socket it replaces goes with the swap's temporary, after the lock.
  std::swap(session_.sockets[key], made);
}

std::shared_ptr<socket::Socket> Room::find_or_insert_socket(socket::SocketType kind,
                                                            weft_common::api::SocketAddress key,
                                                            std::shared_ptr<socket::Socket> made) {
  const SocketKey table_key{static_cast<std::uint8_t>(kind), key.value()};
  std::lock_guard lock(session_mutex_);
  auto found = session_.sockets.find(table_key);
  // An existing entry wins: the caller receives it, and `made` is not registered.
  if (found != session_.sockets.end()) return found->second;
  // With a null `made` this is a pure lookup: nothing is added and null is returned.
  if (made) session_.sockets.emplace(table_key, made);
  return made;
}

}  // namespace weft_client_lib::room
