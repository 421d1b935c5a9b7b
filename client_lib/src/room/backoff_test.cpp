/*
 * Checks the tier schedule from a fixed start 1000 s after the clock's epoch, with a random source
 * that always returns the same bits, so every delay is exact. One test retries at once after each
 * delay; the other lets quiet time pass.
 */
#include "room/backoff.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace weft_client_lib::room {
namespace {

using namespace std::chrono_literals;
using Clock = TieredBackoff::Clock;

// Always draws the same 32 bits: 0 gives the factor 0.9, all ones 1.1.
class FixedRandom final : public weft_common::random::RandomSource {
 public:
  explicit FixedRandom(std::uint32_t bits) : bits_(bits) {}
  bool try_fill(std::span<std::uint8_t> out) override {
    // Repeats the four bytes of bits_ in memory order; for all zeros or all ones that order makes
    // no difference.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = reinterpret_cast<const std::uint8_t*>(&bits_)[i % 4];
    return true;
  }

 private:
  std::uint32_t bits_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(TieredBackoff, QuickFailuresClimbTheTiersWithinTheFactor) {
  // Nine attempts: the tier stops at 6, so the last three are all 2 s.
  const double tiers[] = {0.0, 0.1, 0.2, 0.2, 0.5, 1.0, 2.0, 2.0, 2.0};
  for (std::uint32_t bits : {0u, 0xFFFFFFFFu}) {
    const double factor = bits ? 1.1 : 0.9;  // the random float reaches 1.0
    FixedRandom random(bits);
    auto now = Clock::time_point{} + 1000s;
    TieredBackoff backoff(now);
    for (double tier : tiers) {
      const auto delay = backoff.get_delay(now, random);
      EXPECT_NEAR(seconds(delay), tier * factor, 1e-6);
      // No time passes after the delay ran out, so no period is forgiven.
      now += delay;  // the next attempt fails at once
    }
  }
}

TEST(TieredBackoff, EveryFiveQuietSecondsForgiveATier) {
  FixedRandom random(0);
  auto now = Clock::time_point{} + 1000s;
  TieredBackoff backoff(now);
  for (int i = 0; i < 7; ++i) now += backoff.get_delay(now, random);
  EXPECT_EQ(backoff.tier(), 6u);
  now += 12s;  // min(6 + 1, 6) - 2 = 4
  EXPECT_NEAR(seconds(backoff.get_delay(now, random)), 0.45, 1e-6);
  // The last delay ended 0.45 s after the previous now, so 39.55 s pass: 7 periods against a
  // raised tier of 5, hence tier 0.
  now += 40s;
  EXPECT_EQ(backoff.get_delay(now, random), Clock::duration::zero());
}

}  // namespace
}  // namespace weft_client_lib::room
