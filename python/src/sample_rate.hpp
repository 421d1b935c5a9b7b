#pragma once
// A caller's sample rate as a parameter: an int that the resamplers convert
// to and from 48 kHz (188..=12288000 Hz). Any other rate is refused while
// the arguments are converted, with ValueError "sample rate {} Hz is not
// supported; must be in range 188..=12288000", so no config, encoder,
// decoder or APM effect is made for audio that every conversion would drop.

#include <cstdint>

#include "audio/resampler.hpp"
#include "kit/convert.hpp"

namespace ravo_voice {

struct SampleRate {
  std::uint32_t hz;
};

}  // namespace ravo_voice

namespace ravo_voice::kit {

template <>
struct Convert<SampleRate> {
  static SampleRate from(PyObject* o) {
    const auto hz = Convert<std::uint32_t>::from(o);
    if (!vesk::audio::resampler::is_supported_rate(hz)) {
      throw PyErr::value_error(vesk::audio::resampler::unsupported_rate_text(hz));
    }
    return {hz};
  }
};

}  // namespace ravo_voice::kit
