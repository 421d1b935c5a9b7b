#pragma once
// The network sink: the single receiver of everything a room delivers to
// the Python side, and the records it queues.
//
// `RoomSink` is the room client's downstream callback. It runs on the pool
// thread, one message at a time per room; it never takes the interpreter
// lock and holds nothing owned by Python: its queues carry C++ values, which
// the stream classes turn into Python objects on the reader's loop. It keeps
// the room's join state (`JoinCell`, awaited by `RavoRoom.joined()`), turns
// status changes into "RoomStatusChanged" events, and puts every item on one
// of the room's three queues (stream.hpp). The datagram queue keeps at most
// `kDatagramQueueBytes` for a reader that does not read, dropping the
// oldest; events and socket messages are kept until read.
//
// The status "closed" is final: after queueing it the sink finishes the
// three queues, so their streams end once drained. Releasing the sink (the
// room client's room is gone) does the same and tells the join cell that no
// state will follow.
//
// With a cipher, received datagrams are opened (one that does not open is
// dropped) and every event text is shown to the cipher before it is queued,
// so that a peer that left, or every peer at a reconnect, is forgotten
// (`open_datagram`, `notify_cipher`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "bridge.hpp"
#include "downstream.hpp"
#include "kit/class.hpp"
#include "socket.hpp"
#include "stream.hpp"

namespace ravo_voice::cipher {
class CipherState;
}

namespace ravo_voice::network {

using weft_client_lib::downstream::DownstreamMessage;
using weft_client_lib::downstream::SharedBytes;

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

// The join state as the sink sets it and `joined()` awaits it. Any thread.
class JoinCell {
 public:
  JoinResult get() const;
  void set(JoinResult result);
  // No state will follow: the sink is gone.
  void release_sender();

  // The current state, and whether the sink is gone; while the state is
  // Pending and the sink is not gone, `waiter` (when given) is registered
  // to be rung at the next change.
  std::pair<JoinResult, bool> watch(const bridge::WaiterPtr& waiter);
  void forget(const bridge::Waiter& waiter);

 private:
  mutable std::mutex mutex_;
  JoinResult state_{JoinResult::Pending{}};
  bool sender_gone_ = false;
  bridge::WaitList waiters_;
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

// What the datagram queue keeps for a reader that does not read: as much as
// the room's QUIC connection queues of received datagrams.
inline constexpr std::size_t kDatagramQueueBytes = 1'250'000;

using DatagramQueue = stream::ItemQueue<RavoDatagram>;
using EventQueue = stream::ItemQueue<RavoEvent>;
using SocketQueue = stream::ItemQueue<socket::RavoSocketMessage>;

// A datagram queue with its budget.
std::shared_ptr<DatagramQueue> make_datagram_queue();

// The room's join cell and queues, as the sink fills them.
struct RoomOutlets {
  std::shared_ptr<JoinCell> joined;
  std::shared_ptr<DatagramQueue> datagrams;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<SocketQueue> sockets;
};

class RoomSink {
 public:
  RoomSink(RoomOutlets outlets, std::shared_ptr<cipher::CipherState> cipher);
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
  // No item follows: the streams end once drained.
  void finish_queues();

  RoomOutlets outlets_;
  std::shared_ptr<cipher::CipherState> cipher_;
};

// The "RoomStatusChanged" event text: compact JSON, "message" then "status".
std::string room_status_event(weft_client_lib::downstream::RoomStatus status, const std::string& message);

}  // namespace ravo_voice::network
