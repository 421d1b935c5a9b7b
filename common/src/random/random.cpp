/*
 * Implements the getrandom-backed system source, fill's abort on failure, and two draws built on
 * fill: a float from 0 to 1 and the hex client identifier.
 */
#include "random/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace weft_common::random {

namespace {

class SystemRandom final : public RandomSource {
 public:
  bool try_fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // Short reads continue from where they stopped; EINTR and a zero count both retry, and any
      // other error fails the whole fill.
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  }
};

// Little-endian load of width bytes, for example {00,01,02,03} gives 0x03020100.
std::uint32_t load_le(const std::uint8_t* p, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

void RandomSource::fill(std::span<std::uint8_t> out) {
  if (try_fill(out)) return;
  std::fputs("unable to source randomness\n", stderr);
  std::abort();
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

float random_f32(RandomSource& source) {
  std::uint8_t bytes[4];
  source.fill(bytes);
  std::uint32_t u;
  std::memcpy(&u, bytes, sizeof u);  // native byte order
  // The conversion rounds to nearest-even; the scaling by 2^-32 is exact.
  return static_cast<float>(u) * 0x1p-32f;
}

std::string random_uuid_v4(RandomSource& source) {
  std::uint8_t b[16];
  source.fill(b);
  // For example b[6]=0x06 becomes 0x40, printed as "0740" because load_le puts b[7] first.
  b[6] = static_cast<std::uint8_t>((b[6] & 0xB0) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x40) | 0x80);
  // Holds 37 characters (32 hex digits plus five dashes) and the terminating NUL.
  char text[38];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X-%08X", load_le(b, 4), load_le(b + 4, 2),
                load_le(b + 6, 2), load_le(b + 8, 2), load_le(b + 10, 2), load_le(b + 12, 4));
  return std::string(text, 37);
}

}  // namespace weft_common::random
