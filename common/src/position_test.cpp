/*
 * Table tests for the fixed-point conversion, the squared distance, the received channel mask
 * built from a datagram's positions against the room's own, and the JSON form of a position.
 * Expected results are written as raw bit values, so the rounding, wrapping and truncation can be
 * read off directly.
 */
#include "position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "channel.hpp"

namespace weft_common::position {
namespace {

struct ConversionCase {
  float value;
  std::int32_t bits;
};

class FloatToFixed : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(FloatToFixed, RoundsHalfToEvenAndWraps) {
  auto fixed = Fixed::from_f32(GetParam().value);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->bits, GetParam().bits) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FloatToFixed,
    ::testing::Values(ConversionCase{0.03125f, 0}, ConversionCase{0.09375f, 2}, ConversionCase{0.15625f, 2},
                      ConversionCase{-0.09375f, -2}, ConversionCase{-0.15625f, -2}, ConversionCase{-0.0f, 0},
                      ConversionCase{0.0f, 0}, ConversionCase{1.0f, 16}, ConversionCase{-1.0f, -16},
                      ConversionCase{0.03f, 0}, ConversionCase{0.04f, 1},
                      ConversionCase{std::numeric_limits<float>::denorm_min(), 0},
                      ConversionCase{-std::numeric_limits<float>::denorm_min(), 0},
                      ConversionCase{134217720.0f, 2147483520},
                      ConversionCase{134217728.0f, std::numeric_limits<std::int32_t>::min()},
                      ConversionCase{-134217728.0f, std::numeric_limits<std::int32_t>::min()},
                      ConversionCase{268435456.0f, 0}, ConversionCase{268435488.0f, 512},
                      // Far out of range: wraps modulo 2^32 without UB.
                      ConversionCase{std::numeric_limits<float>::max(), 0},
                      ConversionCase{805306368.0f, 0}, ConversionCase{-268435488.0f, -512}));

TEST(FloatToFixed, RefusesNanAndInfinity) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(Fixed::from_f32(bad));
    // A single bad axis is enough for Position::make to refuse the whole position.
    EXPECT_FALSE(Position::make(1, 0.0f, bad, 0.0f));
  }
  auto p = Position::make(3, 1.0f, 2.0f, -0.5f);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Position{{16}, {32}, {-8}, 3}));
}

struct DistanceCase {
  std::int32_t ax, ay, az, bx, by, bz;
  std::int32_t bits;
};

class SquaredDistance : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(SquaredDistance, SaturatesAndTruncates) {
  const auto& c = GetParam();
  // The two positions sit on different channels and every case is checked both ways, so the result
  // may depend on neither channel nor order.
  Position a{{c.ax}, {c.ay}, {c.az}, 0}, b{{c.bx}, {c.by}, {c.bz}, 7};
  EXPECT_EQ(a.squared_distance_to(b).bits, c.bits);
  EXPECT_EQ(b.squared_distance_to(a).bits, c.bits);
}

constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
constexpr auto MAX = std::numeric_limits<std::int32_t>::max();

// MIN against MAX differs by 2^32-1 on an axis, which saturates before squaring; the final value
// then exceeds the int32 range and clamps to MAX. A difference of 3 gives 9 >> 4 = 0, showing the
// truncation.
INSTANTIATE_TEST_SUITE_P(Table, SquaredDistance,
                         ::testing::Values(DistanceCase{0, 0, 0, 16, 0, 0, 16}, DistanceCase{0, 0, 0, 16, 16, 0, 32},
                                           DistanceCase{0, 0, 0, 0, 0, 0, 0}, DistanceCase{0, 0, 0, 19, 0, 0, 22},
                                           DistanceCase{0, 0, 0, 20, 0, 0, 25}, DistanceCase{0, 0, 0, 3, 0, 0, 0},
                                           DistanceCase{MIN, 0, 0, MAX, 0, 0, MAX},
                                           DistanceCase{MIN, MIN, MIN, MAX, MAX, MAX, MAX}));

std::vector<Position> positions(std::initializer_list<Position> list) { return list; }

// Going by the table, a datagram channel is kept when its position is within range of any of the
// room's own positions, whatever their channel (channel 5 at the origin is heard through own
// channel 1). Raw squared sums up to 399 are inside and 400 is not. When no datagram position is
// in range, the mask names every channel in the datagram; an empty datagram gives 0.
TEST(ReceivedChannelMask, HearingRangeAndFallback) {
  const auto own = positions({Position{{0}, {0}, {0}, 1}, Position{{160}, {0}, {0}, 4}});
  struct Case {
    std::vector<Position> datagram;
    channel::ChannelMask mask;
  } cases[] = {
      {positions({Position{{19}, {0}, {0}, 3}}), 1u << 3},                      // 1.1875: inside
      {positions({Position{{20}, {0}, {0}, 3}, Position{{0}, {0}, {0}, 1}}), 1u << 1},  // 1.25: outside
      {positions({Position{{20}, {0}, {0}, 1}, Position{{0}, {0}, {0}, 5}, Position{{400}, {0}, {0}, 4}}), 1u << 5},
      // Only too-far positions: every channel named.
      {positions({Position{{100}, {0}, {0}, 1}, Position{{100}, {0}, {0}, 5}}), (1u << 1) | (1u << 5)},
      {positions({Position{{165}, {12}, {0}, 4}}), 1u << 4},  // near the room's own position on 4
      {positions({Position{{11}, {11}, {11}, 63}}), channel::ChannelMask{1} << 63},  // sum 363 <= 399
      {positions({Position{{12}, {12}, {12}, 2}}), 1u << 2},  // sum 432: outside, fallback
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(channel::received_channel_mask(c.datagram, own), c.mask);
}

// nlohmann::json sorts object keys, so "channel" comes first in the dump.
TEST(PositionJson, WritesSortedObject) {
  EXPECT_EQ(to_json(Position{{16}, {-1}, {0}, 9}).dump(),
            R"({"channel":9,"x":{"bits":16},"y":{"bits":-1},"z":{"bits":0}})");
}

}  // namespace
}  // namespace weft_common::position
