/*
 * Implements the connection pool: a map of QUIC connections under one mutex, the pool's own
 * runtime thread, and the path of a session opening. An opening runs open_session. That spawns a
 * connecting task and records a Pending entry, then opens the room stream and exchanges the
 * hellos; record() finally turns the entry Established or removes it. hold_connected puts a new
 * connection into its Pending entry, and forget_pending and forget_established remove entries when
 * an opening is dropped or a session's reader goes away. stop swaps the map out to nullopt, closes
 * what it held and then signals the thread; every later map access reads that nullopt as closed.
 */
#include "connection_pool/connection_pool.hpp"

#include <algorithm>
#include <functional>

#include "h3/frame.hpp"
#include "http.hpp"
#include "log.hpp"

namespace weft_client_lib::connection_pool {

namespace quic = weft_common::quic;
namespace runtime = weft_common::runtime;
namespace room = weft_common::api::weft::room;
using weft_common::unexpected;

namespace {
constexpr std::string_view kTarget = "weft_client_lib::connection_pool";
}

// ---- errors ----

std::string OpenStreamError::text() const {
  // Write and Connection return the inner error's text kept in detail; the other kinds have fixed
  // texts.
  switch (kind) {
    case Kind::Write:
    case Kind::Connection: return detail;
    case Kind::Timeout: return "deadline has elapsed";
    case Kind::VarIntBoundsExceeded: return std::string(weft_common::buffer_chain::VarIntBoundsExceeded::text);
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return detail;
}

std::string ConnectionPoolError::text() const {
  switch (kind) {
    case Kind::Connect:
    case Kind::OpenBiDi:
    case Kind::InvalidServerHello: return detail;
    // The server's message follows the fixed prefix: detail "full" gives "open room was rejected:
    // full".
    case Kind::OpenRoomRejected: return "open room was rejected: " + detail;
    case Kind::Closed: return "connection pool is closed";
  }
  return detail;
}

namespace {

// The text is taken before the error is moved into open_stream, so detail and the kept error
// agree.
ConnectionPoolError open_bidi_error(OpenStreamError error) {
  auto text = error.text();
  return {ConnectionPoolError::Kind::OpenBiDi, std::move(text), {}, std::move(error)};
}

}  // namespace

// ---- creation and shutdown ----

ConnectionPool::ConnectionPool(runtime::SpawnHandle handle, std::unique_ptr<RuntimeThread> thread)
    : handle_(std::move(handle)),
      thread_(std::move(thread)),
      connections_(std::in_place),
      id_(ids::next_id()),
      http_connections_(std::make_shared<weft_common::http::ConnectionCache>()) {}

// Members go in reverse order: the map's connections are released (their
// closes posted) before the thread's stop sender, which then stops it.
ConnectionPool::~ConnectionPool() = default;

Expected<std::shared_ptr<ConnectionPool>, PoolStartError> ConnectionPool::create(
    std::optional<runtime::Executor> runtime) {
  // With an executor the pool spawns on it and owns no thread: thread_ stays null, so shutdown
  // does not wait and stop sends nothing.
  if (runtime) {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(runtime::SpawnHandle(*runtime), nullptr));
  }
  return create_with_starter(start_pool_thread);
}

Expected<std::shared_ptr<ConnectionPool>, PoolStartError> ConnectionPool::create_with_starter(
    const ThreadStarter& starter) {
  // The stop future goes to the new runtime and the sender stays with the pool; sending on it ends
  // the thread.
  auto [stop_sender, stop_future] = stop_channel();
  auto started = spawn_new_runtime(std::move(stop_future), starter);
  // Both a starter that fails and a thread that dies before it receives the runtime end here with
  // a PoolStartError and no pool.
  if (!started) return unexpected(started.error());
  auto thread = std::make_unique<RuntimeThread>();
  thread->stop.emplace(std::move(stop_sender));
  thread->completion = started->completion;
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(started->handle), std::move(thread)));
}

void ConnectionPool::shutdown() {
  stop();
  if (thread_) thread_->completion->wait();
}

void ConnectionPool::stop() {
  // The closes are posted ahead of the thread's stop, so the peers see the
  // end at once rather than at their idle timeout.
  std::optional<std::unordered_map<ids::ConnectionId, Connection>> taken;
  {
    std::lock_guard lock(connections_mutex_);
    // Swapping leaves connections_ as nullopt, the closed mark that openings, record,
    // hold_connected and the forget calls check; a second stop finds nothing to take.
    taken.swap(connections_);
    if (taken) {
      for (auto& [id, entry] : *taken) {
        if (auto* established = std::get_if<Connection::Established>(&entry.state)) {
          established->connection->close(0, "bye");
        } else {
          auto& pending = std::get<Connection::Pending>(entry.state);
          // An aborted connecting task never fills its result cell, so the opening waiting on it
          // reports Closed.
          pending.connecting.abort();
          // Connected already: the server may have joined the peer while
          // the opening waits for its answer.
          if (pending.connection) pending.connection->close(0, "bye");
        }
      }
      // Released while the lock is held, so any thread that next takes the lock finds the entries'
      // connections and join handles already gone.
      taken.reset();
    }
  }
  // The HTTP cache is closed on every call, also when the map was already closed.
  http_connections_->close();
  if (!thread_) return;
  std::lock_guard lock(thread_->stop_mutex);
  // Sent once and then cleared under stop_mutex, so concurrent or repeated stops signal the thread
  // only once.
  if (thread_->stop) {
    thread_->stop->send();
    thread_->stop.reset();
  }
}

std::optional<std::vector<std::pair<ids::ConnectionId, bool>>> ConnectionPool::connections() const {
  std::lock_guard lock(connections_mutex_);
  if (!connections_) return std::nullopt;
  std::vector<std::pair<ids::ConnectionId, bool>> out;
  for (const auto& [id, entry] : *connections_) {
    out.emplace_back(id, std::holds_alternative<Connection::Established>(entry.state));
  }
  // Sorting gives a fixed order for the unordered map: by id, then by the flag.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- session opening ----

namespace {

using ConnectOutcome = Expected<quic::connect::Session, quic::connect::ConnectError>;

using OnConnected = std::function<void(const std::shared_ptr<quic::Connection>&)>;

// The connecting task. Its result goes to a cell that only the opening
// holds: when the opening was dropped, the result (connection included) is
// released as soon as the task ends. A new connection goes to the map in
// the same step, with no wait in between, so that the pool's end closes it
// with the others: the opening may never run again once the pool ends.
Task<void> connecting_task(std::string server_uri, std::optional<quic::connect::ConnectOptions> options,
                           std::weak_ptr<std::optional<ConnectOutcome>> result, OnConnected on_connected) {
  std::string client_version = kClientVersion;
  std::string client_id = get_unique_id();
  std::string api_version = kApiVersion;
  auto outcome = co_await quic::connect::connect(std::move(server_uri), std::move(client_version),
                                                 std::move(client_id), std::move(api_version), std::move(options));
  // The connection goes into the map before the result is stored, so a pool ending before the
  // opening resumes still closes it.
  if (outcome) on_connected(outcome->connection);
  if (auto cell = result.lock()) cell->emplace(std::move(outcome));
}

}  // namespace

Task<Expected<quic::connect::Session, ConnectionPoolError>> ConnectionPool::open_webtransport_session(
    ids::ConnectionId id, const ConnectionKey& key) {
  auto executor = co_await asio::this_coro::executor;
  auto result = std::make_shared<std::optional<ConnectOutcome>>();
  // Holds the pool weakly, so the connecting task keeps no pool alive; with the pool gone, the
  // connection is only dropped.
  OnConnected on_connected = [pool = weak_from_this(), id](const std::shared_ptr<quic::Connection>& connection) {
    if (auto p = pool.lock()) p->hold_connected(id, connection);
  };
  auto task = runtime::spawn(executor,
                             connecting_task(key.server_uri.to_string(), key.options, result, std::move(on_connected)));
  {
    std::lock_guard lock(connections_mutex_);
    // Checked after spawning: on a closed map the new task is aborted before anything waits on it.
    if (!connections_) {
      task.abort();
      co_return unexpected(ConnectionPoolError::closed());
    }
    connections_->insert_or_assign(id, Connection{Connection::Pending{task, nullptr}});
  }
  bool joined = true;
  try {
    // An exception from join, such as after an abort, counts as not joined.
    co_await task.join();
  } catch (...) {
    joined = false;
  }
  // Our own cancellation (the caller gave up) is not the task's.
  co_await runtime::throw_if_cancelled();
  if (!joined || !*result) co_return unexpected(ConnectionPoolError::closed());
  auto outcome = std::move(**result);
  // A failed connect becomes a Connect error that keeps the ConnectError next to its text.
  if (!outcome) {
    auto error = std::move(outcome).error();
    auto text = error.to_string();
    co_return unexpected(ConnectionPoolError{ConnectionPoolError::Kind::Connect, std::move(text), std::move(error), {}});
  }
  co_return std::move(*outcome);
}

Task<Expected<OpenedSession, ConnectionPoolError>> open_room_stream(ids::ConnectionId id, weft_common::uri::Uri uri,
                                                                   std::shared_ptr<quic::Connection> connection,
                                                                   std::uint64_t session_id, room::HelloRoom hello) {
  // The room stream, with its header written before anything else.
  auto opened = co_await runtime::with_timeout(connection->open_bi(), kOpenBiDiLimit);
  if (!opened) co_return unexpected(open_bidi_error({OpenStreamError::Kind::Timeout, {}}));
  if (!*opened) {
    co_return unexpected(open_bidi_error({OpenStreamError::Kind::Connection, opened->error().to_string()}));
  }
  quic::BidiStream stream = std::move(opened->value());
  std::vector<std::uint8_t> header;
  weft_common::h3::Frame frame{weft_common::h3::WebTransportBidiStreamFrame{session_id}};
  // A truthy result from encode means failure, here a session id too large for a varint.
  if (frame.encode(header)) co_return unexpected(open_bidi_error({OpenStreamError::Kind::VarIntBoundsExceeded, {}}));
  auto written = co_await stream.send.write_all(header);
  if (!written) co_return unexpected(open_bidi_error({OpenStreamError::Kind::Write, written.error().to_string()}));

  // The hellos.
  FramedWriter writer(std::move(stream.send));
  MsgPackReader reader(std::move(stream.recv));
  // Named, not temporaries: g++ 12 destroys temporaries of a co_await
  // expression's full-expression twice in some forms.
  room::BidiHello bidi_hello{std::move(hello)};
  auto sent = co_await writer.send(bidi_hello);
  if (!sent) co_return unexpected(ConnectionPoolError::invalid_server_hello(sent.error().text()));
  // next() yields an error, an empty optional at the end of the stream, or one value.
  auto answer = co_await reader.next();
  if (!answer) co_return unexpected(ConnectionPoolError::invalid_server_hello(answer.error().text()));
  if (!*answer) co_return unexpected(ConnectionPoolError::invalid_server_hello("unexpected end of file"));
  auto response = room::BidiHelloResponse::deserialize(**answer);
  if (!response) co_return unexpected(ConnectionPoolError::invalid_server_hello(response.error().text()));
  // Only Rejected fails; any other answer is taken as acceptance.
  if (auto* rejected = std::get_if<room::BidiHelloResponse::Rejected>(&response->value)) {
    co_return unexpected(ConnectionPoolError{ConnectionPoolError::Kind::OpenRoomRejected, rejected->message, {}, {}});
  }

  auto session_writer =
      std::make_shared<session::SessionWriter>(id, std::move(uri), connection, session_id, std::move(writer));
  co_return OpenedSession{std::move(session_writer),
                          session::SessionReader(std::move(connection), session_id, std::move(reader))};
}

// Under the lock, a closed map closes a successful session's connection and reports Closed, a
// failure removes the entry, and a success replaces Pending with Established.
Expected<OpenedSession, ConnectionPoolError> ConnectionPool::record(
    ids::ConnectionId id, Expected<OpenedSession, ConnectionPoolError> outcome) {
  {
    std::lock_guard lock(connections_mutex_);
    if (!connections_) {
      if (outcome) outcome->writer->connection()->close(0, "bye");
      return unexpected(ConnectionPoolError::closed());
    }
    if (!outcome) {
      connections_->erase(id);
      return outcome;
    }
    connections_->insert_or_assign(id, Connection{Connection::Established{outcome->writer->connection()}});
  }
  const auto& connection = outcome->writer->connection();
  std::weak_ptr<ConnectionPool> pool = weak_from_this();
  // The entry is removed, through a weak pool pointer, only if it still holds this same
  // connection.
  outcome->reader.close_when_dropped(connection, [pool, id, raw = connection.get()] {
    if (auto p = pool.lock()) p->forget_established(id, raw);
  });
  return outcome;
}

void ConnectionPool::hold_connected(ids::ConnectionId id, const std::shared_ptr<quic::Connection>& connection) {
  std::lock_guard lock(connections_mutex_);
  // A map closed during the connect will never close this connection, so it is closed here.
  if (!connections_) {
    connection->close(0, "bye");
    return;
  }
  // No entry: the opening gave up, and releasing the connection closes it.
  auto it = connections_->find(id);
  if (it == connections_->end()) return;
  if (auto* pending = std::get_if<Connection::Pending>(&it->second.state)) pending->connection = connection;
}

void ConnectionPool::forget_pending(ids::ConnectionId id) {
  std::lock_guard lock(connections_mutex_);
  if (!connections_) return;
  auto it = connections_->find(id);
  if (it == connections_->end()) return;
  if (auto* pending = std::get_if<Connection::Pending>(&it->second.state)) {
    // Aborting stops a connect still running, so a dropped opening leaves no task behind.
    pending->connecting.abort();
    connections_->erase(it);
  }
}

void ConnectionPool::forget_established(ids::ConnectionId id, const quic::Connection* connection) {
  std::lock_guard lock(connections_mutex_);
  if (!connections_) return;
  auto it = connections_->find(id);
  if (it == connections_->end()) return;
  auto* established = std::get_if<Connection::Established>(&it->second.state);
  if (established && established->connection.get() == connection) connections_->erase(it);
}

Task<Expected<OpenedSession, ConnectionPoolError>> ConnectionPool::open_session(std::shared_ptr<ConnectionPool> pool,
                                                                               ConnectionKey key,
                                                                               room::HelloRoom hello) {
  ids::ConnectionId id = ids::next_id();
  // An opening dropped by its caller (a time limit) leaves no pending entry
  // and no connecting task behind; after record() there is none to remove.
  struct ForgetPending {
    std::shared_ptr<ConnectionPool> pool;
    ids::ConnectionId id;
    // Runs both when the opening completes and when its frame is destroyed unfinished by a caller
    // that gave up.
    ~ForgetPending() { pool->forget_pending(id); }
  } forget{pool, id};
  auto connected = co_await pool->open_webtransport_session(id, key);
  // Starts as Closed; each branch below replaces it.
  Expected<OpenedSession, ConnectionPoolError> outcome = unexpected(ConnectionPoolError::closed());
  if (!connected) {
    outcome = unexpected(std::move(connected).error());
  } else {
    weft_common::uri::Uri uri = key.server_uri;
    std::shared_ptr<quic::Connection> connection = std::move(connected->connection);
    outcome = co_await open_room_stream(id, std::move(uri), std::move(connection), connected->session_id,
                                        std::move(hello));
  }
  if (!outcome) {
    weft_common::log::write(kTarget, weft_common::log::Level::Debug, "opening ", id, " failed: ", outcome.error().text());
  }
  // Even a session that opened fully becomes Closed here if the pool ended meanwhile.
  co_return pool->record(id, std::move(outcome));
}

}  // namespace weft_client_lib::connection_pool
