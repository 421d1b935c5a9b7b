/*
 * Turns each 480-sample frame into a speech probability. The frame is high-passed into the
 * 1728-sample history. Band energies come from the newest 960 samples, and per-band correlations
 * from the same window delayed by the pitch period. A cepstrum of the log band energies enters an
 * 8-frame ring. Features 0..21 hold the cepstrum with the first six replaced by three-frame sums,
 * 22..27 and 28..33 hold first and second differences, 34..39 the pitch correlation DCT, 40 the
 * period and 41 the variability. A silent frame returns before the ring or the network changes.
 */
#include "voice_detector/vad.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace voice_detector::vad {
namespace {

using Spectrum = std::array<std::complex<float>, kFreqSize>;
using Bands = std::array<float, kNbBands>;

// Triangular band weights: bin j of an interval with n bins adds (1 - j/n) of
// its value to the lower band and j/n to the upper one; the end bands doubled.
template <class Value>
void band_sum(Bands& out, Value value) {
  Bands sum{};
  for (size_t b = 0; b + 1 < kNbBands; ++b) {
    // Edges are in units of 4 bins. For example, edges 8 and 10 give start 32 and n = 8, and bin
    // 36 adds 0.5 to each band. Bins 0..399 are read.
    const int start = kBandEdges[b] * 4;
    const int n = (kBandEdges[b + 1] - kBandEdges[b]) * 4;
    for (int j = 0; j < n; ++j) {
      const float frac = static_cast<float>(j) / n;
      const float v = value(start + j);
      sum[b] += (1.0f - frac) * v;
      sum[b + 1] += frac * v;
    }
  }
  // The end bands receive only one side of a triangle, so they are doubled.
  sum[0] *= 2.0f;
  sum[kNbBands - 1] *= 2.0f;
  out = sum;
}

void band_energy(Bands& out, const Spectrum& x) {
  band_sum(out, [&](int k) { return x[k].real() * x[k].real() + x[k].imag() * x[k].imag(); });
}

void band_corr(Bands& out, const Spectrum& x, const Spectrum& p) {
  band_sum(out, [&](int k) { return x[k].real() * p[k].real() + x[k].imag() * p[k].imag(); });
}

}  // namespace

VadState::VadState() : VadState(rnn::RnnState()) {}

// Calling common() here builds the shared tables before the first frame.
VadState::VadState(rnn::RnnState rnn) : rnn_(std::move(rnn)) { common(); }

VadState VadState::from_model_owned(rnn::RnnModel model) {
  return VadState(rnn::RnnState(std::make_unique<const rnn::RnnModel>(std::move(model))));
}

void VadState::spectrum(const float* samples, Spectrum& out) {
  const CommonState& c = common();
  for (size_t i = 0; i < kWindowSize; ++i) windowed_[i] = samples[i] * c.window[i];
  fft_.forward(windowed_, out);
  // Scales the spectrum by 1/960.
  for (auto& bin : out) bin /= static_cast<float>(kWindowSize);
}

float VadState::process_frame(std::span<const float> samples) {
  if (samples.size() != kFrameSize)
    throw std::invalid_argument("voice detector frames are 480 samples");

  // 1. High-pass into the history.
  std::copy(history_.begin() + kFrameSize, history_.end(), history_.begin());
  float* fresh = history_.data() + kPitchBufSize - kFrameSize;
  constexpr float a0 = -1.99599f, a1 = 0.99600f, b0 = -2.0f, b1 = 1.0f;
  for (size_t i = 0; i < kFrameSize; ++i) {
    const float x = samples[i];
    const float y = x + highpass_[0];
    // A transposed direct-form filter with numerator 1 - 2z^-1 + z^-2, a double zero at DC. Its
    // state in highpass_ carries across frames.
    highpass_[0] = static_cast<float>(highpass_[1] + (b0 * static_cast<double>(x) - a0 * static_cast<double>(y)));
    highpass_[1] = static_cast<float>(b1 * static_cast<double>(x) - a1 * static_cast<double>(y));
    fresh[i] = y;
  }

  // 2, 3. Spectrum and band energies of the last two frames.
  spectrum(history_.data() + kPitchBufSize - kWindowSize, x_);
  Bands ex;
  band_energy(ex, x_);

  // 4, 5. Pitch and the pitch-delayed spectrum.
  const pitch::PitchResult pitch = pitch_.process(history_);
  // The delayed window starts period samples earlier. With period at most 768, the start 1728 -
  // 960 - period stays at or above 0.
  spectrum(history_.data() + kPitchBufSize - kWindowSize - pitch.period, p_);
  Bands ep, exp;
  band_energy(ep, p_);
  band_corr(exp, x_, p_);

  // 6. Pitch correlation features.
  std::array<float, kNbFeatures> features{};
  for (size_t b = 0; b < kNbBands; ++b)
    exp[b] = static_cast<float>(exp[b] / std::sqrt(0.001 + ex[b] * ep[b]));
  Bands tmp;
  dct(tmp, exp);
  for (size_t i = 0; i < 6; ++i) features[34 + i] = tmp[i];
  features[34] = static_cast<float>(features[34] - 1.3);
  features[35] = static_cast<float>(features[35] - 0.9);
  // A period of 300 maps to 0, and 768 maps to 4.68.
  features[40] = static_cast<float>(0.01 * (pitch.period - 300));

  // 7, 8. Log spectrum; nothing more for a silent frame.
  Bands ly;
  float log_max = -2.0f, follow = -2.0f, e = 0.0f;
  for (size_t b = 0; b < kNbBands; ++b) {
    float l = static_cast<float>(std::log10(0.01 + ex[b]));
    // Each band's log is lifted to within 7 of the running maximum and 1.5 of a follower that
    // decays by 1.5 per band.
    l = std::max(log_max - 7.0f, std::max(follow - 1.5f, l));
    log_max = std::max(log_max, l);
    follow = std::max(follow - 1.5f, l);
    ly[b] = l;
    e += ex[b];
  }
  // Returning here skips the ring write and the network, so both keep their state.
  if (e < 0.04f) return 0.0f;

  // 9, 10. Cepstrum into the ring, and its deltas.
  Bands& c0 = ring_[ring_index_];
  dct(c0, ly);
  c0[0] -= 12.0f;
  c0[1] -= 4.0f;
  // c1 and c2 are the previous two frames, read before the index advances. Until they are filled
  // they are zeros.
  const Bands& c1 = ring_[(ring_index_ + kCepsMem - 1) % kCepsMem];
  const Bands& c2 = ring_[(ring_index_ + kCepsMem - 2) % kCepsMem];
  ring_index_ = (ring_index_ + 1) % kCepsMem;
  std::copy(c0.begin(), c0.end(), features.begin());
  for (size_t i = 0; i < 6; ++i) {
    features[i] = c0[i] + c1[i] + c2[i];
    features[kNbBands + i] = c0[i] - c2[i];
    features[kNbBands + 6 + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }

  // 11. Spectral variability.
  float variability = 0.0f;
  // For each stored cepstrum, takes the squared distance to its nearest other entry; the sum is
  // averaged over 8 below.
  for (size_t i = 0; i < kCepsMem; ++i) {
    float min_dist = 1e15f;
    for (size_t j = 0; j < kCepsMem; ++j) {
      if (j == i) continue;
      float dist = 0.0f;
      for (size_t k = 0; k < kNbBands; ++k) {
        const float d = ring_[i][k] - ring_[j][k];
        dist += d * d;
      }
      min_dist = std::min(min_dist, dist);
    }
    variability += min_dist;
  }
  features[41] = static_cast<float>(variability / kCepsMem - 2.1);

  // 12. The network.
  return rnn_.compute_vad(features);
}

}  // namespace voice_detector::vad
