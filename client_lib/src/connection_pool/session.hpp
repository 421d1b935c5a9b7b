// The two handles of one open room session (made by
// `ConnectionPool::open_session`): one WebTransport session on one QUIC
// connection of its own, with its room stream.
//
// `SessionWriter` is the sending half, shared by reference counting (the
// room's session cell, the worker, the sockets, the Python room's stats):
// - `send_rpc` writes one call as one MessagePack value on the room stream,
//   behind a FIFO async mutex, so concurrent calls never interleave. Pool
//   thread.
// - `connection()` sends datagrams and `connection_stats()` reads the
//   statistics; both may be used from any thread (the transport allows it).
// - `uni_stream_pool().get(...)` opens an outgoing socket stream. Pool thread.
// Its members are fixed at construction. Releasing it does not close the
// connection; the reader's end does.
//
// `SessionReader` is the receiving half: one sequence of `WebTransportEvent`s
// merging the room stream's messages, the connection's datagrams and the
// peer's WebTransport uni streams. Each step starts checking the three at a
// randomly chosen one, so no source starves the others (a datagram flood
// does not hold back room messages). It ends, reporting nothing else, when
// the room stream ends or fails, reading a datagram fails, the uni-stream
// acceptor ends, or a uni stream names another session id. Owned by one
// task (the room's worker), on the pool thread; once it has ended, `next`
// keeps returning nullopt. Its owner dropping it ends the session: an
// opened session's connection is then closed (code 0, reason "bye"), so
// that a session that ended on an error leaves no connection behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "api/room.hpp"
#include "connection_pool/framed.hpp"
#include "ids.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/spawn.hpp"
#include "streams.hpp"
#include "uri.hpp"

namespace weft_client_lib::connection_pool::session {

using Bytes = std::vector<std::uint8_t>;
using weft_common::runtime::Task;

// One thing that arrived on the session.
struct WebTransportEvent {
  // A WebTransport uni stream the peer opened for a socket: its hello, and
  // the stream cut into socket messages (positioned after the hello).
  struct UniStream {
    weft_common::api::weft::room::UniHello hello;
    SocketStreamReader reader;
  };
  // The bytes of one complete MessagePack value from the room stream.
  struct Rpc {
    Bytes bytes;
  };
  // One QUIC datagram as received, the session-id prefix still in front.
  struct Datagram {
    Bytes bytes;
  };
  std::variant<UniStream, Rpc, Datagram> value;
};

// The transport's statistics of a connection (RTT in nanoseconds, smoothed
// or else the latest sample; window in bytes; packet and UDP counters),
// and the two figures the room reports from them.
using ConnectionStats = weft_common::quic::ConnectionStats;
// The round-trip time as whole seconds and nanoseconds.
struct RoundTrip {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
RoundTrip round_trip(const ConnectionStats& stats);
// (nanoseconds / 1e9 + seconds) x 1000 in single precision: milliseconds.
float rtt_ms(const ConnectionStats& stats);
// lost / sent x 100 in single precision; 0 when nothing was sent.
float udp_tx_loss(const ConnectionStats& stats);

// Opens outgoing WebTransport uni streams for reliable sockets; every `get`
// opens a new one. Pool thread.
class UniStreamPool {
 public:
  UniStreamPool(std::shared_ptr<weft_common::quic::Connection> connection, std::uint64_t session_id)
      : connection_(std::move(connection)), session_id_(session_id) {}

  // A new stream with its header (0x54, session id) and the socket's
  // `UniHello` sent, as a framed writer; nullopt when any of that failed
  // (the error is dropped: the socket treats it as a lost connection).
  // Starts a detached watcher that holds the connection until the stream
  // is done. The priority reaches the server in the hello only: the
  // transport has no per-stream send priority.
  Task<std::optional<FramedWriter>> get(weft_common::api::SocketAddress address, std::int32_t priority,
                                        std::int32_t label);

 private:
  std::shared_ptr<weft_common::quic::Connection> connection_;
  std::uint64_t session_id_;
};

class SessionWriter {
 public:
  SessionWriter(ids::ConnectionId id, weft_common::uri::Uri uri,
                std::shared_ptr<weft_common::quic::Connection> connection, std::uint64_t session_id,
                FramedWriter rpc);
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Waits for the room stream (FIFO), writes the call and flushes it.
  // Fails with the encoder's or the stream's error. Pool thread.
  Task<Expected<void, weft_common::codec::EncodeError>> send_rpc(weft_common::api::weft::room::Call call);

  // A copy of the transport's statistics, current at the call. Any thread.
  ConnectionStats connection_stats() const;

  ids::ConnectionId id() const { return id_; }
  const weft_common::uri::Uri& uri() const { return uri_; }
  // Datagrams (prefix written by the caller) and largest datagram size; any thread.
  const std::shared_ptr<weft_common::quic::Connection>& connection() const { return connection_; }
  UniStreamPool& uni_stream_pool() { return uni_streams_; }
  // Written in front of every socket datagram and after 0x54 on uni streams.
  std::uint64_t session_id() const { return session_id_; }

 private:
  ids::ConnectionId id_;
  weft_common::uri::Uri uri_;
  std::shared_ptr<weft_common::quic::Connection> connection_;
  UniStreamPool uni_streams_;
  std::uint64_t session_id_;
  weft_common::runtime::AsyncMutex rpc_mutex_;
  FramedWriter rpc_;
};

class SessionReader {
 public:
  // Picks the source each step checks first: a value in 0..2.
  using FirstSource = std::function<std::size_t()>;

  // Starts nothing until the first `next`. `first_source` defaults to a
  // uniform draw from a generator seeded by the system's random source.
  SessionReader(std::shared_ptr<weft_common::quic::Connection> connection, std::uint64_t session_id,
                MsgPackReader rpc, FirstSource first_source = {});
  SessionReader(SessionReader&&) noexcept;
  SessionReader& operator=(SessionReader&&) noexcept;
  ~SessionReader();

  // The next event; nullopt at the end (and ever after).
  Task<std::optional<WebTransportEvent>> next();
  bool is_ended() const { return state_ == nullptr; }

  // When this reader is dropped, `connection` is closed with code 0 and
  // reason "bye", then `forget` runs (the pool drops its map entry). Set
  // once, by the opening that made the session.
  void close_when_dropped(std::shared_ptr<weft_common::quic::Connection> connection, std::function<void()> forget);

 private:
  struct State;
  struct Closer;
  std::unique_ptr<State> state_;
  std::unique_ptr<Closer> closer_;
};

}  // namespace weft_client_lib::connection_pool::session
