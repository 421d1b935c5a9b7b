// The worker: the loop that runs while one session of a room is
// established. It waits on the session's events and on the room's command
// queue (starting at a randomly chosen one each time, so neither starves)
// and handles each to completion before the next wait:
//
// - room-stream messages: decoded (nesting limit 1024), passed through the
//   room filter, delivered as JSON text;
// - datagrams: media and audio datagrams delivered with the channel mask
//   computed from positions (see `handle_media`); socket datagrams to
//   their socket (socket/socket.hpp), made on first contact;
// - incoming uni streams: to their reliable socket, read by a task of
//   their own;
// - commands: calls parsed, filtered and written; user data re-sent; close.
//   A close, or the room's release, overtakes a call that waits for the
//   room stream (flow control): the call is abandoned with the session.
//
// The first error ends the worker and with it the session: the runner then
// reconnects or closes. Runs inside the runner's task on the pool thread;
// the downstream is called from here, synchronously, with no room lock held.
#pragma once

#include <memory>
#include <random>
#include <span>

#include "connection_pool/session.hpp"
#include "datagram/datagram.hpp"
#include "expected.hpp"
#include "room/error.hpp"
#include "room/filter.hpp"
#include "room/room.hpp"

namespace weft_client_lib::room::worker {

using weft_common::Expected;
using weft_common::runtime::Task;
using connection_pool::session::SessionReader;

class Worker {
 public:
  Worker(std::shared_ptr<SessionReader> reader, std::shared_ptr<SessionWriter> writer, std::weak_ptr<Room> room,
         std::shared_ptr<RpcFilter> filter, CommandReceiver& upstream);

  // Runs until the session ends or a handler fails; returns why.
  Task<RoomError> run();

  // One room-stream message (one MessagePack value).
  Expected<void, RoomError> recv_rpc(std::span<const std::uint8_t> frame);
  // One datagram as received, session prefix included.
  Expected<void, RoomError> recv_datagram(std::vector<std::uint8_t> datagram);
  // One socket stream the peer opened, positioned after its hello; its
  // reader task runs on `executor`. Abandoned when the room is gone.
  Expected<void, RoomError> on_new_uni_stream(const weft_common::runtime::Executor& executor,
                                              const weft_common::api::weft::room::HelloSocket& hello,
                                              connection_pool::SocketStreamReader stream);

  Task<Expected<void, RoomError>> handle(RoomMessage message);
  Task<Expected<void, RoomError>> send_rpc(std::string text);
  Task<Expected<void, RoomError>> resend_user_data();

 private:
  std::shared_ptr<SessionReader> reader_;
  std::shared_ptr<SessionWriter> writer_;
  std::weak_ptr<Room> room_;
  std::shared_ptr<RpcFilter> filter_;
  filter::RoomFilter room_filter_;
  CommandReceiver& upstream_;
  std::minstd_rand order_;
};

// The channels on which a media datagram is audible here: every datagram
// position within squared distance 1.5 of the room's own position on that
// channel (the origin when it has none); when none qualifies, all channels
// the datagram names. Delivers the whole datagram with that mask.
void handle_media(const std::shared_ptr<Room>& room, const weft_common::datagram::MediaHeader& header,
                  std::uint32_t stream_id, std::shared_ptr<const std::vector<std::uint8_t>> datagram);

}  // namespace weft_client_lib::room::worker
