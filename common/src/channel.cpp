#include "channel.hpp"

#include <algorithm>

#include "position.hpp"

namespace weft_common::channel {

namespace {
// Squared distance 1.5 in 1/16 units: the sum of squared raw differences is
// then at most 399.
constexpr std::int32_t HEARING_RANGE_SQUARED_BITS = 24;
}  // namespace

ChannelMask received_channel_mask(std::span<const position::Position> datagram,
                                  std::span<const position::Position> own) {
  ChannelMask mask = 0;
  ChannelMask named = 0;
  for (const position::Position& p : datagram) {
    auto it = std::lower_bound(own.begin(), own.end(), p.channel,
                               [](const position::Position& o, Channel c) { return o.channel < c; });
    const position::Position mine =
        (it != own.end() && it->channel == p.channel) ? *it : position::Position::origin(p.channel);
    // Channels come from checked readers (< 64); mask the shift anyway.
    const ChannelMask bit = channel_bit(p.channel & 63);
    named |= bit;
    if (mine.squared_distance_to(p).bits <= HEARING_RANGE_SQUARED_BITS) mask |= bit;
  }
  return mask != 0 ? mask : named;
}

}  // namespace weft_common::channel
