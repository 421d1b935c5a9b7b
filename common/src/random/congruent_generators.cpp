/*
 * Seeds MCG31 from a RandomSource: two native-order 8-byte draws give the odd increment and the
 * starting state.
 */
#include "random/congruent_generators.hpp"

#include <cstring>

namespace weft_common::congruent_generators {

namespace {

std::uint64_t draw_u64(random::RandomSource& source) {
  std::uint8_t bytes[8];
  source.fill(bytes);
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);  // native byte order
  return v;
}

}  // namespace

MCG31::MCG31(random::RandomSource& source) {
  increment_ = static_cast<std::uint32_t>(draw_u64(source) >> 32) | 1u;
  // Shifting by 33 keeps 31 bits, so the state already lies below 2^31.
  state_ = static_cast<std::uint32_t>(draw_u64(source) >> 33);
}

}  // namespace weft_common::congruent_generators
