#pragma once
// Voice channels: a channel number 0..63 and a 64-bit set of them (bit n =
// channel n). Plain values, any thread.
//
// received_channel_mask() is what the room's media handler calls for every
// received media datagram (on the pool thread, under the room's hello lock);
// it allocates nothing.

#include <cstdint>
#include <span>
#include <string_view>

namespace weft_common::position {
struct Position;
}

namespace weft_common::channel {

using Channel = std::uint8_t;
using ChannelMask = std::uint64_t;

inline constexpr unsigned CHANNEL_COUNT = 64;

// The error of every reader that meets a channel above 63.
struct InvalidChannelError {
  static constexpr std::string_view text() { return "invalid channel"; }
};

constexpr bool is_valid_channel(unsigned channel) { return channel < CHANNEL_COUNT; }
constexpr ChannelMask channel_bit(Channel channel) { return ChannelMask{1} << channel; }

// The mask a received media datagram is delivered with: the bit of every
// datagram position within squared distance 1.5 of the room's own position on
// that channel (the origin when the room has none there). When that leaves the
// mask empty, every channel the datagram names is set instead, so a datagram
// with positions never arrives with an empty mask.
// `own` must be ordered by channel (binary search); `datagram` is taken in
// its own order.
ChannelMask received_channel_mask(std::span<const position::Position> datagram,
                                  std::span<const position::Position> own);

}  // namespace weft_common::channel
