/*
 * Builds, on first use of common(), the analysis window, the FFT split twiddles and a 22-point DCT
 * table, and applies that DCT. The tables sit in a function-local static, so the first caller
 * builds them and every later caller reads the same copy.
 */
#include "voice_detector/common.hpp"

#include <cmath>
#include <numbers>

namespace voice_detector {
namespace {

CommonState build() {
  constexpr double pi = std::numbers::pi;
  CommonState s;
  for (size_t i = 0; i < kFrameSize; ++i) {
    const double inner = std::sin(0.5 * pi * (i + 0.5) / kFrameSize);
    const float w = static_cast<float>(std::sin(0.5 * pi * inner * inner));
    s.window[i] = w;
    // The window is symmetric, so only the first 480 values are computed; w[959 - i] is set equal
    // to w[i].
    s.window[kWindowSize - 1 - i] = w;
  }
  for (size_t i = 0; i < kFrameSize; ++i) {
    s.twiddle_cos[i] = static_cast<float>(std::cos(i * pi / kFrameSize));
    s.twiddle_sin[i] = static_cast<float>(std::sin(i * pi / kFrameSize));
  }
  for (size_t b = 0; b < kNbBands; ++b) {
    for (size_t k = 0; k < kNbBands; ++k) {
      double v = std::cos((b + 0.5) * k * pi / kNbBands);
      // Scaling the k = 0 column by sqrt(0.5), together with the sqrt(2/22) factor in dct, makes
      // this DCT-II orthonormal.
      if (k == 0) v *= std::sqrt(0.5);
      s.dct_table[b * kNbBands + k] = static_cast<float>(v);
    }
  }
  return s;
}

}  // namespace

const CommonState& common() {
  static const CommonState state = build();
  return state;
}

void dct(std::span<float, kNbBands> output, std::span<const float, kNbBands> input) {
  const CommonState& c = common();
  const double scale = std::sqrt(2.0 / kNbBands);
  for (size_t k = 0; k < kNbBands; ++k) {
    float sum = 0.0f;
    for (size_t b = 0; b < kNbBands; ++b) sum += input[b] * c.dct_table[b * kNbBands + k];
    output[k] = static_cast<float>(sum * scale);
  }
}

}  // namespace voice_detector
