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
// Threads: the caller's, interpreter lock held throughout; the pool field's
// mutex is held only to read or take the handle (and across the shutdown).
// The pool thread never calls into this class.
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

  RavoConnectionPool(RavoConnectionPool&& other) noexcept : pool_(std::move(other.pool_)) {}
  RavoConnectionPool& operator=(RavoConnectionPool&&) = delete;

  room::RavoRoom join_room(const std::string& gateway, std::optional<std::string> token,
                           std::optional<std::string> room_name, std::optional<UserData> user_data,
                           std::optional<Parameters> parameters, std::optional<MaskTable> channel_masks,
                           const cipher::RavoCipher* cipher, std::optional<Authorization> authorization) const;
  void shutdown() const;
  bridge::Awaitable aenter(kit::Self self) const;
  bridge::Awaitable aexit(kit::Object, kit::Object, kit::Object) const;

 private:
  explicit RavoConnectionPool(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // The handle while the pool is open; taken out by shutdown.
  mutable std::mutex mutex_;
  mutable std::shared_ptr<ConnectionPool> pool_;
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
