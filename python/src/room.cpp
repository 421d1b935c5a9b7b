/*
 * Binds a room of the network client to Python as RavoRoom, together with its connection
 * statistics and its datagram and event streams. join binds an optional cipher first, builds the
 * outlets the sink writes into (join cell, datagram, event and socket queues), then creates the
 * Room. State owns room, outlets and cipher; its destructor unregisters the cipher context before
 * closing the room. Outgoing datagrams get the own peer id stamped in and are then sealed. Calls
 * are written as compact JSON and queued against a budget, and joined() waits on the join cell
 * through WaitJoined.
 */
#include "room.hpp"

#include "api/json_input.hpp"
#include "cipher.hpp"
#include "datagram/datagram.hpp"
#include "error.hpp"
#include "room/rpc_filter.hpp"

namespace ravo_voice::room {

using network::JoinCell;
using network::JoinResult;

// ---- RavoConnectionStats ----------------------------------------------------

const kit::Class& python_class(kit::tag<RavoConnectionStats>) {
  // Each property reads one field of the snapshot a RavoConnectionStats holds; stats() takes a new
  // snapshot on every access.
  static const kit::Class cls =
      kit::ClassBuilder<RavoConnectionStats>("RavoConnectionStats", "Statistics of a room's QUIC connection.")
          .property<"udp_tx_datagrams", &RavoConnectionStats::udp_tx_datagrams>("UDP datagrams sent.")
          .property<"udp_tx_bytes", &RavoConnectionStats::udp_tx_bytes>("Bytes sent in UDP datagrams.")
          .property<"udp_tx_loss", &RavoConnectionStats::udp_tx_loss>("Lost packets per 100 packets sent.")
          .property<"udp_rx_datagrams", &RavoConnectionStats::udp_rx_datagrams>("UDP datagrams received.")
          .property<"udp_rx_bytes", &RavoConnectionStats::udp_rx_bytes>("Bytes received in UDP datagrams.")
          .property<"cwnd", &RavoConnectionStats::cwnd>("Current congestion window in bytes.")
          .property<"congestion_events", &RavoConnectionStats::congestion_events>("Congestion events so far.")
          .property<"rtt", &RavoConnectionStats::rtt>("Current round-trip estimate in milliseconds.")
          .build();
  return cls;
}

// ---- streams ----------------------------------------------------------------

namespace {

constexpr const char* kDatagramStreamDoc = R"(The voice datagrams of a room, as an async iterator of RavoDatagram.

Every stream of a room shares its one queue: concurrent loops split the datagrams. The
room keeps about a second of datagrams for a reader that falls behind (see dump()); the
iteration ends once the room has closed for good, or has been released, and its datagrams
are drained.)";

constexpr const char* kRpcStreamDoc = R"(The events of a room, as an async iterator of dicts.

Each event is a dict with the event's name as its only key, such as "PeerJoined" or the
room's own "RoomStatusChanged". Every stream of a room shares its one queue: concurrent
loops split the events. The iteration ends once the room has closed for good, or has been
released, and its events are drained.)";

}  // namespace

// Registering the am_aiter and am_anext slots makes the type an async iterator, so async for calls
// anext once per datagram.
const kit::Class& python_class(kit::tag<RavoDatagramStream>) {
  static const kit::Class cls = kit::ClassBuilder<RavoDatagramStream>("RavoDatagramStream", kDatagramStreamDoc)
                                    .unary<Py_am_aiter, &RavoDatagramStream::aiter>()
                                    .unary<Py_am_anext, &RavoDatagramStream::anext>()
                                    .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoRpcStream>) {
  static const kit::Class cls = kit::ClassBuilder<RavoRpcStream>("RavoRpcStream", kRpcStreamDoc)
                                    .unary<Py_am_aiter, &RavoRpcStream::aiter>()
                                    .unary<Py_am_anext, &RavoRpcStream::anext>()
                                    .build();
  return cls;
}

// ---- RavoRoom ---------------------------------------------------------------

namespace {

// The largest port a socket address holds (20 bits).
constexpr std::uint32_t kMaxSocketPort = 0xFFFFF;

// The work of joined(): the tuple once joined, the error once failed or
// once the sink is gone while pending.
class WaitJoined final : public bridge::Poll {
 public:
  explicit WaitJoined(std::shared_ptr<JoinCell> cell) : cell_(std::move(cell)) {}

  // Called by the bridge on each wake-up. watch reads the cell together with the waiter it should
  // wake later. An empty Ref means the join is still pending, so the bridge waits again.
  kit::Ref poll(const bridge::WaiterPtr& waiter, PyObject*) override {
    auto [current, sender_gone] = cell_->watch(waiter);
    // Example: a cell holding Joined with peer 7, room "r1" and customer "c1" resolves to (7,
    // "r1", "c1").
    if (auto* joined = std::get_if<JoinResult::Joined>(&current.state)) {
      return kit::tuple(joined->own_peer_id, joined->room_id, joined->customer);
    }
    if (auto* failed = std::get_if<JoinResult::Failed>(&current.state)) {
      throw error::to_python_exception(error::RavoError(error::RavoError::Kind::JoinFailed, failed->message));
    }
    // This is checked after both results, so a join that finished just before the sink went away
    // still reports its outcome rather than RoomClosed.
    if (sender_gone) throw error::to_python_exception(error::RavoError(error::RavoError::Kind::RoomClosed));
    return {};
  }
  // Removes from the cell a waiter the bridge has stopped polling.
  void forget(const bridge::Waiter& waiter) override { cell_->forget(waiter); }

 private:
  std::shared_ptr<JoinCell> cell_;
};

// `data` with the own peer id stamped into a media header (kinds 0 and 1)
// that carries sender 0. Sent unchanged: before the own id is known, a
// datagram shorter than its prefix, one whose header does not read, any
// other kind, and one already carrying the own id.
std::vector<std::uint8_t> stamped(std::span<const std::uint8_t> data, std::optional<std::uint32_t> own) {
  namespace datagram = weft_common::datagram;
  // Copies data as it is; every path that sends the datagram unmodified returns this copy.
  auto unchanged = [data] { return std::vector<std::uint8_t>(data.begin(), data.end()); };
  // body is the datagram after its session prefix, and is empty when data is shorter than that
  // prefix.
  auto body = datagram::skip_session_prefix(data);
  if (!own || !body) return unchanged();
  weft_common::codec::ByteCursor cursor(*body);
  // Reading moves cursor past the header, leaving cursor.rest() as the payload that is copied
  // verbatim further down.
  auto header = datagram::DatagramHeader::deserialize(cursor);
  if (!header) return unchanged();
  datagram::MediaHeader* media = nullptr;
  if (auto* m = std::get_if<datagram::DatagramHeader::Media>(&header->value)) media = &m->header;
  if (auto* a = std::get_if<datagram::DatagramHeader::Audio>(&header->value)) media = &a->header;
  // A header already carrying the own id is also left alone, so stamping the same datagram twice
  // changes nothing.
  if (media == nullptr || media->peer_id == *own) return unchanged();
  // A nonzero sender other than the own id raises instead of being overwritten. With own id 7:
  // sender 0 becomes 7, sender 7 passes unchanged, and sender 9 raises.
  if (media->peer_id != 0) {
    throw to_py_err("datagram claims sender " + std::to_string(media->peer_id) + ", but own peer id is " +
                    std::to_string(*own));
  }
  media->peer_id = *own;
  // Length of the session prefix, which is kept byte for byte. For example, a 60-byte datagram
  // whose body is 52 bytes has an 8-byte prefix, copied in before the rewritten header.
  const std::size_t prefix = data.size() - body->size();
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 4);
  out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(prefix));
  weft_common::codec::VecSink sink(out);
  // If the changed header cannot be written, the original bytes go out unstamped and the partly
  // filled out is discarded.
  if (!header->serialize(sink)) return unchanged();
  const auto rest = cursor.rest();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Compact JSON text for the room client; RavoError "invalid rpc format: {}"
// when the value cannot be written.
std::string json_text(const nlohmann::json& value) {
  auto text = kit::write_json(value);
  if (!text) {
    throw error::to_python_exception(
        error::RavoError(error::RavoError::Kind::InvalidRpcFormat, text.error().description));
  }
  return std::move(*text);
}

}  // namespace

RavoRoom RavoRoom::join(const std::shared_ptr<ConnectionPool>& pool, std::optional<weft_common::uri::Uri> gateway,
                        HelloRoom hello, const std::shared_ptr<cipher::RavoCipherInner>& to_bind) {
  // Bound before anything else exists: a cipher that cannot be bound leaves
  // no room behind.
  std::optional<RoomCipher> bound;
  // The RPC filter handed to Room::create: a CryptoRpcFilter on the bound cipher state when there
  // is a cipher, NoFilter otherwise.
  std::shared_ptr<weft_client_lib::room::RpcFilter> filter;
  if (to_bind) {
    auto binding = to_bind->bind();
    if (!binding) throw to_py_err(binding.error());
    // The context is left null here because it needs the room, which does not exist yet; it is
    // filled in below.
    bound = RoomCipher{std::move(binding->state), nullptr, binding->key};
    filter = std::make_shared<cipher::CryptoRpcFilter>(bound->state);
  } else {
    filter = std::make_shared<weft_client_lib::room::NoFilter>();
  }

  // The outlets are shared pointers: the sink writes into them, while State keeps them for
  // joined(), customer() and dump().
  network::RoomOutlets outlets{std::make_shared<JoinCell>(), network::make_datagram_queue(),
                                std::make_shared<network::EventQueue>(), std::make_shared<network::SocketQueue>()};
  auto sink = std::make_shared<network::RoomSink>(outlets, bound ? bound->state : nullptr);
  auto room = Room::create(pool, std::move(gateway), std::move(hello), std::move(filter),
                           network::RoomSink::into_downstream(std::move(sink)));
  // The cipher queues its own events (a peer's key changed) through its
  // context.
  if (bound) {
    // The callback captures the event queue by shared pointer, so it keeps the queue alive as long
    // as the context lives. It returns whatever push returns.
    bound->context = std::make_shared<cipher::CipherContext>(
        cipher::CipherContext{room, [events = outlets.events](std::string text) {
                                return events->push(network::RavoEvent{std::move(text)});
                              }});
    // Registered under the binding's key; State's destructor unregisters that same key before
    // closing the room.
    cipher::register_context(bound->key, bound->context);
  }
  return RavoRoom(State(std::move(room), std::move(outlets), std::move(bound)));
}

// The atomic port counter cannot be moved, so its current value is loaded into the new object.
// state_ moves over and leaves other with no state, so state() on other raises.
RavoRoom::RavoRoom(RavoRoom&& other) noexcept
    : state_(std::move(other.state_)), next_port_(other.next_port_.load()) {}

RavoRoom::State::~State() {
  if (!room) return;  // moved from
  // The cipher's context goes first, so that no callback of the cipher
  // reaches the room once it is closing; the fields go after.
  if (cipher) cipher::unregister_context(cipher->key);
  room->close();
}

// customer(), joined(), send_datagram() and dump() all read the state through here. A RavoRoom
// without one raises RavoError of kind ForeignProcess.
const RavoRoom::State& RavoRoom::state() const {
  if (const State* state = state_.get()) return *state;
  throw error::to_python_exception(error::RavoError(error::RavoError::Kind::ForeignProcess));
}

std::optional<std::string> RavoRoom::name() const { return room().hello()->room_id; }

std::optional<std::string> RavoRoom::customer() const {
  // A snapshot of the join cell; it gives None while the join is pending or after it failed.
  JoinResult current = state().outlets.joined->get();
  if (auto* joined = std::get_if<JoinResult::Joined>(&current.state)) return joined->customer;
  return std::nullopt;
}

std::optional<RavoConnectionStats> RavoRoom::stats() const {
  // No session writer means no session yet, which Python sees as None.
  auto writer = room().session_writer().get();
  if (!writer) return std::nullopt;
  return RavoConnectionStats((*writer)->connection_stats());
}

bridge::Awaitable RavoRoom::joined() const {
  // WaitJoined shares the join cell, so the awaitable can still resolve, with RoomClosed, after
  // the sink side is gone.
  return {"RavoRoom.joined", std::make_unique<WaitJoined>(state().outlets.joined), nullptr};
}

void RavoRoom::send_datagram(std::span<const std::uint8_t> data) const {
  const State& s = state();
  std::vector<std::uint8_t> outgoing = stamped(data, s.room->own_peer_id());
  if (s.cipher) {
    // Sealed after the stamping: the header, sender included, is
    // authenticated. What cannot be sealed is not sent at all.
    auto sealed = s.cipher->state->encrypt_datagram(outgoing);
    if (!sealed) throw to_py_err(sealed.error());
    outgoing = std::move(*sealed);
  }
  s.room->send_datagram(std::move(outgoing));
}

namespace {

// Queues the call; RavoError when the calls queued ahead of it use up the
// room's budget (the room stream is not taking them as fast as they come).
void queue_call(Room& room, std::string text) {
  // send_rpc reports false when the budget is used up. The call is then dropped and the caller
  // gets CallQueueFull; nothing is retried.
  if (!room.send_rpc(std::move(text))) {
    throw error::to_python_exception(error::RavoError(error::RavoError::Kind::CallQueueFull));
  }
}

}  // namespace

// json_text raises on a value it cannot write, before anything is queued.
void RavoRoom::send_rpc(const nlohmann::json& rpc) const { queue_call(room(), json_text(rpc)); }

// Writes the pairs as a JSON array of two-element arrays in dict order; {0: 5, 7: 1} becomes [[0,
// 5], [7, 1]].
nlohmann::json ChannelMasks::to_json() const {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [peer, mask] : pairs) array.push_back({peer, mask});
  return array;
}

void RavoRoom::set_channel_masks(const ChannelMasks& masks, kit::Defaulted<bool> reset) const {
  // reset defaults to true when Python leaves it out. The call reads {"SetChannelMasks": {"masks":
  // [...], "reset": true}}.
  nlohmann::json call = {{"SetChannelMasks", {{"masks", masks.to_json()}, {"reset", reset.value_or(true)}}}};
  queue_call(room(), json_text(call));
}

socket::RavoSocket RavoRoom::create_socket(std::uint32_t remote_peer_id, std::optional<socket::RavoSocketType> kind,
                                           kit::Defaulted<std::int32_t> priority,
                                           kit::Defaulted<std::int32_t> label) const {
  // Every call uses up a port, a failing one too; the counter stops one past
  // the last port instead of wrapping around.
  std::uint32_t port = next_port_.load();
  // compare_exchange_weak reloads port on failure, so the loop retries until it claims a port or
  // sees the counter past the last one. Example: at 0xFFFFF one caller takes that port and leaves
  // 0x100000. Every later call then finds port above the limit, raises, and leaves the counter
  // where it is.
  while (port <= kMaxSocketPort && !next_port_.compare_exchange_weak(port, port + 1)) {
  }
  if (port > kMaxSocketPort) throw to_py_err("no socket ports left on this room");
  Room& room = this->room();
  // A kind of None means Reliable, and priority and label default to 0.
  auto made = kind.value_or(socket::RavoSocketType::Reliable) == socket::RavoSocketType::Unreliable
                  ? room.create_unreliable_socket(remote_peer_id, port, priority.value_or(0), label.value_or(0))
                  : room.create_reliable_socket(remote_peer_id, port, priority.value_or(0), label.value_or(0));
  if (!made) throw to_py_err("failed to create socket; the room is not connected");
  return socket::RavoSocket(std::move(made));
}

nlohmann::json RavoRoom::dump() const {
  const State& s = state();
  Room& room = *s.room;
  nlohmann::json hello;
  {
    auto locked = room.hello();
    auto written = weft_common::api::weft::room::hello_to_json(*locked);
    if (!written) {
      throw error::to_python_exception(
          error::RavoError(error::RavoError::Kind::InvalidRpcFormat, written.error().to_string()));
    }
    hello = std::move(*written);
  }
  // Only a top-level "token" key is hidden; the rest of the hello appears as written.
  if (hello.is_object() && hello.contains("token")) hello["token"] = "<redacted>";

  JoinResult current = s.outlets.joined->get();
  // The join state as one string: "pending", "joined", or "failed: " followed by the message.
  std::string join = "pending";
  if (std::holds_alternative<JoinResult::Joined>(current.state)) join = "joined";
  if (auto* failed = std::get_if<JoinResult::Failed>(&current.state)) join = "failed: " + failed->message;

  auto peer = room.own_peer_id();
  auto server = room.server_address();
  const auto& gateway = room.gateway();
  // An unknown gateway, own peer id or server address shows as JSON null.
  return {
      {"cipher", s.cipher.has_value()},
      {"datagrams_dropped", s.outlets.datagrams->dropped()},
      {"gateway", gateway ? nlohmann::json(gateway->to_string()) : nlohmann::json()},
      {"hello", std::move(hello)},
      {"id", room.id()},
      {"is_closed", room.is_closed()},
      {"join", std::move(join)},
      {"own_peer_id", peer ? nlohmann::json(*peer) : nlohmann::json()},
      {"server_address", server ? nlohmann::json(*server) : nlohmann::json()},
  };
}

namespace {

constexpr const char* kRoomDoc = R"(A room joined through RavoConnectionPool.join_room.

The connection is made, and kept, in the background: await joined() for the join, iterate
rpcs(), datagrams() and sockets() for what arrives. Releasing the room, or close(), leaves it.)";

constexpr const char* kIdDoc = "Reference id of the room in this process.";
constexpr const char* kNameDoc = "Room id of the room: as joined, or as the server named it once joined; None if unknown.";
constexpr const char* kCustomerDoc = "Customer of the room once joined, else None.";
constexpr const char* kOwnPeerIdDoc = "Own peer id in the room, None until the server announced it.";
constexpr const char* kStatsDoc = "Statistics of the room's connection, None while no session is established.";

constexpr const char* kJoinedDoc = R"(joined($self)
--

Wait until the room is joined.

Returns:
    (own_peer_id, room_id, customer)

Raises:
    RavoError: "failed to join room: ..." once the room is closed, "room has been closed"
        when the room went away while joining)";

constexpr const char* kSendDatagramDoc = R"(send_datagram($self, data)
--

Send a datagram, such as one from RavoEncoder.pop(); it is only queued, never awaited.

A media datagram whose sender is 0 gets the own peer id once it is known; with a cipher it
is then sealed. A datagram sent while the room is not connected, or shorter than its
session prefix, is dropped.

Raises:
    RavoError: If the datagram claims another peer as its sender, or the room's cipher
        cannot seal it ("invalid format" for an empty or unreadable datagram))";

constexpr const char* kSendRpcDoc = R"(send_rpc($self, rpc)
--

Send a room call, a dict with the call's name as its only key, such as
{"SendMessage": {"peer_ids": [7], "message": "hi"}}. Calls made while the room is
(re)connecting are dropped.

Raises:
    RavoError: "too many calls queued; the room is not keeping up" when about 1 MiB of
        calls still waits to be sent)";

constexpr const char* kSetChannelMasksDoc = R"(set_channel_masks($self, masks, reset=True)
--

Choose the channels to receive per peer: masks maps a peer id (0 for every peer) to a
64-bit channel mask. With reset, masks of peers not named are dropped.

Raises:
    RavoError: "too many calls queued; the room is not keeping up", as send_rpc)";

constexpr const char* kCloseDoc = R"(close($self)
--

Leave the room; it reports closed, and its streams end once drained.)";

constexpr const char* kDatagramsDoc = R"(datagrams($self)
--

The received voice datagrams, as an async iterator of RavoDatagram.)";

constexpr const char* kRpcsDoc = R"(rpcs($self)
--

The room's events, as an async iterator of dicts.)";

constexpr const char* kCreateSocketDoc = R"(create_socket($self, remote_peer_id, kind=None, priority=0, label=0)
--

Open a socket to a peer of the room on the current connection.

Args:
    remote_peer_id: The peer on the other end
    kind: RavoSocketType.Reliable (also for None) or RavoSocketType.Unreliable
    priority: Orders the socket against the room's other sockets when sending
    label: Application-defined tag the remote peer sees

Raises:
    RavoError: If the room has no socket ports left or the socket cannot be made)";

constexpr const char* kSocketsDoc = R"(sockets($self)
--

Messages received on the room's sockets, as an async iterator of RavoSocketMessage.)";

constexpr const char* kDumpDoc = R"(dump($self)
--

The room's state as a dict, for diagnostics: the token shows as "<redacted>", and
"datagrams_dropped" counts the oldest datagrams dropped for a reader that fell behind.)";

// Only the signature is given here, so the docstring body is empty.
constexpr const char* kEnterDoc = R"(__enter__($self)
--

)";

constexpr const char* kExitDoc = R"(__exit__($self, _exc_type, _exc_val, _exc_tb)
--

Close the room; an exception of the block propagates.)";

}  // namespace

// Each entry binds a Python name to a member. __enter__ and __exit__ make the room a context
// manager whose exit closes it.
const kit::Class& python_class(kit::tag<RavoRoom>) {
  static const kit::Class cls =
      kit::ClassBuilder<RavoRoom>("RavoRoom", kRoomDoc)
          .property<"id", &RavoRoom::id>(kIdDoc)
          .property<"name", &RavoRoom::name>(kNameDoc)
          .property<"customer", &RavoRoom::customer>(kCustomerDoc)
          .property<"own_peer_id", &RavoRoom::own_peer_id>(kOwnPeerIdDoc)
          .property<"stats", &RavoRoom::stats>(kStatsDoc)
          .method<"joined", &RavoRoom::joined>(kJoinedDoc)
          .method<"send_datagram", &RavoRoom::send_datagram, "data">(kSendDatagramDoc)
          .method<"send_rpc", &RavoRoom::send_rpc, "rpc">(kSendRpcDoc)
          .method<"set_channel_masks", &RavoRoom::set_channel_masks, "masks", "reset">(kSetChannelMasksDoc)
          .method<"close", &RavoRoom::close>(kCloseDoc)
          .method<"datagrams", &RavoRoom::datagrams>(kDatagramsDoc)
          .method<"rpcs", &RavoRoom::rpcs>(kRpcsDoc)
          .method<"create_socket", &RavoRoom::create_socket, "remote_peer_id", "kind", "priority", "label">(
              kCreateSocketDoc)
          .method<"sockets", &RavoRoom::sockets>(kSocketsDoc)
          .method<"dump", &RavoRoom::dump>(kDumpDoc)
          .method<"__enter__", &RavoRoom::enter>(kEnterDoc)
          .method<"__exit__", &RavoRoom::exit, "_exc_type", "_exc_val", "_exc_tb">(kExitDoc)
          .build();
  return cls;
}

}  // namespace ravo_voice::room

namespace ravo_voice::kit {

room::ChannelMasks Convert<room::ChannelMasks>::from(PyObject* o) {
  // Any dict, including a subclass, passes this check; anything else raises, naming dict as the
  // expected type.
  if (!PyDict_Check(o)) throw_not_instance(o, "dict");
  // The entries as they are now: converting runs __index__, which may
  // change the dict.
  Ref items = own(PyDict_Items(o));
  room::ChannelMasks masks;
  masks.pairs.reserve(std::size_t(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    // Each item of PyDict_Items is a (key, value) tuple, so the unchecked GET_ITEM macros stay
    // within bounds.
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // Keys convert to 32-bit peer ids and values to 64-bit masks. A failing conversion raises
    // partway through, and the partly built masks are discarded.
    masks.pairs.emplace_back(Convert<std::uint32_t>::from(PyTuple_GET_ITEM(item, 0)),
                             Convert<std::uint64_t>::from(PyTuple_GET_ITEM(item, 1)));
  }
  return masks;
}

}  // namespace ravo_voice::kit
