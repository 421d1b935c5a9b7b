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
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
  if (scaled < 0) rounded = -rounded;
  // Wrap modulo 2^32 in floating point (fmod is exact) so that no
  // out-of-range double is ever converted to an integer.
  const double wrapped = std::fmod(rounded, 4294967296.0);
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

namespace {

std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + json_kind(v) + ", expected " + std::string(expected);
}

Expected<Fixed, std::string> fixed_from_json(const nlohmann::json& v) {
  const nlohmann::json* raw = nullptr;
  if (v.is_object()) {
    auto it = v.find("bits");
    if (it == v.end()) return unexpected(std::string("missing field `bits`"));
    raw = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return unexpected(std::string("invalid length 0, expected tuple struct I28F4 with 1 element"));
    if (v.size() > 1) return unexpected(std::string("trailing characters"));
    raw = &v[0];
  } else {
    return unexpected(invalid_type(v, "struct I28F4"));
  }
  if (!raw->is_number_integer()) return unexpected(invalid_type(*raw, "i32"));
  if (raw->is_number_unsigned()) {
    if (raw->get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int32_t>::max()})
      return unexpected("invalid value: " + json_kind(*raw) + ", expected i32");
  } else {
    const auto s = raw->get<std::int64_t>();
    if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max())
      return unexpected("invalid value: " + json_kind(*raw) + ", expected i32");
  }
  return Fixed{static_cast<std::int32_t>(raw->get<std::int64_t>())};
}

Expected<channel::Channel, std::string> channel_from_json(const nlohmann::json& v) {
  if (!v.is_number_integer()) return unexpected(invalid_type(v, "u8"));
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 255 : true)
    return unexpected("invalid value: " + json_kind(v) + ", expected u8");
  const auto c = v.get<std::uint64_t>();
  if (!channel::is_valid_channel(static_cast<unsigned>(c)))
    return unexpected(std::string(channel::InvalidChannelError::text()));
  return static_cast<channel::Channel>(c);
}

}  // namespace

Expected<Position, std::string> position_from_json(const nlohmann::json& value) {
  const nlohmann::json *jx, *jy, *jz, *jc;
  if (value.is_object()) {
    for (const char* key : {"x", "y", "z", "channel"})
      if (!value.contains(key)) return unexpected("missing field `" + std::string(key) + "`");
    jx = &value["x"], jy = &value["y"], jz = &value["z"], jc = &value["channel"];
  } else if (value.is_array()) {
    if (value.size() != 4)
      return unexpected("invalid length " + std::to_string(value.size()) +
                        ", expected struct Position with 4 elements");
    jx = &value[0], jy = &value[1], jz = &value[2], jc = &value[3];
  } else {
    return unexpected(invalid_type(value, "struct Position"));
  }
  auto x = fixed_from_json(*jx);
  if (!x) return unexpected(x.error());
  auto y = fixed_from_json(*jy);
  if (!y) return unexpected(y.error());
  auto z = fixed_from_json(*jz);
  if (!z) return unexpected(z.error());
  auto c = channel_from_json(*jc);
  if (!c) return unexpected(c.error());
  return Position{*x, *y, *z, *c};
}

}  // namespace weft_common::position
