/*
 * Converts float coordinates to the 28.4 fixed point of Fixed and computes squared distances
 * between positions without integer overflow. from_f32 rounds and wraps entirely in double, so no
 * out-of-range value is converted to an integer. Position::make applies it to each axis and
 * refuses the whole position if any axis fails. squared_distance_to widens to 64 bits, saturates,
 * and answers in the same fixed point.
 */
#include "position.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace weft_common::position {

std::optional<Fixed> Fixed::from_f32(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  // x16 is exact in double for every finite float.
  const double scaled = static_cast<double>(value) * 16.0;
  const double magnitude = std::fabs(scaled);
  double rounded = std::floor(magnitude);
  const double fraction = magnitude - rounded;
  // Ties go to even on the magnitude: 0.09375 scales to 1.5 and rounds to 2, while 0.15625 scales
  // to 2.5 and stays 2.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
  if (scaled < 0) rounded = -rounded;
  // Wrap modulo 2^32 in floating point (fmod is exact) so that no
  // out-of-range double is ever converted to an integer.
  const double wrapped = std::fmod(rounded, 4294967296.0);
  // wrapped lies strictly within ±2^32, so it fits int64; the unsigned conversion then wraps, e.g.
  // 2^31 (from 134217728.0f) ends as INT32_MIN.
  const auto as_u32 = static_cast<std::uint32_t>(static_cast<std::int64_t>(wrapped));
  return Fixed{static_cast<std::int32_t>(as_u32)};
}

std::optional<Position> Position::make(channel::Channel channel, float x, float y, float z) {
  auto fx = Fixed::from_f32(x);
  auto fy = Fixed::from_f32(y);
  auto fz = Fixed::from_f32(z);
  if (!fx || !fy || !fz) return std::nullopt;
  return Position{*fx, *fy, *fz, channel};
}

namespace {

std::int64_t saturating_difference(std::int32_t a, std::int32_t b) {
  const std::int64_t d = std::int64_t{a} - std::int64_t{b};
  // Clamping keeps each square at most 2^62, so a single product cannot overflow int64; only the
  // sums need saturation.
  return std::clamp<std::int64_t>(d, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Both operands are squares, never negative.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

Fixed Position::squared_distance_to(const Position& other) const {
  const std::int64_t dx = saturating_difference(x.bits, other.x.bits);
  const std::int64_t dy = saturating_difference(y.bits, other.y.bits);
  const std::int64_t dz = saturating_difference(z.bits, other.z.bits);
  std::int64_t sum = saturating_add(dx * dx, dy * dy);
  sum = saturating_add(sum, dz * dz);
  // Squaring raw values leaves 8 fractional bits and the shift brings that back to 4, truncating:
  // a raw difference of 19 gives 361 >> 4 = 22.
  const std::int64_t shifted = sum >> 4;
  return Fixed{static_cast<std::int32_t>(
      std::min<std::int64_t>(shifted, std::numeric_limits<std::int32_t>::max()))};
}

nlohmann::json to_json(const Position& position) {
  return nlohmann::json{{"x", {{"bits", position.x.bits}}},
                        {"y", {{"bits", position.y.bits}}},
                        {"z", {{"bits", position.z.bits}}},
                        {"channel", position.channel}};
}

}  // namespace weft_common::position
