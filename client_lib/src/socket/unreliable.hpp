// The unreliable socket: every message is one socket datagram of the room's
// session (session prefix, kind 2, socket header, payload), so messages may
// be lost or reordered.
//
// `send` runs on the caller's thread and hands the datagram to the QUIC
// connection directly; it never waits. Before the socket's session is
// established it succeeds and sends nothing. Closing only sets a flag: the
// network never hears of it.
//
// Errors: TooLarge with the connection's current maximum datagram size when
// the whole datagram would not fit (checked before anything is written);
// Closed when the socket was closed, the room is gone, closed or has reconnected,
// the connection takes no datagrams or refuses this one.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "datagram/datagram.hpp"
#include "expected.hpp"
#include "socket/common.hpp"

namespace weft_client_lib::socket {

class UnreliableSocket {
 public:
  explicit UnreliableSocket(SocketCommon common) : common_(std::move(common)) {}
  UnreliableSocket(const UnreliableSocket&) = delete;
  UnreliableSocket& operator=(const UnreliableSocket&) = delete;

  weft_common::Expected<void, SocketError> send(std::span<const std::uint8_t> payload);
  void close() { closed_.store(true, std::memory_order_relaxed); }
  bool is_closed() const { return closed_.load(std::memory_order_relaxed); }
  const SocketCommon& common() const { return common_; }

 private:
  SocketCommon common_;
  std::atomic<bool> closed_{false};
};

// One socket datagram as it goes on the wire: `session_id` as a QUIC
// varint, then kind 2, the header and the payload. TooLarge(max_size) when
// it would be longer than `max_size`, found before the buffer is filled.
weft_common::Expected<std::vector<std::uint8_t>, SocketError> build_socket_datagram(
    std::uint64_t session_id, const weft_common::datagram::SocketHeader& header,
    std::span<const std::uint8_t> payload, std::size_t max_size);

}  // namespace weft_client_lib::socket
