/*
 * Implements the datagram record's Python class, the conversion of queued events to Python, the
 * join cell and the room sink. handle() sorts each downstream message on the pool thread. Status
 * and RPC events update the join cell, are shown to the cipher and are queued as JSON text.
 * Datagrams are opened and queued, and socket messages are queued as they come. JSON is parsed for
 * Python only later, in item_to_python on the reader's side, where failures become RavoError.
 */
#include "network.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cipher_state.hpp"
#include "error.hpp"
#include "kit/json.hpp"
#include "room/room.hpp"

namespace ravo_voice::network {

using weft_client_lib::downstream::RoomStatus;

// ---- RavoDatagram -----------------------------------------------------------

std::string RavoDatagram::repr() const {
  // At most "0x", sixteen hex digits and the terminator, 19 bytes, so the buffer cannot truncate.
  char mask[24];
  // "0x0" for an empty mask, as Python's {:#x} writes it.
  std::snprintf(mask, sizeof mask, "0x%llx", static_cast<unsigned long long>(channel_mask_));
  // With peer_id 3, ssrc_id 7, mask 5 and 40 bytes this gives "RavoDatagram(peer_id=3, ssrc_id=7,
  // channel_mask=0x5, len=40)".
  return "RavoDatagram(peer_id=" + std::to_string(peer_id_) + ", ssrc_id=" + std::to_string(ssrc_id_) +
         ", channel_mask=" + mask + ", len=" + std::to_string(data_.view.size()) + ")";
}

namespace {

constexpr const char* kDatagramDoc = "A voice datagram received from a peer of the room.";
constexpr const char* kDataDoc =
    "The whole datagram: the session prefix, then the datagram as its sender encoded it.";
constexpr const char* kChannelMaskDoc = "Channels the datagram was transmitted on, one bit per channel.";
constexpr const char* kRoomRefDoc = "Reference id of the room it arrived in (equal to RavoRoom.id).";
constexpr const char* kPeerIdDoc = "Peer id of the sender.";
constexpr const char* kSsrcIdDoc = "Media stream id of the sender's audio.";

}  // namespace

const kit::Class& python_class(kit::tag<RavoDatagram>) {
  static const kit::Class cls = kit::ClassBuilder<RavoDatagram>("RavoDatagram", kDatagramDoc)
                                    .property<"data", &RavoDatagram::data>(kDataDoc)
                                    .property<"channel_mask", &RavoDatagram::channel_mask>(kChannelMaskDoc)
                                    .property<"room_ref", &RavoDatagram::room_ref>(kRoomRefDoc)
                                    .property<"peer_id", &RavoDatagram::peer_id>(kPeerIdDoc)
                                    .property<"ssrc_id", &RavoDatagram::ssrc_id>(kSsrcIdDoc)
                                    .repr<&RavoDatagram::repr>()
                                    .build();
  return cls;
}

kit::Ref item_to_python(const RavoDatagram& datagram) { return kit::wrap(datagram); }

// ---- events -----------------------------------------------------------------

namespace {

// str() of the exception a PyErr carries.
std::string describe(const kit::PyErr& error) {
  // exception() leaves no exception set, so only PyObject_Str or the UTF-8 read can set one;
  // PyErr_Clear discards it and the text then stays empty.
  kit::Ref value = error.exception();
  std::string text;
  if (PyObject* str = value ? PyObject_Str(value.get()) : nullptr) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) text.assign(utf8, std::size_t(size));
    Py_DECREF(str);
  }
  PyErr_Clear();
  return text;
}

}  // namespace

kit::Ref item_to_python(const RavoEvent& event) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(event.text);
  } catch (const nlohmann::json::parse_error& e) {
    // The reader sees this for text the sink queued without checking it.
    throw error::to_python_exception(error::RavoError(error::RavoError::Kind::InvalidRpcFormat, e.what()));
  }
  try {
    return kit::json_to_python(value);
  } catch (const kit::PyErr& e) {
    // The conversion's own exception is replaced by a RavoError that keeps only its str() as the
    // message.
    throw error::to_python_exception(error::RavoError(error::RavoError::Kind::RpcConversionFailed, describe(e)));
  }
}

std::string room_status_event(RoomStatus status, const std::string& message) {
  nlohmann::json event = {{"RoomStatusChanged", {{"message", message}, {"status", to_json(status)}}}};
  // A message that is no valid UTF-8 still makes an event.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- JoinCell ---------------------------------------------------------------

JoinResult JoinCell::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void JoinCell::set(JoinResult result) {
  // Waiters are taken under the lock and rung after it is released, so none is rung while mutex_
  // is held; each registration serves one change only, after which the waiter must watch again.
  std::vector<bridge::WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(result);
    woken = waiters_.take_all();
  }
  bridge::ring_all(std::move(woken));
}

void JoinCell::release_sender() {
  std::vector<bridge::WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that watch() reads it under, so a waiter either registers first and
    // is rung here, or comes later and sees the sink gone.
    sender_gone_ = true;
    woken = waiters_.take_all();
  }
  bridge::ring_all(std::move(woken));
}

std::pair<JoinResult, bool> JoinCell::watch(const bridge::WaiterPtr& waiter) {
  std::lock_guard lock(mutex_);
  // A non-Pending state or a gone sink is answered at once, so only a Pending wait registers; a
  // null waiter only reads.
  if (waiter && !sender_gone_ && std::holds_alternative<JoinResult::Pending>(state_.state)) waiters_.add(waiter);
  return {state_, sender_gone_};
}

void JoinCell::forget(const bridge::Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.remove(&waiter);
}

// ---- RoomSink ---------------------------------------------------------------

namespace {

// A queued datagram's bytes and what holding it costs besides.
std::size_t datagram_cost(const RavoDatagram& datagram) { return datagram.data().size() + 96; }

}  // namespace

std::shared_ptr<DatagramQueue> make_datagram_queue() {
  // Each datagram costs its size plus 96 bytes: a 200-byte datagram counts as 296, so about 4,222
  // of them fill the 1,250,000-byte budget.
  return std::make_shared<DatagramQueue>(stream::Budget<RavoDatagram>{kDatagramQueueBytes, &datagram_cost});
}

RoomSink::RoomSink(RoomOutlets outlets, std::shared_ptr<cipher::CipherState> cipher)
    : outlets_(std::move(outlets)), cipher_(std::move(cipher)) {}

RoomSink::~RoomSink() {
  // Readers and joined() waiters then stop instead of waiting for items or a state that can no
  // longer come.
  finish_queues();
  outlets_.joined->release_sender();
}

void RoomSink::finish_queues() {
  outlets_.datagrams->finish();
  outlets_.events->finish();
  outlets_.sockets->finish();
}

std::shared_ptr<weft_client_lib::downstream::Downstream> RoomSink::into_downstream(std::shared_ptr<RoomSink> sink) {
  // The callback owns a reference to the sink, so the sink lives at least as long as the callback
  // does.
  return weft_client_lib::downstream::Downstream::create(
      [sink = std::move(sink)](DownstreamMessage message) { sink->handle(std::move(message)); });
}

void RoomSink::handle(DownstreamMessage message) {
  using namespace weft_client_lib::downstream;
  if (auto* status = std::get_if<RoomStatusMessage>(&message)) {
    on_status(status->status, status->message);
  } else if (auto* rpc = std::get_if<RpcMessage>(&message)) {
    on_event(std::move(rpc->event));
  } else if (auto* media = std::get_if<MediaMessage>(&message)) {
    auto data = open_datagram(media->sender, std::move(media->datagram));
    // A datagram that does not open is dropped without a trace.
    if (!data) return;
    outlets_.datagrams->push(RavoDatagram(std::move(*data), media->channel_mask,
                                          media->room ? media->room->id() : 0, media->sender, media->stream_id));
  } else if (auto* socket = std::get_if<SocketMessage>(&message)) {
    outlets_.sockets->push(socket::RavoSocketMessage(std::move(socket->socket), std::move(socket->payload)));
  }
}

void RoomSink::on_status(RoomStatus status, const std::string& message) {
  switch (status) {
    case RoomStatus::Closed:
      // Closed replaces any earlier state, Joined included; an empty message becomes "room
      // closed".
      outlets_.joined->set({JoinResult::Failed{message.empty() ? std::string("room closed") : message}});
      break;
    case RoomStatus::Joining:
      // A return to Joining resets the state to Pending and rings the waiters.
      outlets_.joined->set({JoinResult::Pending{}});
      break;
    case RoomStatus::Joined:
      // The server's "Joined" event brings what the join state needs.
      break;
  }
  std::string text = room_status_event(status, message);
  notify_cipher(text);
  outlets_.events->push(RavoEvent{std::move(text)});
  // Nothing follows a close: the runner has ended.
  if (status == RoomStatus::Closed) finish_queues();
}

void RoomSink::on_event(std::string text) {
  // Parsed without exceptions: text that is not JSON gives a discarded value that fails
  // is_object() and is still queued, so the error shows only when the reader converts it.
  nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
  // begin() is the first key in sorted order; an event carries one key, its name.
  if (event.is_object() && !event.empty() && event.begin().key() == "Joined") {
    const nlohmann::json& body = event.begin().value();
    if (body.is_object()) {
      auto peer = body.find("own_peer_id");
      auto room_id = body.find("room_id");
      auto customer = body.find("customer");
      // A Joined body missing a field, or holding one of the wrong type, leaves the join state as
      // it was.
      if (peer != body.end() && peer->is_number_unsigned() && room_id != body.end() && room_id->is_string() &&
          customer != body.end() && customer->is_string()) {
        // own_peer_id is read as 64 bits and cut to 32, so 4294967301 (2^32 + 5) becomes 5.
        outlets_.joined->set({JoinResult::Joined{room_id->get<std::string>(), customer->get<std::string>(),
                                        static_cast<std::uint32_t>(peer->get<std::uint64_t>())}});
      }
    }
  }
  notify_cipher(text);
  outlets_.events->push(RavoEvent{std::move(text)});
}

std::optional<SharedBytes> RoomSink::open_datagram(std::uint32_t sender, SharedBytes datagram) {
  if (!cipher_) return datagram;
  // Dropped when it does not open: too short, sealed under another key,
  // replayed, damaged, or from a peer whose key is not known yet.
  auto opened = cipher_->decrypt_datagram(sender, datagram.view);
  if (!opened) return std::nullopt;
  return SharedBytes::whole(std::make_shared<const std::vector<std::uint8_t>>(std::move(*opened)));
}

void RoomSink::notify_cipher(const std::string& text) {
  if (cipher_) cipher_->notify_event(text);
}

}  // namespace ravo_voice::network
