/*
 * Implements the Python RavoConnectionPool: making the pool, joining rooms, and shutting down
 * either directly or by leaving an async with block. join_room copies the pool out of the shared
 * state under its mutex and builds an authorization text from a ready authorization or from the
 * field arguments. It checks that text strictly, parses it into a hello, appends the platform
 * identifiers, adds a scheme to the gateway when needed and hands everything to RavoRoom::join.
 * Shutdown takes the pool out of the state under the mutex, so only the first caller gets it, and
 * makes one Stopping record that every caller shares; the taker stops the pool and calls finish,
 * while later callers wait on that record. The Convert specializations at the end check argument
 * types at once but keep any JSON conversion error in the value rather than throwing it.
 */
#include "connection_pool.hpp"

#include <condition_variable>
#include <thread>

#include "api/json_input.hpp"
#include "error.hpp"
#include "kit/json.hpp"
#include "quic/connect.hpp"
#include "room/filter.hpp"
#include "uri.hpp"

namespace ravo_voice::connection_pool {

using error::RavoError;

namespace {

// How the audio library names itself in every hello.
constexpr const char* kAudioLibrary = "veskp-2.0.0";

RavoError invalid_authorization(std::string why) {
  return RavoError(RavoError::Kind::InvalidAuthorization, std::move(why));
}

// A value that the JSON mapping took but JSON text cannot hold (NaN, say)
// fails like a value outside the mapping.
std::string json_text(const nlohmann::json& value) {
  auto text = kit::write_json(value);
  // A value that cannot be written as JSON text becomes a Python ValueError.
  if (!text) throw kit::PyErr::value_error(text.error().description);
  return std::move(*text);
}

// The authorization text join_room builds from its field arguments.
std::string authorization_of(const std::string& token, const std::optional<std::string>& room_name,
                             const std::optional<UserData>& user_data, const std::optional<Parameters>& parameters,
                             const std::optional<MaskTable>& channel_masks) {
  // Only the token is always present; each absent optional argument adds no key at all rather than
  // a null.
  nlohmann::json object = {{"token", token}};
  if (room_name) object["room_id"] = *room_name;
  if (user_data) object["user_data"] = user_data->get();
  if (parameters) object["parameters"] = parameters->get();
  if (channel_masks) object["channel_masks"] = channel_masks->get().to_json();
  return json_text(object);
}

}  // namespace

std::vector<std::string> platform_identifiers() {
  // Two identifiers: the audio library name, then the connect layer's build_os and build_arch
  // joined with a hyphen.
  return {kAudioLibrary, weft_common::quic::connect::build_os() + "-" + weft_common::quic::connect::build_arch()};
}

weft_client_lib::room::HelloRoom read_authorization(const std::string& text) {
  // The room client reads any text that is no token or hello as a token;
  // from the caller such a text is a mistake to report.
  auto strict = weft_common::api::weft::room::Authorization::deserialize(text);
  // The strict check runs first, so text that the filter would otherwise take as a bare token
  // raises InvalidAuthorization before any parsing.
  if (!strict) throw error::to_python_exception(invalid_authorization(strict.error().to_string()));
  auto hello = weft_client_lib::room::filter::parse_authorization(text);
  if (!hello) throw error::to_python_exception(invalid_authorization(hello.error().text()));
  return std::move(*hello);
}

// Shared by every shutdown caller. done_ becomes true once, in finish; synchronous callers wait on
// the condition variable, and async callers sit in waiters_ until they are rung.
class RavoConnectionPool::Stopping {
 public:
  void finish() {
    std::vector<bridge::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      // The waiters are taken under the lock but rung after it is released, so no waiter is rung
      // while mutex_ is held.
      woken = waiters_.take_all();
    }
    stopped_.notify_all();
    bridge::ring_all(std::move(woken));
  }

  void wait() {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return done_; });
  }

  bool done(const bridge::WaiterPtr& waiter) {
    std::lock_guard lock(mutex_);
    // A waiter is added only under the same lock that reads done_. finish empties the list, so a
    // waiter added after it would never be rung.
    if (!done_ && waiter) waiters_.add(waiter);
    return done_;
  }

  void forget(const bridge::Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.remove(&waiter);
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool done_ = false;
  bridge::WaitList waiters_;
};

namespace {

// The work of __aexit__: False once the pool has stopped.
class WaitStopped final : public bridge::Poll {
 public:
  explicit WaitStopped(std::shared_ptr<RavoConnectionPool::Stopping> stopping) : stopping_(std::move(stopping)) {}
  // An empty Ref means still pending; the waiter is then registered and rung by finish.
  kit::Ref poll(const bridge::WaiterPtr& waiter, PyObject*) override {
    if (!stopping_->done(waiter)) return {};
    return kit::to_python(false);
  }
  void forget(const bridge::Waiter& waiter) override { stopping_->forget(waiter); }

 private:
  std::shared_ptr<RavoConnectionPool::Stopping> stopping_;
};

}  // namespace

RavoConnectionPool::RavoConnectionPool(std::shared_ptr<ConnectionPool> pool)
    : state_(std::make_unique<State>()) {
  state_.get()->get()->pool = std::move(pool);
}

RavoConnectionPool RavoConnectionPool::create() {
  auto pool = ConnectionPool::create();
  if (!pool) {
    throw error::to_python_exception(RavoError(RavoError::Kind::PoolStartFailed, pool.error().text()));
  }
  return RavoConnectionPool(std::move(*pool));
}

room::RavoRoom RavoConnectionPool::join_room(const std::string& gateway, std::optional<std::string> token,
                                             std::optional<std::string> room_name, std::optional<UserData> user_data,
                                             std::optional<Parameters> parameters,
                                             std::optional<MaskTable> channel_masks, const cipher::RavoCipher* cipher,
                                             std::optional<Authorization> authorization) const {
  auto* state = state_.get();
  // A null state raises ForeignProcess here; begin_shutdown treats the same case as nothing to
  // stop.
  if (state == nullptr) throw error::to_python_exception(RavoError(RavoError::Kind::ForeignProcess));
  std::shared_ptr<ConnectionPool> pool;
  {
    std::lock_guard lock((*state)->mutex);
    // The copy keeps the pool alive for this join even if a shutdown clears the field right after
    // the lock is released.
    pool = (*state)->pool;
  }
  if (!pool) throw error::to_python_exception(RavoError(RavoError::Kind::PoolShutDown));

  std::string text;
  if (authorization) {
    // A ready authorization wins over token and the field arguments when both are given. Its text
    // form is used as it stands, and its value form is written as JSON.
    text = authorization->text ? *authorization->text : json_text(authorization->value->get());
  } else if (token) {
    text = authorization_of(*token, room_name, user_data, parameters, channel_masks);
  } else {
    throw kit::PyErr::type_error("join_room() needs either `token` or `authorization`");
  }

  weft_client_lib::room::HelloRoom hello = read_authorization(text);
  for (auto& identifier : platform_identifiers()) hello.platform_identifiers.push_back(std::move(identifier));

  const std::string url_text = gateway.find("://") == std::string::npos ? "https://" + gateway : gateway;
  auto url = weft_common::uri::Uri::parse_checked(url_text);
  if (!url) throw error::to_python_exception(RavoError(RavoError::Kind::InvalidGatewayUrl, url.error()));

  return room::RavoRoom::join(pool, std::move(*url), std::move(hello), cipher ? cipher->inner() : nullptr);
}

std::pair<std::shared_ptr<ConnectionPool>, std::shared_ptr<RavoConnectionPool::Stopping>>
RavoConnectionPool::begin_shutdown() const {
  auto* state = state_.get();
  if (state == nullptr) return {};  // the parent's: nothing here to stop
  std::lock_guard lock((*state)->mutex);
  // The exchange leaves null behind, so only the first caller gets the pool and makes the Stopping
  // record. Later callers get a null pool and that same record.
  auto pool = std::exchange((*state)->pool, nullptr);
  if (pool) (*state)->stopping = std::make_shared<Stopping>();
  return {std::move(pool), (*state)->stopping};
}

void RavoConnectionPool::shutdown() const {
  auto [pool, stopping] = begin_shutdown();
  // No Stopping record means there is nothing to stop or wait for.
  if (!stopping) return;
  // Other threads run meanwhile; a second caller returns once the pool has
  // stopped, like the first.
  kit::GilReleased released;
  if (pool) {
    pool->shutdown();
    stopping->finish();
  } else {
    stopping->wait();
  }
}

bridge::Awaitable RavoConnectionPool::aenter(kit::Self self) const {
  return bridge::kept("RavoConnectionPool.__aenter__", self.object);
}

bridge::Awaitable RavoConnectionPool::aexit(kit::Object, kit::Object, kit::Object) const {
  auto [pool, stopping] = begin_shutdown();
  constexpr const char* name = "RavoConnectionPool.__aexit__";
  // False tells the async with statement not to suppress an exception raised in the block.
  if (!stopping) return bridge::ready(name, false);
  if (pool) {
    // Stopping waits for the pool thread; the loop must not.
    std::thread([pool = std::move(pool), stopping]() mutable {
      pool->shutdown();
      // This thread drops its reference to the pool before finish wakes the waiters.
      pool.reset();
      stopping->finish();
    }).detach();
  }
  // Both the caller that started the stop and any later caller get an awaitable that completes
  // once finish has run.
  return {name, std::make_unique<WaitStopped>(std::move(stopping)), nullptr};
}

namespace {

constexpr const char* kPoolDoc = R"(RavoConnectionPool()
--

A pool of room connections, with one thread on which all their network work runs.

Use it as `async with RavoConnectionPool() as pool:`; leaving the block shuts it down.)";

constexpr const char* kJoinRoomDoc = R"(join_room($self, gateway, token=None, room_name=None, user_data=None, parameters=None, channel_masks=None, cipher=None, authorization=None)
--

Join a room and return it at once; `await room.joined()` waits for the join.

Args:
    gateway: Address of the gateway; "https://" is put in front when it names no scheme
    token: Access token
    room_name: Room to join, when the token allows several
    user_data: Own user data, any JSON value
    parameters: Join parameters, a dict
    channel_masks: Channels to receive per peer id (0 for every peer)
    cipher: A RavoCipher that seals the room's datagrams, messages and user data; a cipher
        serves one room only
    authorization: Instead of the fields above, a ready authorization: a JSON text (a
        quoted token or a hello object) or the same as a value

Raises:
    TypeError: Without token and authorization
    RavoError: If the pool has been shut down, the authorization or gateway is invalid, or
        the cipher is already bound to another room)";

constexpr const char* kShutdownDoc = R"(shutdown($self)
--

Close every connection of the pool and stop its thread; later joins fail. Idempotent.)";

constexpr const char* kAenterDoc = R"(__aenter__($self)
--

)";

constexpr const char* kAexitDoc = R"(__aexit__($self, _exc_type, _exc_val, _exc_tb)
--

Shut the pool down; an exception of the block propagates.)";

}  // namespace

const kit::Class& python_class(kit::tag<RavoConnectionPool>) {
  // Built once on first use and returned by reference afterwards.
  static const kit::Class cls =
      kit::ClassBuilder<RavoConnectionPool>("RavoConnectionPool", kPoolDoc)
          .constructor<&RavoConnectionPool::create>()
          .method<"join_room", &RavoConnectionPool::join_room, "gateway", "token", "room_name", "user_data",
                  "parameters", "channel_masks", "cipher", "authorization">(kJoinRoomDoc)
          .method<"shutdown", &RavoConnectionPool::shutdown>(kShutdownDoc)
          .method<"__aenter__", &RavoConnectionPool::aenter>(kAenterDoc)
          .method<"__aexit__", &RavoConnectionPool::aexit, "_exc_type", "_exc_val", "_exc_tb">(kAexitDoc)
          .build();
  return cls;
}

}  // namespace ravo_voice::connection_pool

namespace ravo_voice::kit {

using connection_pool::Later;

namespace {

template <class T, class Convert>
Later<T> later(Convert&& convert) {
  try {
    // The conversion runs now; a PyErr it throws is stored in the result instead of being thrown
    // from argument conversion.
    return Later<T>::converted(convert());
  } catch (PyErr& e) {
    return Later<T>::failed(std::move(e));
  }
}

}  // namespace

connection_pool::UserData Convert<connection_pool::UserData>::from(PyObject* o) {
  return {later<nlohmann::json>([o] { return json_from_python(o); })};
}

connection_pool::Parameters Convert<connection_pool::Parameters>::from(PyObject* o) {
  // The dict check throws at once; only the JSON conversion error is deferred.
  if (!PyDict_Check(o)) throw_not_instance(o, "dict");
  return {later<nlohmann::json>([o] { return json_from_python(o); })};
}

connection_pool::MaskTable Convert<connection_pool::MaskTable>::from(PyObject* o) {
  if (!PyDict_Check(o)) throw_not_instance(o, "dict");
  return {later<room::ChannelMasks>([o] { return Convert<room::ChannelMasks>::from(o); })};
}

connection_pool::Authorization Convert<connection_pool::Authorization>::from(PyObject* o) {
  // A str is kept as authorization text as it stands; any other object is converted to a JSON
  // value.
  if (PyUnicode_Check(o)) return {Convert<std::string>::from(o), std::nullopt};
  return {std::nullopt, later<nlohmann::json>([o] { return json_from_python(o); })};
}

}  // namespace ravo_voice::kit
