// Tables shared by every voice detector in the process, and the constants of
// RNNoise's band layout.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace voice_detector {

inline constexpr size_t kFrameSize = 480;           // 10 ms at 48 kHz
inline constexpr size_t kWindowSize = 960;          // two frames
inline constexpr size_t kFreqSize = 481;            // bins 0..480 of the real FFT
inline constexpr size_t kPitchBufSize = 1728;       // history the pitch search sees
inline constexpr size_t kNbBands = 22;
inline constexpr size_t kCepsMem = 8;
inline constexpr size_t kNbFeatures = 42;

// Band edges in units of 4 bins (RNNoise's 5 ms bands on the 960-point spectrum).
inline constexpr std::array<int, kNbBands> kBandEdges = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

// Built on first use (thread-safe) and kept for the life of the process.
struct CommonState {
  // w[i] = sin(pi/2 * sin^2(pi/2 * (i + 0.5) / 480)), symmetric.
  std::array<float, kWindowSize> window;
  // cos and sin of i * pi / 480: the split twiddles of the real FFT.
  std::array<float, kFrameSize> twiddle_cos;
  std::array<float, kFrameSize> twiddle_sin;
  // (band b, coefficient k) at b * 22 + k: cos((b + 0.5) k pi / 22), x sqrt(0.5) for k = 0.
  std::array<float, kNbBands * kNbBands> dct_table;
};

const CommonState& common();

// output[k] = sqrt(2/22) * sum_b input[b] * table(b, k).
void dct(std::span<float, kNbBands> output, std::span<const float, kNbBands> input);

}  // namespace voice_detector
