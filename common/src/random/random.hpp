#pragma once
// Everything random in the system comes from the operating system's random
// source (getrandom), read at the moment it is needed; nothing is cached.
// Functions that draw take a RandomSource so that tests can inject bytes; by
// default they use the process-wide system source.
//
// system_random() is created once on first use (thread-safe) and never
// released; it may be used from any thread without a lock. The system source
// is not expected to fail; when it does, fill() stops the process with
// "unable to source randomness" (there is no recovery path). Callers that
// can report the failure instead (the end-to-end encryption) use try_fill().

#include <cstdint>
#include <span>
#include <string>

namespace weft_common::random {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`; false when the source fails (the bytes are then
  // unspecified).
  virtual bool try_fill(std::span<std::uint8_t> out) = 0;
  // Fills all of `out`, or stops the process with "unable to source
  // randomness" when the source fails.
  void fill(std::span<std::uint8_t> out);
};

// The process-wide handle of the operating system's random source.
RandomSource& system_random();

// A float from 0 to 1 inclusive: 32 random bits (native order) rounded to the
// nearest float and scaled by 2^-32, so the 128 largest draws give 1.0.
float random_f32(RandomSource& source = system_random());

// A 37-character opaque client identifier in the shape 8-4-4-4-4-8 of
// upper-case hex digits (not an RFC 4122 UUID; the masks and grouping are
// what the room servers have always been sent).
std::string random_uuid_v4(RandomSource& source = system_random());

}  // namespace weft_common::random
