// The reliable socket: one outgoing WebTransport uni stream per socket,
// opened at the first send, carrying the socket hello and then every
// message as its MessagePack length followed by its bytes.
//
// `ReliableSocket` (any thread) queues messages for its writer task and
// never waits. The writer task (pool thread, one per socket, started at the
// first send) waits for the socket's session, opens the stream through the
// session's uni-stream pool and writes the messages in order:
//
//   no writer -> waiting for the session (messages held) -> writing -> ended
//
// `close`, or releasing the socket, lets a writing writer drain its queue
// and end; a writer still waiting for the session ends at once and discards
// what it holds. A failed stream open or write ends it early: the unwritten
// messages are discarded and later sends fail. A socket that never sends
// opens no stream.
//
// The unsent-bytes counter (shared, atomic) goes up by a message's length
// at `send` and down by each slice the stream has taken, or by what is
// discarded, so it is back at 0 once the writer has ended.
//
// `ReliableSocketReader` is one incoming stream's reader task (pool
// thread): it reassembles messages of at most MAX_RELIABLE_MESSAGE bytes and
// hands each to the room's downstream. A longer message is skipped and the
// next one read; the task ends silently with the stream, and a partial
// message is discarded. The buffer grows with the bytes that have arrived,
// not with the length the peer announced.
//
// Errors: TooLarge(10485760) for a longer message; Closed when the room is
// gone, closed or has reconnected, the socket was closed or its writer has ended
// (also when the pool's runtime was gone at the first send).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "connection_pool/framed.hpp"
#include "expected.hpp"
#include "runtime/queue.hpp"
#include "runtime/spawn.hpp"
#include "socket/common.hpp"
#include "socket/socket_stream.hpp"

namespace weft_client_lib::socket {

class Socket;

// One message, shared between the sender and the writer task without copies.
using Message = std::shared_ptr<const std::vector<std::uint8_t>>;
using UnsentBytes = std::shared_ptr<std::atomic<std::size_t>>;

class ReliableSocket {
 public:
  // `runtime` is the pool's: the writer task starts there at the first send.
  ReliableSocket(SocketCommon common, weft_common::runtime::SpawnHandle runtime);
  ReliableSocket(const ReliableSocket&) = delete;
  ReliableSocket& operator=(const ReliableSocket&) = delete;

  // A shared socket on the room's current session; null when the room's
  // connection pool is gone.
  static std::shared_ptr<Socket> create(const std::shared_ptr<room::Room>& room,
                                        weft_common::api::SocketAddress address, std::int32_t priority,
                                        std::int32_t label);

  weft_common::Expected<void, SocketError> send(Message message);
  void close();
  std::size_t unsent_bytes() const { return unsent_->load(std::memory_order_relaxed); }
  const SocketCommon& common() const { return common_; }

 private:
  struct NotStarted {
    weft_common::runtime::SpawnHandle runtime;
  };
  struct Closed {};

  SocketCommon common_;
  UnsentBytes unsent_;
  // A writer not made yet, the writer's queue, or nothing after close.
  std::mutex writer_mutex_;
  std::variant<NotStarted, weft_common::runtime::Sender<Message>, Closed> writer_;
};

// The body of a socket's writer task (pool thread).
weft_common::runtime::Task<void> run_writer(weft_common::runtime::Receiver<Message> queue, SessionSlot session,
                                            UnsentBytes unsent, weft_common::api::weft::room::HelloSocket hello);

// Reassembles the messages of one incoming socket stream.
class ReliableSocketReader {
 public:
  // The next whole message, if `item` completed one. Lengths over
  // MAX_RELIABLE_MESSAGE drop that message's data.
  std::optional<std::vector<std::uint8_t>> push(const weft_common::socket::SocketStream& item);

  // The task: reads the stream to its end and delivers every message
  // through the room's downstream as coming from `socket`.
  static weft_common::runtime::Task<void> start(connection_pool::SocketStreamReader stream,
                                                std::shared_ptr<Socket> socket, std::weak_ptr<room::Room> room);

 private:
  std::optional<std::uint64_t> pending_;  // length of the message being assembled
  std::vector<std::uint8_t> buffer_;
};

}  // namespace weft_client_lib::socket
