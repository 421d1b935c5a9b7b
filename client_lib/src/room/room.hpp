// The room handle: the shared state of one room membership, kept across
// reconnects.
//
// It holds the join hello (kept current so that every reconnect re-joins
// with the latest token, room id, user data, channel masks and positions),
// the back-off state, the own peer id, the current session's slot (a
// set-once cell that receives the session's writer) and its socket table.
// All network work is done by the room's runner task on the pool thread,
// which `Room::create` starts and which the handle commands through its
// command queue (room/commands.hpp: `send_rpc`, `resend_user_data`,
// `close`). Calls are bounded by `RoomOptions::call_budget`; close and the
// room's release overtake whatever is queued.
//
// Threads: every operation is synchronous and short and may be called from
// any thread (the Python caller's and the pool thread). `send_datagram`
// sends from the caller's thread: the QUIC connection queues the datagram
// for the pool thread.
//
// Locks: session, hello and back-off, each held only for a short section
// and never two at once; no lock is held while the downstream runs. The
// hello lock comes before an RPC filter's own locks.
//
// Ownership: shared by reference counting. The owner (the Python room) holds
// the lasting reference; the runner, the worker and the sockets hold it
// weakly. When the last strong reference goes, the command queue's sender
// goes with it and the runner ends ("room has been abandoned").
//
// When the pool's runtime shuts down (the pool's shutdown or release), a
// room whose runner has not ended is ended there, on the thread that shuts
// the runtime down: closed with "connection pool has been shut down".
//
// The only operation that reports an error is `send_rpc`, for a full
// queue: commands to an ended runner, datagrams while no session is
// established and datagrams the transport refuses are dropped silently, and
// a closed room makes no sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/room.hpp"
#include "api/socket_address.hpp"
#include "downstream.hpp"
#include "expected.hpp"
#include "gateway.hpp"
#include "random/random.hpp"
#include "room/backoff.hpp"
#include "room/commands.hpp"
#include "room/error.hpp"
#include "room/rpc_filter.hpp"
#include "runtime/set_once.hpp"
#include "uri.hpp"

namespace weft_client_lib::connection_pool {
class ConnectionPool;
namespace session {
class SessionWriter;
}
}  // namespace weft_client_lib::connection_pool
namespace weft_client_lib::socket {
enum class SocketType : std::uint8_t;
}

namespace weft_client_lib::room {

using weft_common::api::PeerId;
using weft_common::api::weft::room::HelloRoom;
using weft_common::api::weft::room::UserData;
using SessionWriter = connection_pool::session::SessionWriter;

// The set-once cell that receives a session's writer. Copies share the cell.
using SessionSlot = weft_common::runtime::SetOnce<std::shared_ptr<SessionWriter>>;

// Socket table key: socket kind (0 reliable, 1 unreliable) and registry address.
struct SocketKey {
  std::uint8_t kind = 0;
  std::uint64_t address = 0;
  friend bool operator==(const SocketKey&, const SocketKey&) = default;
};
struct SocketKeyHash {
  std::size_t operator()(const SocketKey& k) const { return std::hash<std::uint64_t>()(k.address * 2 + k.kind); }
};

// The part of the room that lives for one session.
struct Session {
  SessionSlot slot;
  // Sockets of this session; filled by the socket layer.
  std::unordered_map<SocketKey, std::shared_ptr<socket::Socket>, SocketKeyHash> sockets;
};

// A value reached through a held lock; the lock goes with the guard.
template <class T>
class Locked {
 public:
  Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

// How many bytes of calls a room queues for its runner (see kCommandOverhead
// for what each costs). The same as the connection's own datagram send
// buffer: the room stream already lets 4 MiB go unacknowledged behind it, so
// this only has to absorb bursts while the runner is busy, which it does for
// thousands of ordinary calls, while a flood stays near 1 MiB per room.
inline constexpr std::size_t kCallBudget = 1'048'576;

// What the room takes from its surroundings; tests replace them.
struct RoomOptions {
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  weft_common::random::RandomSource* random = &weft_common::random::system_random();
  // The gateway's HTTP exchange; empty: the process-wide HTTP client on the
  // pool's connection cache.
  gateway::HttpPost http_post;
  // How long one gateway request may take in all.
  std::chrono::steady_clock::duration gateway_limit = gateway::kRequestLimit;
  std::size_t call_budget = kCallBudget;
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  // Builds the room and spawns its runner on the pool's runtime. Positions
  // of the hello are sorted by channel, the last one given for a channel
  // winning. Never fails: on a runtime that is gone already the runner never
  // runs and the room is closed at once, on this thread.
  static std::shared_ptr<Room> create(const std::shared_ptr<connection_pool::ConnectionPool>& pool,
                                      std::optional<weft_common::uri::Uri> gateway, HelloRoom hello,
                                      std::shared_ptr<RpcFilter> filter,
                                      std::shared_ptr<downstream::Downstream> downstream,
                                      RoomOptions options = {});

  // The same without starting a runner: the room and the receiving end of
  // its command queue (`create` hands that to the runner; tests keep it).
  static std::pair<std::shared_ptr<Room>, CommandReceiver> make(
      std::weak_ptr<connection_pool::ConnectionPool> pool, std::optional<weft_common::uri::Uri> gateway,
      HelloRoom hello, std::shared_ptr<downstream::Downstream> downstream, RoomOptions options = {});

  std::uint32_t id() const { return id_; }
  // Absent until the server's "Joined" event named it.
  std::optional<PeerId> own_peer_id() const;
  void set_own_peer_id(PeerId id) { own_peer_id_.store(id, std::memory_order_relaxed); }

  // The bytes are a whole WebTransport datagram: session prefix, then one
  // datagram. Records the header's positions in the hello (a position at
  // 0, 0, 0 removes its channel's entry) and sends the bytes as one QUIC
  // datagram, or drops them while no session is established. A header that
  // does not parse changes nothing and the datagram is still sent; bytes
  // shorter than their session prefix are dropped.
  void send_datagram(std::vector<std::uint8_t> datagram);

  // False when the call is refused because the calls queued ahead of it
  // use up the budget. A call to an ended runner is dropped (true).
  [[nodiscard]] bool send_rpc(std::string text);
  void resend_user_data();
  // Ends the runner ahead of any queued call ("room closed by user request").
  void close();
  // True once the runner has ended.
  bool is_closed() const { return upstream_.is_ended(); }

  Locked<HelloRoom> hello() { return Locked<HelloRoom>(hello_mutex_, hello_); }
  Locked<TieredBackoff> backoff() { return Locked<TieredBackoff>(backoff_mutex_, backoff_); }

  // The session writer's server URI while a session is established.
  std::optional<std::string> server_address() const;
  SessionSlot session_writer() const;
  // A fresh unset slot and an empty socket table (the runner, at a session's end).
  void session_reset();
  // The room has ended: the session is reset and the sockets it had are
  // closed, so that their sends fail and a reliable socket's writer still
  // waiting for a session discards what it holds.
  void end_session();
  // Ends the room where its runner cannot, because the runtime it runs on is
  // shutting down: unless the runner ended it already, the queue ends, the
  // session too, and the closed status with the error's text goes out.
  void end_without_runner(const RoomError& error);

  // Sockets to a peer of the room (socket/socket.hpp), bound to the current
  // session and registered in its table; null for a port above 0xFFFFF, for
  // a closed room or (reliable) when the pool is gone.
  std::shared_ptr<socket::Socket> create_reliable_socket(PeerId peer, std::uint32_t port, std::int32_t priority,
                                                         std::int32_t label);
  std::shared_ptr<socket::Socket> create_unreliable_socket(PeerId peer, std::uint32_t port, std::int32_t priority,
                                                           std::int32_t label);
  // Registers a socket of this client under its outgoing key, replacing any there.
  void insert_outgoing_socket(socket::SocketType kind, weft_common::api::SocketAddress address,
                              std::shared_ptr<socket::Socket> socket);
  // The socket under (kind, key); when there is none, `made` is registered
  // there (unless null) and returned.
  std::shared_ptr<socket::Socket> find_or_insert_socket(socket::SocketType kind, weft_common::api::SocketAddress key,
                                                        std::shared_ptr<socket::Socket> made = nullptr);

  const std::weak_ptr<connection_pool::ConnectionPool>& pool() const { return pool_; }
  const std::optional<weft_common::uri::Uri>& gateway() const { return gateway_; }
  const std::shared_ptr<downstream::Downstream>& downstream() const { return downstream_; }
  const RoomOptions& options() const { return options_; }

  // Use make() or create().
  Room(std::weak_ptr<connection_pool::ConnectionPool> pool, std::optional<weft_common::uri::Uri> gateway,
       CommandSender upstream, HelloRoom hello,
       std::shared_ptr<downstream::Downstream> downstream, RoomOptions options);

 private:
  std::optional<weft_common::uri::Uri> gateway_;
  std::weak_ptr<connection_pool::ConnectionPool> pool_;
  CommandSender upstream_;
  mutable std::mutex session_mutex_;
  Session session_;
  std::mutex hello_mutex_;
  HelloRoom hello_;
  std::shared_ptr<downstream::Downstream> downstream_;
  RoomOptions options_;
  std::mutex backoff_mutex_;
  TieredBackoff backoff_;
  std::uint32_t id_;
  std::atomic<PeerId> own_peer_id_{0};
};

// Sorts positions stably by channel and keeps, per channel, the last one.
void normalize_positions(std::vector<weft_common::position::Position>& positions);

// Records one datagram position in an ordered position list: an all-zero
// position removes its channel's entry, any other replaces or inserts it.
void record_position(std::vector<weft_common::position::Position>& positions,
                     const weft_common::position::Position& position);

// The own user data as it is sent: packed bytes through the filter's
// outgoing hook. UnpackedUserData for structured data, FilterRejectedUserData
// when the hook refuses.
weft_common::Expected<UserData, RoomError> filter_user_data(RpcFilter& filter, const UserData& user_data);

}  // namespace weft_client_lib::room
