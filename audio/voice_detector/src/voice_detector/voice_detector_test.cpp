/*
 * Tests the voice detector: its built-in int8 weights, the activation functions and a saturating
 * dense layer, the real FFT against a direct DFT, and the frame-by-frame VAD state on silence, on
 * a wrong frame length, and on speech and noise. The helper run cuts a signal into frames, scales
 * them to the 16-bit range and feeds them to process_frame in order, so the state carries over
 * between frames. fraction_active then counts frames at or above the attack threshold, optionally
 * only where a mask allows. The speech and noise come from the testing helpers, and tests that
 * need speech assert its length first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "speech.hpp"
#include "voice_detector/common.hpp"
#include "voice_detector/real_fft.hpp"
#include "voice_detector/rnn.hpp"
#include "voice_detector/vad.hpp"

namespace voice_detector {
namespace {

namespace t = vesk::audio::testing;
using vad::VadState;

// Probabilities of every 10 ms frame of a mono 48 kHz signal at full scale 1.0.
std::vector<float> run(VadState& state, const std::vector<float>& signal, int* min_period = nullptr,
                       int* max_period = nullptr) {
  std::vector<float> out;
  float frame[kFrameSize];
  // Samples short of a full frame at the end are dropped; with 480-sample frames, 4800 samples
  // give 10 frames.
  for (size_t at = 0; at + kFrameSize <= signal.size(); at += kFrameSize) {
    // Maps the ±1.0 full scale onto the ±32768 range that process_frame is fed here, as the
    // benchmark also does.
    for (size_t i = 0; i < kFrameSize; ++i) frame[i] = signal[at + i] * 32768.0f;
    out.push_back(state.process_frame(frame));
    // The bounds accumulate across calls, so callers seed them with extreme values and can share
    // them between runs.
    if (min_period) *min_period = std::min(*min_period, state.pitch().last_period());
    if (max_period) *max_period = std::max(*max_period, state.pitch().last_period());
  }
  return out;
}

// A frame counts as active when it reaches the voice activity effect's default
// attack threshold.
constexpr float kActive = 0.9f;

double fraction_active(const std::vector<float>& p, const std::vector<bool>& mask) {
  size_t counted = 0, active = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // An empty mask counts every frame; a non-empty one must be at least as long as p.
    if (!mask.empty() && !mask[i]) continue;
    ++counted;
    active += p[i] >= kActive;
  }
  // With no counted frames the fraction is 0 instead of a division by zero.
  return counted ? static_cast<double>(active) / counted : 0.0;
}

TEST(VoiceDetectorModel, BuiltinWeightsAreThePublishedOnes) {
  const rnn::RnnModel& m = rnn::RnnModel::builtin();
  const std::vector<int8_t> dense_w = {-10, 0, -3, 1, -8, -6, 3, -13, 1, 0, -3, -7, -5, -3, 6, -1};
  // Only the first 16 input weights are compared, which is enough to catch a wrong or reordered
  // table.
  EXPECT_TRUE(std::equal(dense_w.begin(), dense_w.end(), m.input_dense.input_weights.begin()));
  EXPECT_EQ(std::vector<int8_t>(m.input_dense.bias.begin(), m.input_dense.bias.begin() + 4),
            (std::vector<int8_t>{38, -6, 127, 127}));
  EXPECT_EQ(std::vector<int8_t>(m.vad_gru.bias.begin(), m.vad_gru.bias.begin() + 4),
            (std::vector<int8_t>{124, 125, -57, -126}));
  EXPECT_EQ(m.vad_output.bias, (std::vector<int8_t>{-50}));
  EXPECT_EQ(std::vector<int8_t>(m.vad_output.input_weights.begin(), m.vad_output.input_weights.begin() + 8),
            (std::vector<int8_t>{127, 127, 127, 127, 127, 20, 127, -126}));
  // The sizes check the layer dimensions without listing every weight.
  EXPECT_EQ(m.denoise_gru.recurrent_weights.size(), 27648u);
  EXPECT_EQ(m.noise_gru.input_weights.size(), 12960u);
}

TEST(VoiceDetectorModel, Activations) {
  EXPECT_EQ(rnn::sigmoid(16.0f), 1.0f);
  EXPECT_EQ(rnn::sigmoid(1e6f), 1.0f);
  EXPECT_EQ(rnn::sigmoid(-16.0f), 0.0f);
  EXPECT_EQ(rnn::tansig(NAN), 1.0f);
  for (float x : {-7.9f, -1.3f, -0.02f, 0.0f, 0.3f, 2.5f, 7.99f})
    EXPECT_NEAR(rnn::tansig(x), std::tanh(x), 2e-5f) << x;
  // An output sum of 16 or more (after the 1/256 scale) is exactly 1.
  rnn::DenseLayer layer{{127}, {127, 127}, 2, 1, rnn::Activation::Sigmoid};
  float out[1];
  const float in[2] = {40.0f, 30.0f};
  layer.compute(out, in);
  EXPECT_EQ(out[0], 1.0f);
}

TEST(VoiceDetectorFft, MatchesTheDefinition) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::array<float, kWindowSize> x;
  for (float& v : x) v = dist(rng);
  std::array<std::complex<float>, kFreqSize> got;
  RealFft fft;
  fft.forward(x, got);
  // Covers DC, low bins, the bins around 240 and the top two, where index or symmetry slips would
  // show.
  for (size_t k : {0u, 1u, 7u, 239u, 240u, 241u, 479u, 480u}) {
    std::complex<double> want = 0;
    for (size_t n = 0; n < kWindowSize; ++n)
      want += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * M_PI * double(k * n) / kWindowSize);
    EXPECT_NEAR(got[k].real(), want.real(), 1e-3) << k;
    EXPECT_NEAR(got[k].imag(), want.imag(), 1e-3) << k;
  }
}

TEST(VoiceDetector, SilenceGivesExactlyZeroAndKeepsState) {
  VadState state;
  const std::vector<float> zeros(48000, 0.0f);
  for (float p : run(state, zeros)) EXPECT_EQ(p, 0.0f);
  // The ring index staying at 0 shows that silent frames never advance the cepstral history.
  EXPECT_EQ(state.ring_index(), 0u);
  for (float s : state.rnn().vad_gru_state()) EXPECT_EQ(s, 0.0f);

  // After speech: once the history has gone quiet, more silence changes nothing.
  const std::vector<float> speech = t::speech("Hello, can you hear me now?");
  ASSERT_GT(speech.size(), 48000u);
  run(state, speech);
  // Ten silent frames let the history go quiet before the snapshot is taken.
  std::vector<float> tail = run(state, std::vector<float>(4800, 0.0f));
  EXPECT_EQ(tail.back(), 0.0f);
  const auto gru = state.rnn().vad_gru_state();
  const std::vector<float> gru_before(gru.begin(), gru.end());
  const auto ring_before = state.cepstral_ring();
  const size_t index_before = state.ring_index();
  for (float p : run(state, std::vector<float>(9600, 0.0f))) EXPECT_EQ(p, 0.0f);
  EXPECT_EQ(std::vector<float>(gru.begin(), gru.end()), gru_before);
  EXPECT_EQ(state.cepstral_ring(), ring_before);
  EXPECT_EQ(state.ring_index(), index_before);
}

TEST(VoiceDetector, RejectsOtherFrameLengths) {
  VadState state;
  std::vector<float> frame(479, 0.0f);
  // One sample short of a frame must throw and must not be processed.
  EXPECT_THROW(state.process_frame(frame), std::invalid_argument);
}

// Speech is detected; white and brown noise at several levels are not. (Pink
// noise and steady tones do trigger this detector, so they are no negatives.)
TEST(VoiceDetector, SpeechAgainstNoise) {
  const std::vector<float> speech = t::long_speech();
  ASSERT_GT(speech.size(), 48000u * 10) << "espeak-ng and sox are needed";
  std::vector<bool> voiced;
  for (size_t at = 0; at + kFrameSize <= speech.size(); at += kFrameSize)
    voiced.push_back(t::power_db(std::span(speech).subspan(at, kFrameSize)) > -40.0);

  // Seeded with extremes so that the first frame sets both bounds.
  int min_period = 1 << 30, max_period = 0;
  VadState state;
  const std::vector<float> p = run(state, speech, &min_period, &max_period);
  const double speech_active = fraction_active(p, voiced);
  EXPECT_GE(speech_active, 0.60);
  std::printf("speech: %.1f%% of voiced frames active\n", 100 * speech_active);

  struct Noise {
    const char* name;
    std::vector<float> signal;
  };
  const size_t n = 48000 * 10;
  for (const Noise& noise : {Noise{"white -10 dBFS", t::white_noise(n, 0.3f, 5)},
                             Noise{"white -20 dBFS", t::white_noise(n, 0.1f, 1)},
                             Noise{"white -40 dBFS", t::white_noise(n, 0.01f, 2)},
                             Noise{"brown -20 dBFS", t::brown_noise(n, 0.1f, 3)},
                             Noise{"brown -40 dBFS", t::brown_noise(n, 0.01f, 4)}}) {
    // Each noise gets a fresh state, so no history carries over from the speech or from the
    // previous noise.
    VadState fresh;
    const std::vector<float> q = run(fresh, noise.signal, &min_period, &max_period);
    const double active = fraction_active(q, {});
    EXPECT_LE(active, 0.05) << noise.name;
    std::printf("%s: %.1f%% active\n", noise.name, 100 * active);
    for (float v : q) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << noise.name;
  }
  for (float v : p) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  // The period bounds span the speech run and every noise run.
  EXPECT_GE(min_period, 60);
  EXPECT_LE(max_period, 768);
}

}  // namespace
}  // namespace voice_detector
