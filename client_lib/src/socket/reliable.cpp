#include "socket/reliable.hpp"

#include <algorithm>

#include "connection_pool/connection_pool.hpp"
#include "connection_pool/session.hpp"
#include "downstream.hpp"
#include "ids.hpp"
#include "room/room.hpp"
#include "socket/socket.hpp"

namespace weft_client_lib::socket {

namespace runtime = weft_common::runtime;
using weft_common::socket::SocketStream;
using weft_common::socket::SocketStreamEncoder;

// ---- sending ----------------------------------------------------------------

ReliableSocket::ReliableSocket(SocketCommon common, runtime::SpawnHandle runtime)
    : common_(std::move(common)),
      unsent_(std::make_shared<std::atomic<std::size_t>>(0)),
      writer_(NotStarted{std::move(runtime)}) {}

std::shared_ptr<Socket> ReliableSocket::create(const std::shared_ptr<room::Room>& room,
                                               weft_common::api::SocketAddress address, std::int32_t priority,
                                               std::int32_t label) {
  auto pool = room->pool().lock();
  if (!pool) return nullptr;
  SocketCommon common{ids::next_id(), room, room->session_writer(), address, priority, label};
  return std::make_shared<Socket>(std::in_place_type<ReliableSocket>, std::move(common), pool->handle());
}

weft_common::Expected<void, SocketError> ReliableSocket::send(Message message) {
  const std::size_t length = message->size();
  if (length > MAX_RELIABLE_MESSAGE) return weft_common::unexpected(SocketError::too_large(MAX_RELIABLE_MESSAGE));
  // Takes the room's session lock, so before ours.
  if (!common_.on_current_session()) return weft_common::unexpected(SocketError::closed());

  unsent_->fetch_add(length, std::memory_order_relaxed);
  auto refuse = [&] {
    unsent_->fetch_sub(length, std::memory_order_relaxed);
    return weft_common::unexpected(SocketError::closed());
  };
  std::lock_guard lock(writer_mutex_);
  if (std::holds_alternative<Closed>(writer_)) return refuse();
  if (auto* not_started = std::get_if<NotStarted>(&writer_)) {
    runtime::SpawnHandle pool_runtime = std::move(not_started->runtime);
    auto [sender, receiver] = runtime::unbounded<Message>();
    writer_ = std::move(sender);
    // Shared so that the posted work can be copied; when the runtime is
    // gone the work is dropped unrun, the receiver with it, and the queue
    // refuses the message below.
    auto queue = std::make_shared<runtime::Receiver<Message>>(std::move(receiver));
    pool_runtime.spawn([queue, session = common_.session, unsent = unsent_, hello = common_.hello()] {
      return run_writer(std::move(*queue), session, unsent, hello);
    });
  }
  if (!std::get<runtime::Sender<Message>>(writer_).send(std::move(message))) return refuse();
  return {};
}

void ReliableSocket::close() {
  std::optional<runtime::Sender<Message>> writer;
  {
    std::lock_guard lock(writer_mutex_);
    if (auto* sender = std::get_if<runtime::Sender<Message>>(&writer_)) writer.emplace(std::move(*sender));
    writer_ = Closed{};
  }
  // The queue's last sender goes here: the writer drains it, or, still
  // waiting for the session, gives up.
}

namespace {

void forget(std::atomic<std::size_t>& unsent, std::size_t length) {
  unsent.fetch_sub(length, std::memory_order_relaxed);
}

// One message: its length, then its bytes in slices; each slice leaves the
// unsent count once the stream has taken it. False when the stream failed
// (the rest of the message is then forgotten).
runtime::Task<bool> write_message(connection_pool::FramedWriter& stream, const std::vector<std::uint8_t>& message,
                                  std::atomic<std::size_t>& unsent) {
  SocketStreamEncoder::encode_length(message.size(), stream.buffer());
  if (!co_await stream.flush()) {
    forget(unsent, message.size());
    co_return false;
  }
  std::span<const std::uint8_t> rest(message);
  while (!rest.empty()) {
    auto slice = rest.first(std::min(WRITE_SLICE, rest.size()));
    if (!co_await stream.stream().write_all(slice)) {
      forget(unsent, rest.size());
      co_return false;
    }
    rest = rest.subspan(slice.size());
    forget(unsent, slice.size());
  }
  co_return true;
}

}  // namespace

runtime::Task<void> run_writer(runtime::Receiver<Message> queue, SessionSlot session, UnsentBytes unsent,
                               weft_common::api::weft::room::HelloSocket hello) {
  // Messages sent before the session exists wait here, in order.
  std::deque<Message> held;
  std::shared_ptr<connection_pool::session::SessionWriter> writer;
  for (;;) {
    if (auto set = session.get()) {
      writer = std::move(*set);
      break;
    }
    // The session first: when both are ready, the stream opens now.
    co_await runtime::wait_any(session.selectable(), queue.selectable());
    if (session.is_set()) continue;
    if (auto message = queue.try_recv()) {
      held.push_back(std::move(*message));
    } else if (queue.is_terminated()) {
      break;  // closed or released before the session: nothing is sent
    }
  }

  std::optional<connection_pool::FramedWriter> stream;
  if (writer) stream = co_await writer->uni_stream_pool().get(hello.address, hello.priority, hello.label);
  if (stream) {
    for (;;) {
      Message message;
      if (!held.empty()) {
        message = std::move(held.front());
        held.pop_front();
      } else if (auto next = co_await queue.recv()) {
        message = std::move(*next);
      } else {
        break;
      }
      if (!co_await write_message(*stream, *message, *unsent)) break;
    }
  }

  // Later sends fail; whatever is left is never written.
  queue.close();
  for (const auto& message : held) forget(*unsent, message->size());
  while (auto message = queue.try_recv()) forget(*unsent, (*message)->size());
  // Releasing the stream finishes it cleanly while the connection lives.
}

// ---- receiving --------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> ReliableSocketReader::push(const SocketStream& item) {
  if (item.kind == SocketStream::Kind::Length) {
    buffer_.clear();
    if (item.length > MAX_RELIABLE_MESSAGE) {
      // Its data items find no pending length and are dropped.
      pending_.reset();
      return std::nullopt;
    }
    pending_ = item.length;
  } else {
    if (!pending_) return std::nullopt;
    // Grows with what arrived: the announced length is only the peer's word.
    buffer_.insert(buffer_.end(), item.data.begin(), item.data.end());
  }
  if (!pending_ || buffer_.size() < *pending_) return std::nullopt;
  pending_.reset();
  std::vector<std::uint8_t> message;
  message.swap(buffer_);
  return message;
}

runtime::Task<void> ReliableSocketReader::start(connection_pool::SocketStreamReader stream,
                                                std::shared_ptr<Socket> socket, std::weak_ptr<room::Room> room) {
  ReliableSocketReader reader;
  for (;;) {
    auto item = co_await stream.next();
    // The end of the stream, or a malformed one: a partial message is lost.
    if (!item || !*item) co_return;
    auto message = reader.push(**item);
    if (!message) continue;
    std::shared_ptr<downstream::Downstream> outlet;
    if (auto owner = room.lock()) outlet = owner->downstream();
    if (!outlet) continue;
    outlet->emit_socket(socket, downstream::SharedBytes::whole(
                                    std::make_shared<const std::vector<std::uint8_t>>(std::move(*message))));
  }
}

}  // namespace weft_client_lib::socket
