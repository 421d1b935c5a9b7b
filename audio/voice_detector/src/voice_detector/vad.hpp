// VadState: one stream's voice detector. It turns 10 ms of mono 48 kHz audio
// at 16-bit scale into a speech probability, with RNNoise's feature
// computation (band energies, pitch correlation, cepstrum and its deltas,
// spectral variability) and the voice-activity branch of its network.
//
// Owns its history, filter, FFT plan, pitch finder and network state; nothing
// is allocated per frame. One thread at a time (its owner holds it under the
// pipeline lock); move-only.
#pragma once

#include <array>
#include <complex>
#include <memory>
#include <span>

#include "voice_detector/common.hpp"
#include "voice_detector/pitch.hpp"
#include "voice_detector/real_fft.hpp"
#include "voice_detector/rnn.hpp"

namespace voice_detector::vad {

class VadState {
 public:
  // On the built-in model; starts from silence.
  VadState();
  // On an owned model (throws std::invalid_argument when its shapes do not fit).
  static VadState from_model_owned(rnn::RnnModel model);

  // Speech probability in [0, 1] for exactly 480 samples scaled to +-32768
  // (another length throws std::invalid_argument). A frame whose band energy
  // sums below 0.04 gives exactly 0.0 and leaves the network state and the
  // cepstral ring as they were.
  float process_frame(std::span<const float> samples);

  const rnn::RnnState& rnn() const { return rnn_; }
  const pitch::PitchFinder& pitch() const { return pitch_; }
  size_t ring_index() const { return ring_index_; }
  const std::array<std::array<float, kNbBands>, kCepsMem>& cepstral_ring() const { return ring_; }

 private:
  explicit VadState(rnn::RnnState rnn);

  using Spectrum = std::array<std::complex<float>, kFreqSize>;
  // Window, transform and scale 960 samples.
  void spectrum(const float* samples, Spectrum& out);

  std::array<float, kPitchBufSize> history_{};
  std::array<float, 2> highpass_{};
  RealFft fft_;
  pitch::PitchFinder pitch_;
  rnn::RnnState rnn_;
  std::array<std::array<float, kNbBands>, kCepsMem> ring_{};
  size_t ring_index_ = 0;
  // Per-frame scratch.
  std::array<float, kWindowSize> windowed_{};
  Spectrum x_{};
  Spectrum p_{};
};

}  // namespace voice_detector::vad
