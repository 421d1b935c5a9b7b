#pragma once
// The spatial position of one sender on one channel. Coordinates are 28.4
// fixed point: a signed 32-bit raw value r stands for r/16. Plain values, any
// thread.
//
// Position lists are kept ordered by channel with at most one entry per
// channel, so that an entry is found by binary search; a media datagram
// carries at most 12 (MAX_DATAGRAM_POSITIONS).

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "channel.hpp"

namespace weft_common::position {

inline constexpr std::size_t MAX_DATAGRAM_POSITIONS = 12;

// One coordinate: raw value = coordinate x 16.
struct Fixed {
  std::int32_t bits = 0;

  // f32 -> raw, rounding to nearest with ties to even and wrapping modulo
  // 2^32 when the result does not fit. NaN and infinities have no raw form:
  // nullopt.
  static std::optional<Fixed> from_f32(float value);
  float to_f32() const { return static_cast<float>(bits) / 16.0f; }

  friend bool operator==(Fixed, Fixed) = default;
};

struct Position {
  Fixed x;
  Fixed y;
  Fixed z;
  channel::Channel channel = 0;

  // Builds a position from floats. The channel is not checked (callers refuse
  // 64 and above first). A NaN or infinite coordinate is refused: nullopt.
  static std::optional<Position> make(channel::Channel channel, float x, float y, float z);
  static Position origin(channel::Channel channel) { return Position{{}, {}, {}, channel}; }

  // Squared distance in the same fixed point: per-axis saturating 32-bit
  // differences, squares summed with 64-bit saturation, shifted right by 4
  // and clamped to INT32_MAX. Channels are not compared.
  Fixed squared_distance_to(const Position& other) const;

  friend bool operator==(const Position&, const Position&) = default;
};

// JSON value form, as in the room hello's diagnostic dump:
// {"channel": c, "x": {"bits": r}, "y": {"bits": r}, "z": {"bits": r}}
// (nlohmann::json objects keep their keys sorted). Positions are read from
// JSON text by the room JSON input (api/json_input.hpp), whose reader also
// refuses repeated keys.
nlohmann::json to_json(const Position& position);

}  // namespace weft_common::position
