// The room client's root object: one async runtime on which every piece of
// network work of the pool's rooms runs, the map of the QUIC connections
// its rooms are opening or have opened, and session opening.
//
// Threads:
// - `create` and `shutdown` run on the embedding application's thread.
//   `shutdown` blocks until the pool thread has shut its runtime down; it
//   must not be called from a task of the pool (it would wait for itself).
//   `stop` may be called from any thread and does not wait.
// - `open_session` runs inside a task on the pool's runtime.
// - `handle()` spawns or posts work onto the runtime from any thread; work
//   posted after the runtime has gone is dropped unrun.
//
// Ownership: shared by reference counting; rooms hold it weakly, a connect
// attempt strongly while it runs. With no runtime given, the pool owns a
// thread of its own (runtime_thread.hpp); releasing the last reference
// without `shutdown` or `stop` stops that thread too, unobserved, and its
// connections close with code 0 and an empty reason as the runtime shuts
// down (quic/connection.hpp), not with "bye". Either way, as
// its runtime shuts down, every room of the pool that has not ended reports
// closed ("connection pool has been shut down"; room/room.hpp).
//
// The map: an opening inserts a `Pending` entry (the abort handle of its
// connecting task, and the QUIC connection as soon as the connect has
// made it), turns it into `Established` on success and removes it on
// failure, also when its caller gives up on it (the connecting task is then
// stopped). A connection still inside the connecting task when the runtime
// shuts down is closed by the runtime's end (quic/connection.hpp). An
// established session's connection is closed, and its entry removed, when
// the session is over (its reader dropped), so the map holds only the
// connections in use: however often a room reconnects, it keeps at most
// one. A QUIC connection is never shared between openings.
//
// Errors: `PoolStartError` from `create`; `ConnectionPoolError` from
// `open_session`, with the display texts listed there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/room.hpp"
#include "connection_pool/runtime_thread.hpp"
#include "connection_pool/session.hpp"
#include "ids.hpp"
#include "quic/connect.hpp"
#include "runtime/spawn.hpp"
#include "uri.hpp"

namespace weft_common::http {
class ConnectionCache;
}

namespace weft_client_lib::connection_pool {

// What the session path announces (api-version, version).
inline constexpr const char* kApiVersion = "v2";
inline constexpr const char* kClientVersion = "2.1.0";
// How long the room stream may take to open, from the start of its opening.
inline constexpr std::chrono::seconds kOpenBiDiLimit{1};

// The error of opening a WebTransport stream on a session and writing its header.
//   Write                 the write error's text
//   Connection            the connection error's text
//   Timeout               "deadline has elapsed"
//   VarIntBoundsExceeded  "value too large for varint encoding"
struct OpenStreamError {
  enum class Kind { Write, Connection, Timeout, VarIntBoundsExceeded };
  Kind kind;
  std::string detail;  // Write, Connection: the inner text
  std::string text() const;
};

// The error of session opening.
//   Connect             the connect error's text
//   OpenBiDi            the OpenStreamError's text
//   InvalidServerHello  the inner error's text ("unexpected end of file",
//                       "bytes remaining on stream", the reader's text, ...)
//   OpenRoomRejected    "open room was rejected: {}" with the server's message
//   Closed              "connection pool is closed"
struct ConnectionPoolError {
  enum class Kind { Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed };
  Kind kind;
  std::string detail;  // the inner text, or the server's message
  std::optional<weft_common::quic::connect::ConnectError> connect;  // Connect
  std::optional<OpenStreamError> open_stream;                        // OpenBiDi

  std::string text() const;

  static ConnectionPoolError closed() { return {Kind::Closed, {}, {}, {}}; }
  static ConnectionPoolError invalid_server_hello(std::string text) {
    return {Kind::InvalidServerHello, std::move(text), {}, {}};
  }
};

// Where and how to open a session.
struct ConnectionKey {
  weft_common::uri::Uri server_uri;
  std::string customer;  // travels with the opening; the pool does not read it
  std::optional<weft_common::quic::connect::ConnectOptions> options;  // absent: both flags false
};

struct OpenedSession {
  std::shared_ptr<session::SessionWriter> writer;
  session::SessionReader reader;
};

// One entry of the connection map.
struct Connection {
  struct Pending {
    weft_common::runtime::JoinHandle<void> connecting;
    // Set once connected, while the room stream and the hellos go on.
    std::shared_ptr<weft_common::quic::Connection> connection;
  };
  struct Established {
    std::shared_ptr<weft_common::quic::Connection> connection;
  };
  std::variant<Pending, Established> state;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // With no executor: starts the pool thread and its runtime. With one:
  // spawns on that runtime and starts no thread. Caller's thread.
  static Expected<std::shared_ptr<ConnectionPool>, PoolStartError> create(
      std::optional<weft_common::runtime::Executor> runtime = std::nullopt);
  // The same with another way of starting the thread (tests).
  static Expected<std::shared_ptr<ConnectionPool>, PoolStartError> create_with_starter(const ThreadStarter& starter);

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // Closes the map (later openings fail with Closed), closes every
  // connection in it with application code 0 and reason "bye" (established
  // ones and those of openings past their connect), aborts every pending
  // connect, closes the gateway's HTTP connections, then stops the pool
  // thread and waits without a limit until it has shut its runtime down:
  // when this returns the pool's rooms have reported closed and no task of
  // the pool runs any more. Later calls return at once.
  //
  // An opening under way is interrupted: if its task runs again before the
  // runtime is shut down, it fails with Closed, on the pool thread and so
  // possibly before this returns; otherwise it ends unfinished with the
  // runtime. Which of the two is up to the threads' timing; it never
  // completes after this returns, and never yields a session. (On a runtime
  // given to `create`, which goes on, it always fails with Closed.)
  void shutdown();
  // Closes the map and its connections as `shutdown` does, tells the pool
  // thread to stop and returns at once: for an owner whose release need not
  // be the last one (a connect attempt holds the pool while it runs). Any
  // thread.
  void stop();

  // Opens a session to key.server_uri and exchanges the room hellos. No
  // time limit of its own: the caller drops the operation to give up, which
  // stops the connecting task and removes its Pending entry. The session's
  // connection is closed when its reader is dropped. Runs in a task on the
  // pool's runtime.
  static Task<Expected<OpenedSession, ConnectionPoolError>> open_session(std::shared_ptr<ConnectionPool> pool,
                                                                        ConnectionKey key,
                                                                        weft_common::api::weft::room::HelloRoom hello);

  const weft_common::runtime::SpawnHandle& handle() const { return handle_; }
  std::uint32_t id() const { return id_; }
  // The gateway requests' open HTTP connections, kept until shutdown. Any thread.
  const std::shared_ptr<weft_common::http::ConnectionCache>& http_connections() const { return http_connections_; }

  // The map as (id, established) pairs in id order; nullopt once closed.
  // Any thread (diagnostics and tests).
  std::optional<std::vector<std::pair<ids::ConnectionId, bool>>> connections() const;

 private:
  ConnectionPool(weft_common::runtime::SpawnHandle handle, std::unique_ptr<RuntimeThread> thread);

  Task<Expected<weft_common::quic::connect::Session, ConnectionPoolError>> open_webtransport_session(
      ids::ConnectionId id, const ConnectionKey& key);
  Expected<OpenedSession, ConnectionPoolError> record(ids::ConnectionId id,
                                                      Expected<OpenedSession, ConnectionPoolError> outcome);
  // Puts a new connection into its pending entry; closes it when the map
  // is closed.
  void hold_connected(ids::ConnectionId id, const std::shared_ptr<weft_common::quic::Connection>& connection);
  // Removes a pending entry and stops its connecting task; no other entry.
  void forget_pending(ids::ConnectionId id);
  // Removes the established entry of this connection.
  void forget_established(ids::ConnectionId id, const weft_common::quic::Connection* connection);

  weft_common::runtime::SpawnHandle handle_;
  std::unique_ptr<RuntimeThread> thread_;
  mutable std::mutex connections_mutex_;
  std::optional<std::unordered_map<ids::ConnectionId, Connection>> connections_;
  std::uint32_t id_;
  std::shared_ptr<weft_common::http::ConnectionCache> http_connections_;
};

// Steps 3 to 5 of an opening on an established WebTransport session: the
// room stream (0x41 + session id, within kOpenBiDiLimit), the BidiHello and
// the server's answer, then the session's two handles.
Task<Expected<OpenedSession, ConnectionPoolError>> open_room_stream(
    ids::ConnectionId id, weft_common::uri::Uri uri, std::shared_ptr<weft_common::quic::Connection> connection,
    std::uint64_t session_id, weft_common::api::weft::room::HelloRoom hello);

}  // namespace weft_client_lib::connection_pool
