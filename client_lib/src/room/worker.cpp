/*
 * The worker runs one established session of a room: `run` waits on the session's next event and
 * the room's command queue, taking them in random order each round. Each event is handled inline:
 * `recv_rpc`, `recv_datagram` and `on_new_uni_stream` decode it and pass it to the room's
 * downstream or its sockets. Commands other than Close go through `handle` in a spawned task,
 * which is raced against the queue's stop request. Every handler returns an `Expected`, and the
 * first error ends `run` and is returned as the reason. The room is held weakly and locked inside
 * each handler, so a released room turns handlers into no-ops or abandonment errors.
 */
#include "room/worker.hpp"

#include "api/json_input.hpp"
#include "channel.hpp"
#include "codec/value.hpp"
#include "log.hpp"
#include "runtime/spawn.hpp"
#include "socket/socket.hpp"

namespace weft_client_lib::room::worker {

using connection_pool::session::WebTransportEvent;
using weft_common::unexpected;
namespace datagram = weft_common::datagram;
namespace log = weft_common::log;
namespace runtime = weft_common::runtime;

namespace {

constexpr std::string_view kLogTarget = "weft_client_lib::room::worker";

// Its own task, so that the worker can wait on it and on the command queue
// together; the reader stays alive until the step ends.
// (null: the session's end).
Task<std::unique_ptr<WebTransportEvent>> next_event(std::shared_ptr<SessionReader> reader) {
  // An empty result marks the end of the session; it becomes a null pointer, which `run` reports
  // as a lost connection.
  auto event = co_await reader->next();
  if (!event) co_return nullptr;
  co_return std::make_unique<WebTransportEvent>(std::move(*event));
}

// One command in a task of its own. It holds the session's writer: a
// runtime that shuts down drops its tasks in no fixed order, and a write it
// waits in must still find its writer as it unwinds.
Task<Expected<void, RoomError>> handled_by(Worker* worker, std::shared_ptr<SessionWriter> writer,
                                           RoomMessage message) {
  (void)writer;
  // The raw worker pointer is borrowed, so `run` must join this task before the worker can go,
  // including after an abort.
  co_return co_await worker->handle(std::move(message));
}

const char* call_name(const weft_common::api::weft::room::Call& call) {
  static const char* const kNames[] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};
  // The variant's index picks the name, so `kNames` must list the names in the same order as
  // `Call`'s alternatives.
  return kNames[call.value.index()];
}

}  // namespace

// Members initialise in declaration order, so `filter_` and `room_` copy `filter` and `room`
// before `room_filter_` moves them. Reordering the member declarations would hand it moved-from
// pointers.
Worker::Worker(std::shared_ptr<SessionReader> reader, std::shared_ptr<SessionWriter> writer, std::weak_ptr<Room> room,
               std::shared_ptr<RpcFilter> filter, CommandReceiver& upstream)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      room_(room),
      filter_(filter),
      room_filter_(std::move(filter), std::move(room)),
      upstream_(upstream),
      order_(std::random_device{}()) {}

Task<RoomError> Worker::run() {
  auto executor = co_await asio::this_coro::executor;
  // Exactly one read is outstanding at a time: this one, or the one respawned after each handled
  // event.
  auto pending = runtime::spawn(executor, next_event(reader_));
  RoomError error;
  for (;;) {
    // Unbiased: either source may be looked at first.
    const bool reader_first = order_() & 1;
    std::vector<runtime::Selectable*> sources{&pending.finished(), &upstream_.selectable()};
    if (!reader_first) std::swap(sources[0], sources[1]);
    const std::size_t index = co_await runtime::wait_any(std::move(sources));

    // Index 0 is whichever source went first. For example, when `reader_first` is false the
    // sources are swapped, and index 1 is the reader: (false == false) selects this branch.
    if ((index == 0) == reader_first) {
      auto event = co_await pending.join();
      if (!event) {
        error = RoomError::connection_lost();
        break;
      }
      Expected<void, RoomError> handled;
      if (auto* rpc = std::get_if<WebTransportEvent::Rpc>(&event->value)) {
        handled = recv_rpc(rpc->bytes);
      } else if (auto* dgram = std::get_if<WebTransportEvent::Datagram>(&event->value)) {
        handled = recv_datagram(std::move(dgram->bytes));
      } else if (auto* uni = std::get_if<WebTransportEvent::UniStream>(&event->value)) {
        handled = on_new_uni_stream(executor, uni->hello.socket, std::move(uni->reader));
      }
      if (!handled) {
        error = handled.error();
        break;
      }
      pending = runtime::spawn(executor, next_event(reader_));
    } else {
      // The queue may signal readiness yet yield nothing; unless it has terminated, the loop
      // simply waits again.
      auto message = upstream_.try_recv();
      if (!message) {
        if (upstream_.is_terminated()) {
          error = RoomError::abandoned();
          break;
        }
        continue;
      }
      // Close ends the session at once with `requested` and never reaches `handle`.
      if (std::holds_alternative<RoomMessage::Close>(message->value)) {
        error = RoomError::requested();
        break;
      }
      // A task of its own, so that a close or the room's release need not
      // wait behind a write that the peer's flow control holds back.
      auto handling = runtime::spawn(executor, handled_by(this, writer_, std::move(*message)));
      // Index 0 means the command finished first; any other index means a stop was requested while
      // it was still running.
      const std::size_t first = co_await runtime::wait_any(handling.finished(), upstream_.stop_requested());
      if (first != 0) {
        error = upstream_.stop_reason();
        handling.abort();
        // It uses this worker until it has ended.
        try {
          (void)co_await handling.join();
        } catch (...) {
        }
        // Whether the aborted task finished or threw, the returned error is the stop reason taken
        // above.
        break;
      }
      auto handled = co_await handling.join();
      if (!handled) {
        error = handled.error();
        break;
      }
    }
  }
  // Every exit from the loop leaves the read spawned before it outstanding, so it is aborted here.
  pending.abort();
  co_return error;
}

// A decode failure ends the session. A value the filter rejects is dropped quietly, and a value
// that passes is delivered only while the room and its downstream both exist.
Expected<void, RoomError> Worker::recv_rpc(std::span<const std::uint8_t> frame) {
  auto value = weft_common::codec::decode_value(frame);
  if (!value) return unexpected(RoomError::decode(value.error().text()));
  auto text = room_filter_.filter_incoming(std::move(*value));
  if (!text) return {};
  auto room = room_.lock();
  if (room && room->downstream()) {
    room->downstream()->emit(downstream::RpcMessage{room, std::move(*text)});
  }
  return {};
}

Expected<void, RoomError> Worker::recv_datagram(std::vector<std::uint8_t> bytes) {
  auto room = room_.lock();
  // With the room gone, the bytes are discarded unparsed, so even an unreadable datagram then
  // counts as success.
  if (!room) return {};
  // Shared from here on: the downstream gets the received buffer itself.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::span<const std::uint8_t> body(*shared);
  if (!body.empty()) {
    // The first byte determines the length of the session prefix that comes before the datagram
    // header.
    const std::size_t prefix = datagram::session_prefix_length(body[0]);
    body = body.subspan(prefix > body.size() ? 1 : prefix);
  }
  weft_common::codec::ByteCursor cursor(body);
  auto header = datagram::DatagramHeader::deserialize(cursor);
  // A header or body that fails to parse ends the session with a datagram error.
  if (!header) return unexpected(RoomError::datagram(std::string(header.error().text())));
  auto parsed = datagram::Datagram::deserialize(std::move(*header), cursor);
  if (!parsed) return unexpected(RoomError::datagram(std::string(parsed.error().text())));

  // Media datagrams use stream 0 and audio datagrams use their own stream id. An unknown kind is
  // delivered as media only when it has a header, and a socket datagram goes to its socket.
  if (auto* media = std::get_if<datagram::Datagram::Media>(&parsed->value)) {
    handle_media(room, media->header, 0, std::move(shared));
  } else if (auto* audio = std::get_if<datagram::Datagram::Audio>(&parsed->value)) {
    handle_media(room, audio->header, audio->content.stream_id, std::move(shared));
  } else if (auto* unknown = std::get_if<datagram::Datagram::Unknown>(&parsed->value)) {
    if (unknown->header) handle_media(room, *unknown->header, 0, std::move(shared));
  } else if (auto* sock = std::get_if<datagram::Datagram::Socket>(&parsed->value)) {
    // The payload stays a view of the received buffer.
    socket::deliver_datagram(room, sock->header, downstream::SharedBytes{shared, sock->payload});
  }
  return {};
}

Expected<void, RoomError> Worker::on_new_uni_stream(const runtime::Executor& executor,
                                                    const weft_common::api::weft::room::HelloSocket& hello,
                                                    connection_pool::SocketStreamReader stream) {
  auto room = room_.lock();
  // Unlike datagrams, a stream arriving after the room is gone ends the session as abandoned.
  if (!room) return unexpected(RoomError::abandoned());
  socket::accept_stream(room, hello, std::move(stream), executor);
  return {};
}

void handle_media(const std::shared_ptr<Room>& room, const datagram::MediaHeader& header, std::uint32_t stream_id,
                  std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  const auto& downstream = room->downstream();
  if (!downstream) return;
  const auto positions = header.positions.span();
  weft_common::channel::ChannelMask mask;
  {
    auto hello = room->hello();
    mask = weft_common::channel::received_channel_mask(positions, hello->positions);
  }
  downstream->emit_media(room, header.peer_id, stream_id, mask, downstream::SharedBytes::whole(std::move(bytes)));
}

Task<Expected<void, RoomError>> Worker::handle(RoomMessage message) {
  if (auto* rpc = std::get_if<RoomMessage::SendRpc>(&message.value)) co_return co_await send_rpc(std::move(rpc->text));
  if (std::holds_alternative<RoomMessage::ResendUserData>(message.value)) co_return co_await resend_user_data();
  // Any other command ends the session as `requested`.
  co_return unexpected(RoomError::requested());
}

Task<Expected<void, RoomError>> Worker::send_rpc(std::string text) {
  auto call = weft_common::api::weft::room::deserialize_call(text);
  // Unparseable JSON ends the session. A filter error only logs a warning and drops the call, and
  // an empty filter result drops it quietly.
  if (!call) co_return unexpected(RoomError::json(call.error().to_string()));
  auto filtered = room_filter_.filter_outgoing(std::move(*call));
  if (!filtered) {
    log::write(kLogTarget, log::Level::Warn, "dropped call because ", filtered.error().text());
    co_return Expected<void, RoomError>{};
  }
  if (!*filtered) co_return Expected<void, RoomError>{};
  log::write(kLogTarget, log::Level::Debug, "sending rpc ", call_name(**filtered));
  // `filtered` holds an optional call, which is why it is dereferenced twice.
  auto written = co_await writer_->send_rpc(std::move(**filtered));
  if (!written) co_return unexpected(RoomError::encode(written.error().text()));
  co_return Expected<void, RoomError>{};
}

Task<Expected<void, RoomError>> Worker::resend_user_data() {
  auto room = room_.lock();
  if (!room) co_return unexpected(RoomError::abandoned());
  weft_common::Expected<UserData, RoomError> filtered = UserData{};
  {
    auto hello = room->hello();
    filtered = filter_user_data(*filter_, hello->user_data);
  }
  // The room is released before the write, which can wait on flow control, so this task never
  // keeps the room alive.
  room.reset();
  // A user-data filter failure ends the session with that error.
  if (!filtered) co_return unexpected(filtered.error());
  weft_common::api::weft::room::PeerChange change;
  change.user_data = std::move(*filtered);
  weft_common::api::weft::room::Call call{weft_common::api::weft::room::Call::ChangeSelf{std::move(change)}};
  auto written = co_await writer_->send_rpc(std::move(call));
  if (!written) co_return unexpected(RoomError::encode(written.error().text()));
  co_return Expected<void, RoomError>{};
}

}  // namespace weft_client_lib::room::worker
