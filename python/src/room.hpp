#pragma once
// RavoRoom, the Python object of one joined room, with its connection
// statistics and its datagram and event streams.
//
// `RavoRoom::join` wires a room-client room to Python: the join cell and
// the three queues that the network sink fills, the RPC filter, and the
// room's cipher when it has one: its state seals outgoing datagrams here,
// opens incoming ones in the sink and serves as the room's filter, and its
// context lets the cipher queue events and re-send the own user data. The
// room then offers its commands (datagrams, RPCs, channel masks, sockets,
// close), its state (id, name, customer, own peer id, statistics, a dump)
// and its awaitables.
//
// Threads: every member runs on the caller's thread with the interpreter
// lock held and returns without waiting for the network: commands are
// queued for the room's runner, datagrams handed to the QUIC connection.
// The room client takes its session and hello locks inside; no member holds
// two locks at once.
//
// Release: releasing the object unregisters its cipher context, closes the
// room and lets go of the room-client room; nothing waits for the pool
// thread. The cipher stays bound to this room's state for its whole life.
// The streams keep their queues: they end, once drained, when the room has
// closed for good (close(), a fatal failure, its pool shut down or
// released) or the room client's room is gone.
//
// Fork: in a forked child a room of the parent raises "connection pool
// belongs to the parent process" and is left alone when released.
//
// Errors (RavoError): "cipher is already bound to another room" (join),
// "datagram claims sender {}, but own peer id is {}", the cipher's text
// when a datagram cannot be sealed, "invalid rpc format: {}", "no socket
// ports left on this room", "failed to create socket; the room is not
// connected"; argument errors stay TypeError and OverflowError.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "connection_pool/connection_pool.hpp"
#include "fork.hpp"
#include "kit/args.hpp"
#include "kit/class.hpp"
#include "kit/json.hpp"
#include "network.hpp"
#include "room/room.hpp"
#include "socket.hpp"
#include "stream.hpp"
#include "uri.hpp"

namespace ravo_voice::cipher {
class CipherState;
class RavoCipherInner;
struct CipherContext;
}  // namespace ravo_voice::cipher

namespace ravo_voice::room {

using weft_client_lib::connection_pool::ConnectionPool;
using weft_client_lib::room::HelloRoom;
using weft_client_lib::room::Room;

// A dict of peer id (u32; 0: every peer) to channel mask (u64), in the
// dict's order. Refuses anything but a dict; a key or mask out of range
// raises OverflowError, one of another type TypeError.
struct ChannelMasks {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;

  // As the room API writes them: an array of [peer id, mask] pairs.
  nlohmann::json to_json() const;
};

// A room's bound cipher: its state, the context its callbacks find the room
// through, and the key that context is registered under.
struct RoomCipher {
  std::shared_ptr<cipher::CipherState> state;
  std::shared_ptr<cipher::CipherContext> context;
  std::uint64_t key = 0;
};

class RavoConnectionStats {
 public:
  using ConnectionStats = weft_client_lib::connection_pool::session::ConnectionStats;

  explicit RavoConnectionStats(const ConnectionStats& stats) : stats_(stats) {}

  std::uint64_t udp_tx_datagrams() const { return stats_.udp_tx_datagrams; }
  std::uint64_t udp_tx_bytes() const { return stats_.udp_tx_bytes; }
  float udp_tx_loss() const { return weft_client_lib::connection_pool::session::udp_tx_loss(stats_); }
  std::uint64_t udp_rx_datagrams() const { return stats_.udp_rx_datagrams; }
  std::uint64_t udp_rx_bytes() const { return stats_.udp_rx_bytes; }
  std::uint64_t cwnd() const { return stats_.cwnd; }
  std::uint64_t congestion_events() const { return stats_.congestion_events; }
  float rtt() const { return weft_client_lib::connection_pool::session::rtt_ms(stats_); }

 private:
  ConnectionStats stats_;
};

const kit::Class& python_class(kit::tag<RavoConnectionStats>);

class RavoDatagramStream {
 public:
  explicit RavoDatagramStream(std::shared_ptr<network::DatagramQueue> queue) : queue_(std::move(queue)) {}
  kit::Ref aiter(kit::Self self) const { return kit::Ref::borrow(self.object); }
  bridge::Awaitable anext() const { return queue_.next("RavoDatagramStream.__anext__"); }

 private:
  stream::SharedQueue<network::RavoDatagram> queue_;
};

const kit::Class& python_class(kit::tag<RavoDatagramStream>);

class RavoRpcStream {
 public:
  explicit RavoRpcStream(std::shared_ptr<network::EventQueue> queue) : queue_(std::move(queue)) {}
  kit::Ref aiter(kit::Self self) const { return kit::Ref::borrow(self.object); }
  bridge::Awaitable anext() const { return queue_.next("RavoRpcStream.__anext__"); }

 private:
  stream::SharedQueue<network::RavoEvent> queue_;
};

const kit::Class& python_class(kit::tag<RavoRpcStream>);

class RavoRoom {
 public:
  // Creates the room and starts its runner on the pool thread; returns at
  // once. `to_bind` (null: no cipher) is bound first: RavoError "cipher is
  // already bound to another room", or the crypto error's text, and then no
  // room exists.
  static RavoRoom join(const std::shared_ptr<ConnectionPool>& pool, std::optional<weft_common::uri::Uri> gateway,
                       HelloRoom hello, const std::shared_ptr<cipher::RavoCipherInner>& to_bind);

  RavoRoom(RavoRoom&& other) noexcept;
  RavoRoom& operator=(RavoRoom&&) = delete;

  std::uint32_t id() const { return room().id(); }
  std::optional<std::string> name() const;
  std::optional<std::string> customer() const;
  std::optional<std::uint32_t> own_peer_id() const { return room().own_peer_id(); }
  std::optional<RavoConnectionStats> stats() const;

  bridge::Awaitable joined() const;
  void send_datagram(std::span<const std::uint8_t> data) const;
  void send_rpc(const nlohmann::json& rpc) const;
  void set_channel_masks(const ChannelMasks& masks, kit::Defaulted<bool> reset) const;
  void close() const { room().close(); }
  RavoDatagramStream datagrams() const { return RavoDatagramStream(state().outlets.datagrams); }
  RavoRpcStream rpcs() const { return RavoRpcStream(state().outlets.events); }
  socket::RavoSocket create_socket(std::uint32_t remote_peer_id, std::optional<socket::RavoSocketType> kind,
                                   kit::Defaulted<std::int32_t> priority, kit::Defaulted<std::int32_t> label) const;
  socket::RavoSocketStream sockets() const { return socket::RavoSocketStream(state().outlets.sockets); }
  nlohmann::json dump() const;
  void enter() const {}
  void exit(kit::Object, kit::Object, kit::Object) const { room().close(); }

 private:
  // What the room holds; released, it unregisters the cipher's context and
  // closes the room.
  struct State {
    State(std::shared_ptr<Room> room, network::RoomOutlets outlets, std::optional<RoomCipher> cipher)
        : room(std::move(room)), outlets(std::move(outlets)), cipher(std::move(cipher)) {}
    State(State&& other) noexcept = default;
    ~State();

    std::shared_ptr<Room> room;
    network::RoomOutlets outlets;
    std::optional<RoomCipher> cipher;
  };

  explicit RavoRoom(State state) : state_(std::move(state)) {}

  // RavoError "connection pool belongs to the parent process" in a forked child.
  const State& state() const;
  Room& room() const { return *state().room; }

  weft_common::fork::ProcessBound<State> state_;
  mutable std::atomic<std::uint32_t> next_port_{1};  // the next socket port
};

const kit::Class& python_class(kit::tag<RavoRoom>);

}  // namespace ravo_voice::room

namespace ravo_voice::kit {

template <>
struct Convert<room::ChannelMasks> {
  static room::ChannelMasks from(PyObject* o);
};

}  // namespace ravo_voice::kit
