#pragma once
// The network sink: the single receiver of everything a room delivers to
// the Python side, and the records it queues.
//
// `RoomSink` is the room client's downstream callback. It runs on the pool
// thread, one message at a time per room; it never takes the interpreter
// lock and holds nothing owned by Python: its queues carry C++ values, which
// the stream classes turn into Python objects on the bridge's hand-over
// thread. It keeps the room's join state (`JoinResult`, a watch cell read by
// `RavoRoom.joined()`), turns status changes into "RoomStatusChanged"
// events, and puts every item on one of the room's three unbounded queues;
// an item whose queue has no receiver any more is dropped. The sink lives as
// long as the room client's room; releasing it closes the datagram and
// socket queues, releases its end of the event queue and tells the join cell
// that no state will follow.
//
// With a cipher, received datagrams are opened (one that does not open is
// dropped) and every event text is shown to the cipher before it is queued,
// so that a peer that left, or every peer at a reconnect, is forgotten
// (`open_datagram`, `notify_cipher`).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "downstream.hpp"
#include "kit/class.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "socket.hpp"

namespace ravo_voice::cipher {
class CipherState;
}

namespace ravo_voice::network {

using weft_client_lib::downstream::DownstreamMessage;
using weft_client_lib::downstream::SharedBytes;
using weft_common::runtime::Sender;
using weft_common::runtime::Watch;

// The join state of a room.
struct JoinResult {
  struct Pending {};
  struct Joined {
    std::string room_id;
    std::string customer;
    std::uint32_t own_peer_id = 0;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Pending, Joined, Failed> state;
};

// One received voice datagram: the whole datagram, session prefix included,
// and where it came from.
class RavoDatagram {
 public:
  RavoDatagram(SharedBytes data, std::uint64_t channel_mask, std::uint32_t room_ref, std::uint32_t peer_id,
               std::uint32_t ssrc_id)
      : data_(std::move(data)), channel_mask_(channel_mask), room_ref_(room_ref), peer_id_(peer_id),
        ssrc_id_(ssrc_id) {}

  std::span<const std::uint8_t> data() const { return data_.view; }
  std::uint64_t channel_mask() const { return channel_mask_; }
  std::uint32_t room_ref() const { return room_ref_; }
  std::uint32_t peer_id() const { return peer_id_; }
  std::uint32_t ssrc_id() const { return ssrc_id_; }
  std::string repr() const;

 private:
  SharedBytes data_;
  std::uint64_t channel_mask_;
  std::uint32_t room_ref_;
  std::uint32_t peer_id_;
  std::uint32_t ssrc_id_;
};

const kit::Class& python_class(kit::tag<RavoDatagram>);
kit::Ref item_to_python(const RavoDatagram& datagram);

// One room event as JSON text: an object with the event's name as its only
// key.
struct RavoEvent {
  std::string text;
};

// The event as a dict: RavoError "invalid rpc format: {}" when the text is
// not JSON, "failed to pythonize rpc: {}" when its value does not convert.
kit::Ref item_to_python(const RavoEvent& event);

class RoomSink {
 public:
  RoomSink(Watch<JoinResult> joined, Sender<RavoDatagram> datagrams, Sender<RavoEvent> events,
           Sender<socket::RavoSocketMessage> sockets, std::shared_ptr<cipher::CipherState> cipher);
  RoomSink(const RoomSink&) = delete;
  RoomSink& operator=(const RoomSink&) = delete;
  ~RoomSink();

  // The downstream callback owning the sink. Pool thread.
  static std::shared_ptr<weft_client_lib::downstream::Downstream> into_downstream(std::shared_ptr<RoomSink> sink);

  // Processes one message; never fails, never raises.
  void handle(DownstreamMessage message);

 private:
  void on_status(weft_client_lib::downstream::RoomStatus status, const std::string& message);
  void on_event(std::string text);
  // The datagram as the application reads it; nullopt drops it. Without a
  // cipher these are the bytes as received, uncopied.
  std::optional<SharedBytes> open_datagram(std::uint32_t sender, SharedBytes datagram);
  // Shows an event text to the cipher, which forgets peers on "PeerLeft"
  // and on every "RoomStatusChanged".
  void notify_cipher(const std::string& text);

  Watch<JoinResult> joined_;
  Sender<RavoDatagram> datagrams_;
  Sender<RavoEvent> events_;
  Sender<socket::RavoSocketMessage> sockets_;
  std::shared_ptr<cipher::CipherState> cipher_;
};

// The "RoomStatusChanged" event text: compact JSON, "message" then "status".
std::string room_status_event(weft_client_lib::downstream::RoomStatus status, const std::string& message);

}  // namespace ravo_voice::network
