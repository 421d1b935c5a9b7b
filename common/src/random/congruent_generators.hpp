#pragma once
// MCG31: a 31-bit linear congruential generator,
//   state = (state x 20501397 + increment) mod 2^31,
// with an odd increment fixed at creation. The audio engine draws its effect
// identifiers from one process-wide instance (and asks again on 0).
// No internal locking: a shared instance sits behind its owner's mutex.

#include <cstdint>

#include "random/random.hpp"

namespace weft_common::congruent_generators {

class MCG31 {
 public:
  static constexpr std::uint32_t MULTIPLIER = 20501397;

  // Seeds from `source`: increment = upper 32 bits of one random u64 (native
  // order) with bit 0 set; state = another random u64 shifted right by 33.
  explicit MCG31(random::RandomSource& source = random::system_random());
  // A known seed; `increment` is made odd.
  MCG31(std::uint32_t increment, std::uint32_t state) : increment_(increment | 1u), state_(state & MASK) {}

  // The successor of the current state (never the seed itself).
  std::uint32_t next() {
    state_ = (state_ * MULTIPLIER + increment_) & MASK;
    return state_;
  }

  std::uint32_t increment() const { return increment_; }
  std::uint32_t state() const { return state_; }

 private:
  static constexpr std::uint32_t MASK = 0x7FFFFFFF;
  std::uint32_t increment_;
  std::uint32_t state_;
};

}  // namespace weft_common::congruent_generators
