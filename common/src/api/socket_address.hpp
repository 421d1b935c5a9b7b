#pragma once
// The address of one socket between the local peer and one remote peer: a u64
// of which the low 53 bits interleave a reply flag, the remote peer id (32
// bits) and a port (20 bits):
//
//   bit 0      reply flag        bits 12-23  port bits 3-14
//   bits 1-4   peer id bits 0-3  bits 24-31  peer id bits 8-15
//   bits 5-7   port bits 0-2     bits 32-36  port bits 15-19
//   bits 8-11  peer id bits 4-7  bits 37-52  peer id bits 16-31
//
// On the wire (socket hello, socket datagram header) it is the whole u64 as
// a plain unsigned integer. Plain value, any thread.

#include <cstdint>

#include "api/peer_id.hpp"

namespace weft_common::api {

class SocketAddress {
 public:
  static constexpr std::uint32_t MAX_PORT = 0xFFFFF;

  constexpr SocketAddress() = default;
  // The raw wire value, unchecked.
  constexpr explicit SocketAddress(std::uint64_t value) : value_(value) {}
  // Packs the fields; `port` must be at most MAX_PORT (callers refuse larger
  // ports before packing; higher bits are dropped).
  static SocketAddress make(PeerId remote_peer_id, std::uint32_t port, bool is_reply);

  constexpr std::uint64_t value() const { return value_; }
  PeerId remote_peer_id() const;
  std::uint32_t port() const;
  constexpr bool is_reply() const { return (value_ & 1) != 0; }
  // A copy with bit 0 set to `flag`, bits 1-52 kept, bits 53-63 cleared.
  SocketAddress set_is_reply(bool flag) const;

  friend constexpr bool operator==(SocketAddress, SocketAddress) = default;

 private:
  std::uint64_t value_ = 0;
};

}  // namespace weft_common::api
