/*
 * Picks the next reconnect delay: each call raises the tier by one, capped at the last, then
 * lowers it by the whole 5-second periods since the previous delay ran out, and scales that tier's
 * seconds by a random factor. The delay's end is kept as the start of the next count.
 */
#include "room/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace weft_client_lib::room {

TieredBackoff::TieredBackoff(Clock::time_point now) {
  // A steady clock near its epoch cannot go back 5 s; then start at now.
  last_ = now.time_since_epoch() >= kPeriod ? now - kPeriod : now;
}

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now,
                                                         weft_common::random::RandomSource& random) {
  const auto since = now > last_ ? now - last_ : Clock::duration::zero();
  const auto since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Single precision on purpose: the schedule only needs whole periods.
  const float periods_f = static_cast<float>(since_ns) / 5e9f;
  std::uint64_t periods = 0;
  // Saturates rather than casting a float beyond the integer's range, which is undefined.
  if (periods_f >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) {
    periods = std::numeric_limits<std::uint64_t>::max();
  } else if (periods_f > 0) {
    periods = static_cast<std::uint64_t>(periods_f);
  }
  const std::uint64_t raised = std::min<std::uint64_t>(tier_ + 1, kTiers.size() - 1);
  // E.g. tier 6 after 12 quiet seconds: raised stays 6, 2.4 periods count as 2, so tier 4.
  tier_ = raised > periods ? raised - periods : 0;

  const float factor = 0.9f + 0.2f * weft_common::random::random_f32(random);
  const double seconds = kTiers[tier_] * static_cast<double>(factor);
  const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  last_ = now + delay;
  return delay;
}

}  // namespace weft_client_lib::room
