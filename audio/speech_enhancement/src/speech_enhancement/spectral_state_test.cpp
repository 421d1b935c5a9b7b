/*
 * Checks SpectralState and the free ERB and post-filter functions against the stored model's
 * settings and references computed by hand. Each test builds its own state, mostly through
 * stored_state, which also initialises both normalisation states, and feeds seeded uniform noise,
 * so every run repeats exactly. Transform tests compare analysis with a direct DFT and a full
 * analysis–synthesis loop with the delayed input; state tests show copies and reset behave like
 * fresh states; feature, mask and post-filter tests recompute each formula.
 */
#include "speech_enhancement/spectral_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace speech_enhancement {
namespace {

// The stored model's settings.
constexpr std::size_t kSr = 48000, kFft = 960, kHop = 480, kNbErb = 32, kMinErb = 2, kNbDf = 96;
constexpr std::size_t kFreqs = kFft / 2 + 1;

SpectralState stored_state() {
  SpectralState s(kSr, kFft, kHop, kNbErb, kMinErb);
  s.init_mean_norm_state();
  s.init_unit_norm_state(kNbDf);
  return s;
}

// Seeded uniform samples in [-scale, scale); the same seed gives the same vector.
std::vector<float> noise(std::size_t n, unsigned seed, float scale = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(SpectralState, WindowAndNormOfTheStoredSettings) {
  const SpectralState s = stored_state();
  EXPECT_EQ(s.n_freqs(), kFreqs);
  // 960² / 960 is exactly 960 in float, so the comparison can be exact.
  EXPECT_EQ(s.wnorm(), 1.0f / 960.0f);
  // First sample: s = sin(π/2 · 0.5 / 480) = sin(π / 1920).
  const double s0 = std::sin(std::numbers::pi / 1920.0);
  EXPECT_EQ(s.window()[0], static_cast<float>(std::sin(std::numbers::pi / 2 * s0 * s0)));
  EXPECT_LT(s.window()[0], 1e-5f);
  EXPECT_NEAR(s.window()[479], 1.0f, 1e-5f);
  EXPECT_NEAR(s.window()[480], 1.0f, 1e-5f);
  // Power-complementary at 50 % overlap: what makes analysis + synthesis exact.
  for (std::size_t i = 0; i < kHop; ++i) {
    const double a = s.window()[i], b = s.window()[i + kHop];
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-6) << i;
  }
}

TEST(SpectralState, ErbBandsOfTheStoredSettings) {
  const std::vector<std::size_t> want = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                         7,  8,  10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  // The first thirteen bands are held at the minimum of 2 bins; widths then grow with frequency.
  EXPECT_EQ(erb_fb(kSr, kFft, kNbErb, kMinErb), want);
  const SpectralState s = stored_state();
  EXPECT_EQ(std::vector<std::size_t>(s.erb_widths().begin(), s.erb_widths().end()), want);
}

TEST(SpectralState, ErbBandsAlwaysCoverEveryBin) {
  struct Case {
    std::size_t sr, fft, nb_erb, min_freqs;
  };
  // Many narrow bands push bins past the top; one band takes them all.
  for (const Case c : {Case{48000, 960, 32, 2}, Case{16000, 320, 32, 1}, Case{48000, 960, 64, 4},
                       Case{48000, 960, 1, 2}, Case{8000, 64, 16, 2}}) {
    // Each case must give nb_erb widths summing to n_freqs, e.g. 161 for 16000 / 320.
    const std::vector<std::size_t> w = erb_fb(c.sr, c.fft, c.nb_erb, c.min_freqs);
    ASSERT_EQ(w.size(), c.nb_erb);
    std::size_t sum = 0;
    for (std::size_t x : w) sum += x;
    EXPECT_EQ(sum, c.fft / 2 + 1) << c.sr << " " << c.fft << " " << c.nb_erb;
  }
  // No bands is refused rather than giving an empty vector.
  EXPECT_THROW(erb_fb(48000, 960, 0, 2), std::invalid_argument);
}

TEST(SpectralState, RefusesAHopLongerThanHalfTheTransform) {
  // 481 × 2 exceeds 960; 480 is the largest hop accepted.
  EXPECT_THROW(SpectralState(kSr, kFft, 481, kNbErb, kMinErb), std::invalid_argument);
  EXPECT_NO_THROW(SpectralState(kSr, kFft, 480, kNbErb, kMinErb));
}

TEST(SpectralState, NormalisationStatesStartAtTheirRamps) {
  const SpectralState s = stored_state();
  ASSERT_EQ(s.mean_norm_state().size(), kNbErb);
  EXPECT_EQ(s.mean_norm_state()[0], -60.0f);
  // FLOAT_EQ because -60 - 31 × (30/31) may round off -90.
  EXPECT_FLOAT_EQ(s.mean_norm_state()[31], -90.0f);
  ASSERT_EQ(s.unit_norm_state().size(), kNbDf);
  EXPECT_EQ(s.unit_norm_state()[0], 0.001f);
  EXPECT_NEAR(s.unit_norm_state()[95], 0.0001f, 1e-10f);
}

// The spectrum of a hop is the unscaled DFT of the windowed previous and new
// samples, times wnorm.
TEST(SpectralState, AnalysisIsTheScaledDftOfTheWindowedFrame) {
  SpectralState s = stored_state();
  const std::vector<float> x = noise(2 * kHop, 1);
  std::vector<float> spec(2 * kFreqs);
  // The first call fills the memory, so the second frame is exactly x[0..960).
  s.analysis(std::span(x).first(kHop), spec);
  s.analysis(std::span(x).subspan(kHop), spec);
  // DC, a few inner bins and the Nyquist bin 480.
  for (std::size_t k : {0, 1, 7, 96, 240, 479, 480}) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < kFft; ++n) {
      // Direct DFT in double of the windowed frame.
      sum += static_cast<double>(x[n]) * s.window()[n] *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n) / kFft);
    }
    sum *= s.wnorm();
    EXPECT_NEAR(spec[2 * k], sum.real(), 1e-6) << k;
    EXPECT_NEAR(spec[2 * k + 1], sum.imag(), 1e-6) << k;
  }
}

// Analysis then synthesis gives the input back, fft_size − hop_size samples
// late: one hop at 50 % overlap, three at 75 % (where the memories carry more
// than one hop).
TEST(SpectralState, AnalysisThenSynthesisReturnsTheInputDelayed) {
  struct Case {
    std::size_t fft, hop;
  };
  for (const Case c : {Case{960, 480}, Case{960, 240}, Case{64, 32}}) {
    // 8 bands of minimum 1; the bands play no part in the transforms.
    SpectralState s(kSr, c.fft, c.hop, 8, 1);
    const std::size_t hops = 40;
    const std::vector<float> in = noise(hops * c.hop, 7);
    std::vector<float> out(hops * c.hop);
    std::vector<float> spec(c.fft + 2);
    for (std::size_t h = 0; h < hops; ++h) {
      s.analysis(std::span(in).subspan(h * c.hop, c.hop), spec);
      s.synthesis(spec, std::span(out).subspan(h * c.hop, c.hop));
    }
    const std::size_t delay = c.fft - c.hop;
    // Memories start at zero, so the first fft − hop outputs are silence.
    for (std::size_t i = 0; i < delay; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-6f) << c.fft << "/" << c.hop;
    double worst = 0;
    // Output sample i must be input sample i − delay.
    for (std::size_t i = delay; i < out.size(); ++i) worst = std::max(worst, std::abs(double(out[i]) - in[i - delay]));
    EXPECT_LT(worst, 2e-6) << c.fft << "/" << c.hop;
  }
}

TEST(SpectralState, SynthesisIgnoresTheImaginaryPartsOfTheEdgeBins) {
  SpectralState a = stored_state(), b = stored_state();
  std::vector<float> spec = noise(2 * kFreqs, 3, 0.01f), out_a(kHop), out_b(kHop);
  // The two spectra differ only in the imaginary parts of bins 0 and 480.
  spec[1] = 0.0f;
  spec[2 * kFreqs - 1] = 0.0f;
  a.synthesis(spec, out_a);
  spec[1] = 0.25f;
  spec[2 * kFreqs - 1] = -0.5f;
  b.synthesis(spec, out_b);
  EXPECT_EQ(out_a, out_b);
}

TEST(SpectralState, CopiesAreIndependent) {
  SpectralState a = stored_state();
  const std::vector<float> x = noise(kHop, 4);
  std::vector<float> spec_a(2 * kFreqs), spec_b(2 * kFreqs), out_a(kHop), out_b(kHop);
  a.analysis(x, spec_a);
  // b copies a after one hop, so both hold the same memory.
  SpectralState b = a;
  a.analysis(x, spec_a);
  b.analysis(x, spec_b);
  EXPECT_EQ(spec_a, spec_b);
  a.synthesis(spec_a, out_a);
  b.synthesis(spec_b, out_b);
  EXPECT_EQ(out_a, out_b);
  a.analysis(noise(kHop, 5), spec_a);  // advances a only
  b.analysis(x, spec_b);
  EXPECT_NE(spec_a, spec_b);
}

TEST(SpectralState, ResetForgetsTheSignal) {
  SpectralState fresh = stored_state(), used = stored_state();
  std::vector<float> spec(2 * kFreqs), feat(kNbErb), cplx(2 * kNbDf), out(kHop);
  // Three hops through every stateful step move both memories and both normalisation states.
  for (unsigned h = 0; h < 3; ++h) {
    used.analysis(noise(kHop, 10 + h), spec);
    used.feat_erb(spec, 0.99f, feat);
    used.feat_cplx(spec, 0.99f, cplx);
    used.synthesis(spec, out);
  }
  used.reset();
  // Same input to both; equal outputs show no memory survived the reset.
  auto run = [&](SpectralState& s) {
    std::vector<float> sp(2 * kFreqs), o(kHop);
    s.analysis(noise(kHop, 20), sp);
    s.synthesis(sp, o);
    return o;
  };
  EXPECT_EQ(run(used), run(fresh));
  EXPECT_TRUE(std::equal(used.mean_norm_state().begin(), used.mean_norm_state().end(),
                         fresh.mean_norm_state().begin()));
  EXPECT_TRUE(std::equal(used.unit_norm_state().begin(), used.unit_norm_state().end(),
                         fresh.unit_norm_state().begin()));
}

TEST(SpectralState, ErbFeaturesOfSilenceAreMinusHundredDecibels) {
  SpectralState s = stored_state();
  const std::vector<float> zeros(2 * kFreqs, 0.0f);
  std::vector<float> feat(kNbErb);
  const float alpha = 0.99f;
  s.feat_erb(zeros, alpha, feat);
  for (std::size_t b = 0; b < kNbErb; ++b) {
    // Band b's ramp value before the update.
    const float m0 = -60.0f - static_cast<float>(b) * (30.0f / 31.0f);
    // Silence is -100 dB; with alpha 0.99 band 0 moves from -60 to -60.4.
    const float m = m0 * alpha + -100.0f * (1.0f - alpha);
    EXPECT_FLOAT_EQ(s.mean_norm_state()[b], m) << b;
    // Band 0: (-100 + 60.4) / 40 = -0.99.
    EXPECT_FLOAT_EQ(feat[b], (-100.0f - m) / 40.0f) << b;
  }
}

TEST(SpectralState, ErbFeaturesAverageEachBandsPower) {
  SpectralState s = stored_state();
  const std::vector<float> spec = noise(2 * kFreqs, 8);
  std::vector<float> feat(4);  // a short output takes the first bands only
  s.feat_erb(spec, 0.0f, feat);  // alpha 0: the mean is the value itself
  std::size_t bin = 0;
  for (std::size_t b = 0; b < 4; ++b) {
    double power = 0;
    for (std::size_t k = 0; k < s.erb_widths()[b]; ++k, ++bin) {
      power += double(spec[2 * bin]) * spec[2 * bin] + double(spec[2 * bin + 1]) * spec[2 * bin + 1];
    }
    // Mean of |X|² over the band's bins, in dB with the same floor.
    EXPECT_NEAR(s.mean_norm_state()[b], 10.0 * std::log10(power / s.erb_widths()[b] + 1e-10), 1e-4);
    // db minus itself is exactly 0.
    EXPECT_EQ(feat[b], 0.0f);
  }
  EXPECT_FLOAT_EQ(s.mean_norm_state()[4], -60.0f - 4 * (30.0f / 31.0f));  // untouched
}

TEST(SpectralState, ComplexFeaturesDivideByTheRootOfTheRunningMagnitude) {
  SpectralState s = stored_state();
  const std::vector<float> spec = noise(2 * kFreqs, 9);
  std::vector<float> cplx(2 * kNbDf);
  const float alpha = 0.99f;
  s.feat_cplx(spec, alpha, cplx);
  for (std::size_t k : {0, 1, 50, 95}) {
    // Bin k's ramp start; 95 is nb_df − 1.
    const float u0 = 0.001f - static_cast<float>(k) * (0.0009f / 95.0f);
    const float u = u0 * alpha + std::hypot(spec[2 * k], spec[2 * k + 1]) * (1.0f - alpha);
    EXPECT_FLOAT_EQ(s.unit_norm_state()[k], u);
    EXPECT_FLOAT_EQ(cplx[2 * k], spec[2 * k] / std::sqrt(u));
    EXPECT_FLOAT_EQ(cplx[2 * k + 1], spec[2 * k + 1] / std::sqrt(u));
  }
}

TEST(SpectralState, MaskScalesEachBandByItsGain) {
  const SpectralState s = stored_state();
  const std::vector<float> spec = noise(2 * kFreqs, 11);

  std::vector<float> same = spec;
  s.apply_mask(same, std::vector<float>(kNbErb, 1.0f));
  EXPECT_EQ(same, spec);  // bit-identical

  std::vector<float> masked = spec;
  s.apply_mask(masked, std::vector<float>{0.5f, 0.0f});  // two gains: two bands
  for (std::size_t bin = 0; bin < kFreqs; ++bin) {
    // The first two bands are 2 bins wide: bins 0–1 get 0.5, bins 2–3 get 0, the rest 1.
    const float g = bin < 2 ? 0.5f : bin < 4 ? 0.0f : 1.0f;
    EXPECT_EQ(masked[2 * bin], spec[2 * bin] * g) << bin;
    EXPECT_EQ(masked[2 * bin + 1], spec[2 * bin + 1] * g) << bin;
  }
}

TEST(SpectralState, PostFilterLeavesUnattenuatedBinsAndDampsAttenuatedOnes) {
  const float beta = 0.02f;
  const std::vector<float> noisy = {0.3f, -0.4f, 1.0f, 0.0f, 0.0f, 2.0f};
  std::vector<float> same = noisy;
  // enhanced equals noisy: g = 1 everywhere, so pf = 1 and nothing changes.
  post_filter(noisy, same, beta);
  EXPECT_EQ(same, noisy);

  std::vector<float> half = {0.15f, -0.2f, 0.5f, 0.0f, 0.0f, 1.0f};
  const std::vector<float> before = half;
  post_filter(noisy, half, beta);
  // Every bin halved: g = 0.5, so ratio² = 1 / sin²(π/4) = 2.
  const float pf = (1 + beta) / (1 + 2 * beta);
  for (std::size_t i = 0; i < half.size(); ++i) EXPECT_NEAR(half[i], before[i] * pf, 1e-6f) << i;

  // Over the shorter row only.
  std::vector<float> longer = {0.15f, -0.2f, 7.0f, 7.0f};
  // One noisy bin, so only longer's first bin is filtered.
  post_filter(std::span(noisy).first(2), longer, beta);
  EXPECT_EQ(longer[2], 7.0f);
}

}  // namespace
}  // namespace speech_enhancement
