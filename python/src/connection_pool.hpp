#pragma once
// RavoConnectionPool, the Python entry to the room client: one room-client
// connection pool (its own thread, on which all network work of its rooms
// runs) and the joining of rooms through it.
//
// `join_room` turns its arguments (or a ready authorization) into a room
// hello and returns the RavoRoom at once; the connection is made in the
// background. `shutdown` (also `__aexit__`) closes every connection of the
// pool and waits until its thread has stopped; it is final.
//
// Threads: the caller's. The pool field's mutex is held only to read or
// take the handle; `shutdown` waits with the interpreter lock released, and
// `__aexit__` has a thread of its own do the waiting, so the event loop
// runs on meanwhile. The pool thread never calls into this class.
//
// Release: releasing the pool without `shutdown` closes its connections and
// stops its thread without waiting for it; its rooms end as with `shutdown`.
//
// Fork: in a forked child a pool of the parent raises "connection pool
// belongs to the parent process" from `join_room`; its shutdown and release
// leave it alone (its thread is not there to stop).
//
// Errors (RavoError): "failed to start connection pool: {}", "connection
// pool has been shut down", "invalid authorization: {}", "invalid gateway
// URL: {}", "cipher is already bound to another room" (or the crypto
// error's text when the cipher cannot be bound); TypeError "join_room()
// needs either `token` or `authorization`"; conversion errors of the values
// as Python raised them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "cipher.hpp"
#include "connection_pool/connection_pool.hpp"
#include "fork.hpp"
#include "kit/class.hpp"
#include "room.hpp"

namespace ravo_voice::connection_pool {

using weft_client_lib::connection_pool::ConnectionPool;

// A value converted while the arguments are taken, whose conversion failure
// is raised only where `join_room` reads it: the pool is checked first.
template <class T>
class Later {
 public:
  static Later converted(T value) {
    Later later;
    later.value_ = std::move(value);
    return later;
  }
  static Later failed(kit::PyErr error) {
    Later later;
    later.error_ = std::move(error);
    return later;
  }
  const T& get() const {
    if (error_) throw *error_;
    return *value_;
  }

 private:
  std::optional<T> value_;
  std::optional<kit::PyErr> error_;
};

// join_room's arguments of the JSON mapping: user data (any value),
// parameters (a dict), channel masks (a dict) and the authorization (a str
// taken verbatim, or any value written as JSON).
struct UserData : Later<nlohmann::json> {};
struct Parameters : Later<nlohmann::json> {};
struct MaskTable : Later<room::ChannelMasks> {};
struct Authorization {
  std::optional<std::string> text;           // a str
  std::optional<Later<nlohmann::json>> value;  // anything else
};

class RavoConnectionPool {
 public:
  static RavoConnectionPool create();

  RavoConnectionPool(RavoConnectionPool&& other) noexcept = default;
  RavoConnectionPool& operator=(RavoConnectionPool&&) = delete;

  room::RavoRoom join_room(const std::string& gateway, std::optional<std::string> token,
                           std::optional<std::string> room_name, std::optional<UserData> user_data,
                           std::optional<Parameters> parameters, std::optional<MaskTable> channel_masks,
                           const cipher::RavoCipher* cipher, std::optional<Authorization> authorization) const;
  void shutdown() const;
  bridge::Awaitable aenter(kit::Self self) const;
  bridge::Awaitable aexit(kit::Object, kit::Object, kit::Object) const;

  // A shutdown under way, which later shutdowns wait for.
  class Stopping;

 private:
  struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // A connect under way holds the pool, so releasing it here may not be
    // the last release: stop the thread now, or the rooms would end only
    // when that connect gives up. The connections are closed too, or the
    // room server would keep our peers until its idle timeout.
    ~State() {
      if (pool) pool->stop();
    }

    std::mutex mutex;
    std::shared_ptr<ConnectionPool> pool;  // while open; taken out by the first shutdown
    std::shared_ptr<Stopping> stopping;    // from the first shutdown on
  };

  explicit RavoConnectionPool(std::shared_ptr<ConnectionPool> pool);

  // Takes the handle out; the shutdown to run (when this call took it) and
  // the one to wait for.
  std::pair<std::shared_ptr<ConnectionPool>, std::shared_ptr<Stopping>> begin_shutdown() const;

  weft_common::fork::ProcessBound<std::unique_ptr<State>> state_;
};

const kit::Class& python_class(kit::tag<RavoConnectionPool>);

// The platform identifiers every hello ends with: "veskp-2.0.0", then the
// build's operating system and processor ("linux-x86_64").
std::vector<std::string> platform_identifiers();

// The hello of an authorization text: strictly a JSON string (the token) or
// a JSON object in the hello's shape; RavoError "invalid authorization: {}"
// for anything else.
weft_client_lib::room::HelloRoom read_authorization(const std::string& text);

}  // namespace ravo_voice::connection_pool

namespace ravo_voice::kit {

template <>
struct Convert<connection_pool::UserData> {
  static connection_pool::UserData from(PyObject* o);
};
template <>
struct Convert<connection_pool::Parameters> {
  static connection_pool::Parameters from(PyObject* o);
};
template <>
struct Convert<connection_pool::MaskTable> {
  static connection_pool::MaskTable from(PyObject* o);
};
template <>
struct Convert<connection_pool::Authorization> {
  static connection_pool::Authorization from(PyObject* o);
};

}  // namespace ravo_voice::kit
