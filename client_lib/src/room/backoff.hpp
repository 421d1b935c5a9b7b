// The room's reconnect delay, taken before every connect attempt (the first
// included): tiers of 0, 0.1, 0.2, 0.2, 0.5, 1 and 2 seconds, each drawn
// with a factor of 0.9 to 1.1 (inclusive: the random float may be 1.0).
// Quick failures climb one tier per attempt; every whole 5 seconds that pass
// after a delay ran out lowers the tier by one, so a room whose session
// lasted 30 s or more reconnects at once.
//
// One per room, under the room's back-off lock; never reset. The clock and
// the random source are passed in so tests can fix both.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "random/random.hpp"

namespace weft_client_lib::room {

class TieredBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Delay table in seconds, indexed by tier.
  static constexpr std::array<double, 7> kTiers = {0.0, 0.1, 0.2, 0.2, 0.5, 1.0, 2.0};
  // One tier is forgiven per this much time after a delay ran out.
  static constexpr std::chrono::seconds kPeriod{5};

  // Tier 0, last delay ended 5 s before `now`, so the first delay is zero.
  explicit TieredBackoff(Clock::time_point now);

  // The next delay; moves the tier and the end of the last delay.
  Clock::duration get_delay(Clock::time_point now, weft_common::random::RandomSource& random);

  std::uint64_t tier() const { return tier_; }

 private:
  std::uint64_t tier_ = 0;
  Clock::time_point last_;
};

}  // namespace weft_client_lib::room
