#include "connection_pool.hpp"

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
  if (!text) throw kit::PyErr::value_error(text.error().description);
  return std::move(*text);
}

// The authorization text join_room builds from its field arguments.
std::string authorization_of(const std::string& token, const std::optional<std::string>& room_name,
                             const std::optional<UserData>& user_data, const std::optional<Parameters>& parameters,
                             const std::optional<MaskTable>& channel_masks) {
  nlohmann::json object = {{"token", token}};
  if (room_name) object["room_id"] = *room_name;
  if (user_data) object["user_data"] = user_data->get();
  if (parameters) object["parameters"] = parameters->get();
  if (channel_masks) object["channel_masks"] = channel_masks->get().to_json();
  return json_text(object);
}

}  // namespace

std::vector<std::string> platform_identifiers() {
  return {kAudioLibrary, weft_common::quic::connect::build_os() + "-" + weft_common::quic::connect::build_arch()};
}

weft_client_lib::room::HelloRoom read_authorization(const std::string& text) {
  // The room client reads any text that is no token or hello as a token;
  // from the caller such a text is a mistake to report.
  auto strict = weft_common::api::weft::room::Authorization::deserialize(text);
  if (!strict) throw error::to_python_exception(invalid_authorization(strict.error().to_string()));
  auto hello = weft_client_lib::room::filter::parse_authorization(text);
  if (!hello) throw error::to_python_exception(invalid_authorization(hello.error().text()));
  return std::move(*hello);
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
  std::shared_ptr<ConnectionPool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = pool_;
  }
  if (!pool) throw error::to_python_exception(RavoError(RavoError::Kind::PoolShutDown));

  std::string text;
  if (authorization) {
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

void RavoConnectionPool::shutdown() const {
  // Held across the shutdown: a second caller finds the field empty only
  // once the pool has stopped.
  std::lock_guard lock(mutex_);
  if (auto pool = std::exchange(pool_, nullptr)) pool->shutdown();
}

bridge::Awaitable RavoConnectionPool::aenter(kit::Self self) const {
  return {[] { return bridge::resolved(bridge::kept_object()); }, self.object};
}

bridge::Awaitable RavoConnectionPool::aexit(kit::Object, kit::Object, kit::Object) const {
  shutdown();
  return {[] { return bridge::resolved(bridge::value(false)); }, nullptr};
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
  if (!PyDict_Check(o)) throw_not_instance(o, "dict");
  return {later<nlohmann::json>([o] { return json_from_python(o); })};
}

connection_pool::MaskTable Convert<connection_pool::MaskTable>::from(PyObject* o) {
  if (!PyDict_Check(o)) throw_not_instance(o, "dict");
  return {later<room::ChannelMasks>([o] { return Convert<room::ChannelMasks>::from(o); })};
}

connection_pool::Authorization Convert<connection_pool::Authorization>::from(PyObject* o) {
  if (PyUnicode_Check(o)) return {Convert<std::string>::from(o), std::nullopt};
  return {std::nullopt, later<nlohmann::json>([o] { return json_from_python(o); })};
}

}  // namespace ravo_voice::kit
