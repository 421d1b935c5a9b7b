// PitchFinder: RNNoise's pitch analysis (downsampling, LPC whitening, coarse
// and fine correlation search, octave-error removal) on the detector's
// 1728-sample history. Keeps its scratch buffers and the previous frame's
// period and gain; allocates nothing per frame. One thread at a time.
#pragma once

#include <array>
#include <span>

#include "voice_detector/common.hpp"

namespace voice_detector::pitch {

inline constexpr int kMinPeriod = 60;
inline constexpr int kMaxPeriod = 768;

struct PitchResult {
  int period;  // 60..768 samples at 48 kHz
  float gain;
};

class PitchFinder {
 public:
  PitchResult process(std::span<const float, kPitchBufSize> history);

  int last_period() const { return last_period_; }
  float last_gain() const { return last_gain_; }

 private:
  static constexpr size_t kDown = kPitchBufSize / 2;       // 864
  static constexpr size_t kFrame = 480;                    // half-rate frame
  static constexpr int kSearch = kMaxPeriod - 3 * kMinPeriod;  // 588

  void downsample(std::span<const float, kPitchBufSize> x);
  int search();
  float remove_doubling(int& period);

  std::array<float, kDown> down_{};               // downsampled, whitened history
  std::array<float, kFrame / 2> x4_{};            // 240: frame, decimated again
  std::array<float, (kWindowSize + kSearch) / 4> y4_{};  // 387: history, decimated again
  std::array<float, kSearch / 2> xcorr_{};        // 294
  std::array<float, kMaxPeriod / 2 + 1> yy_{};    // 385: energies by lag
  int last_period_ = 0;
  float last_gain_ = 0.0f;
};

}  // namespace voice_detector::pitch
