/*
 * Carries one channel of audio through the short-time transform and the enhancer's features. The
 * constructor checks the hop, derives the ERB band widths, plans a forward and an inverse KissFFT
 * transform, and computes the window and wnorm, all reused afterwards. analysis and synthesis each
 * keep an fft_size − hop_size overlap memory between calls, so they take one hop per call in
 * stream order. feat_erb and feat_cplx update the normalisation states in place, which the init_
 * methods must set up first; apply_mask walks the same band widths.
 */
#include "speech_enhancement/spectral_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>
#include <stdexcept>

#include <kiss_fftr.h>

namespace speech_enhancement {

namespace {

// ERB scale: erb(f) = 9.265 × ln(1 + f / (24.7 × 9.265)).
constexpr float kErbScale = 9.265f;
constexpr float kErbFreq = 228.84552f;

// kiss_fft_cpx is a (real, imaginary) float pair, matching the interleaved spectrum rows.
kiss_fft_cpx* as_cpx(float* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }
const kiss_fft_cpx* as_cpx(const float* p) { return reinterpret_cast<const kiss_fft_cpx*>(p); }

}  // namespace

std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_erb,
                                std::size_t min_nb_erb_freqs) {
  if (nb_erb == 0) throw std::invalid_argument("erb_fb: nb_erb must be at least 1");
  // ERB of the Nyquist frequency, sr / 2 in integer division; the bands split 0 .. erb_high into
  // equal steps.
  const float erb_high = std::log1p(static_cast<float>(sr / 2) / kErbFreq) * kErbScale;
  const float step = erb_high / static_cast<float>(nb_erb);
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const auto min_freqs = static_cast<std::int32_t>(min_nb_erb_freqs);

  std::vector<std::size_t> widths(nb_erb);
  std::int32_t prev = 0, over = 0;
  for (std::size_t i = 1; i <= nb_erb; ++i) {
    // Upper edge of band i, rounded to the nearest bin of freq_width Hz (50 Hz at 48000 / 960).
    const float f = (std::exp(static_cast<float>(i) * step / kErbScale) - 1.0f) * kErbFreq;
    const float bin = std::round(f / freq_width);  // halves away from zero
    const auto fb = bin > 0.0f ? static_cast<std::int32_t>(bin) : 0;
    // Bins new to this band, less over: the bins earlier bands took beyond their share to reach
    // the minimum.
    const std::int32_t n = fb - prev - over;
    // A short band still gets the minimum and the debt carries on: with minimum 2, edges at bins 1
    // then 2 give widths 2 and 2 and leave over at 2.
    if (n < min_freqs) {
      over = min_freqs - n;
      widths[i - 1] = min_nb_erb_freqs;
    } else {
      over = 0;
      widths[i - 1] = static_cast<std::size_t>(n);
    }
    prev = fb;
  }
  widths.back() += 1;  // bins run 0 .. fft_size / 2 inclusive

  std::size_t sum = 0;
  for (std::size_t w : widths) sum += w;
  const std::size_t n_freqs = fft_size / 2 + 1;
  // Only the last band absorbs the difference from n_freqs: an excess is taken from it, never
  // below zero, and a shortfall added.
  if (sum > n_freqs) widths.back() -= std::min(widths.back(), sum - n_freqs);
  if (sum < n_freqs) widths.back() += n_freqs - sum;
  return widths;
}

void post_filter(std::span<const float> noisy, std::span<float> enhanced, float beta) {
  constexpr float kEps = 1e-12f;
  constexpr float kHalfPi = 1.5707964f;
  const std::size_t bins = std::min(noisy.size(), enhanced.size()) / 2;
  for (std::size_t k = 0; k < bins; ++k) {
    const float n = std::hypot(noisy[2 * k], noisy[2 * k + 1]);
    const float e = std::hypot(enhanced[2 * k], enhanced[2 * k + 1]);
    // The gain already applied to the bin, clamped to [kEps, 1] so ratio never divides by zero;
    // kEps in the denominator covers a silent noisy bin.
    const float g = std::clamp(e / (n + kEps), kEps, 1.0f);
    const float g_sin = g * std::sin(g * kHalfPi);
    const float ratio = g / g_sin;
    // ratio = 1 / sin(g π/2), so pf = 1 at g = 1 and falls with g: g = 0.5 gives ratio² = 2 and,
    // with beta 0.02, pf = 1.02 / 1.04 ≈ 0.981.
    const float pf = (1.0f + beta) / (1.0f + beta * (ratio * ratio));
    enhanced[2 * k] *= pf;
    enhanced[2 * k + 1] *= pf;
  }
}

struct SpectralState::Plans {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
};

void SpectralState::PlansFree::operator()(Plans* plans) const {
  kiss_fftr_free(plans->forward);
  kiss_fftr_free(plans->inverse);
  delete plans;
}

std::unique_ptr<SpectralState::Plans, SpectralState::PlansFree> SpectralState::plan(std::size_t fft_size) {
  // The unique_ptr owns Plans before either config is allocated, so the throw below still runs
  // PlansFree.
  std::unique_ptr<Plans, PlansFree> plans(new Plans);
  plans->forward = kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr);
  plans->inverse = kiss_fftr_alloc(static_cast<int>(fft_size), 1, nullptr, nullptr);
  if (!plans->forward || !plans->inverse) throw std::bad_alloc();
  return plans;
}

SpectralState::SpectralState(std::size_t sr, std::size_t fft_size, std::size_t hop_size,
                             std::size_t nb_erb, std::size_t min_nb_erb_freqs)
    : sr_(sr), fft_size_(fft_size), hop_size_(hop_size) {
  if (hop_size == 0 || hop_size * 2 > fft_size) {
    throw std::invalid_argument("spectral state needs 1 <= hop_size and hop_size * 2 <= fft_size");
  }
  // KissFFT's real transforms split into a complex one of half the length.
  if (fft_size % 2 != 0) throw std::invalid_argument("spectral state needs an even fft_size");
  erb_ = erb_fb(sr, fft_size, nb_erb, min_nb_erb_freqs);
  plans_ = plan(fft_size);
  analysis_mem_.assign(fft_size - hop_size, 0.0f);
  synthesis_mem_.assign(fft_size - hop_size, 0.0f);
  analysis_buf_.assign(fft_size, 0.0f);
  synthesis_buf_.assign(fft_size, 0.0f);

  window_.resize(fft_size);
  const double half = static_cast<double>(fft_size / 2);
  for (std::size_t i = 0; i < fft_size; ++i) {
    // With s as here, the window sin(π/2 · s²) satisfies w[i]² + w[i + fft_size/2]² = 1, since the
    // later s² equals 1 minus the earlier.
    const double s = std::sin(0.5 * std::numbers::pi * (static_cast<double>(i) + 0.5) / half);
    window_[i] = static_cast<float>(std::sin(0.5 * std::numbers::pi * s * s));
  }
  // wnorm = 2 hop / fft_size²: 2 × 480 / 960² = 1/960 for 960 / 480.
  wnorm_ = 1.0f / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));
}

SpectralState::SpectralState(const SpectralState& other)
    : sr_(other.sr_),
      fft_size_(other.fft_size_),
      hop_size_(other.hop_size_),
      plans_(plan(other.fft_size_)),
      analysis_mem_(other.analysis_mem_),
      synthesis_mem_(other.synthesis_mem_),
      analysis_buf_(other.analysis_buf_),
      synthesis_buf_(other.synthesis_buf_),
      erb_(other.erb_),
      window_(other.window_),
      wnorm_(other.wnorm_),
      mean_norm_(other.mean_norm_),
      unit_norm_(other.unit_norm_) {}

SpectralState& SpectralState::operator=(const SpectralState& other) {
  // Copy-construct, then move-assign: a throw while planning leaves *this unchanged.
  if (this != &other) *this = SpectralState(other);
  return *this;
}

SpectralState::SpectralState(SpectralState&&) noexcept = default;
SpectralState& SpectralState::operator=(SpectralState&&) noexcept = default;
SpectralState::~SpectralState() = default;

void SpectralState::init_mean_norm_state() {
  const std::size_t n = erb_.size();
  mean_norm_.resize(n);
  // Linear ramp from -60 at band 0 to -90 at the last; a single band gets -60, the zero step
  // avoiding a division by zero.
  const float step = n > 1 ? 30.0f / static_cast<float>(n - 1) : 0.0f;
  for (std::size_t i = 0; i < n; ++i) mean_norm_[i] = -60.0f - static_cast<float>(i) * step;
}

void SpectralState::init_unit_norm_state(std::size_t nb_df) {
  unit_norm_.resize(nb_df);
  const float step = nb_df > 1 ? 0.0009f / static_cast<float>(nb_df - 1) : 0.0f;
  for (std::size_t i = 0; i < nb_df; ++i) unit_norm_[i] = 0.001f - static_cast<float>(i) * step;
}

void SpectralState::reset() {
  std::fill(analysis_mem_.begin(), analysis_mem_.end(), 0.0f);
  std::fill(synthesis_mem_.begin(), synthesis_mem_.end(), 0.0f);
  std::fill(analysis_buf_.begin(), analysis_buf_.end(), 0.0f);
  std::fill(synthesis_buf_.begin(), synthesis_buf_.end(), 0.0f);
  if (!mean_norm_.empty()) init_mean_norm_state();
  if (!unit_norm_.empty()) init_unit_norm_state(unit_norm_.size());
}

void SpectralState::analysis(std::span<const float> input, std::span<float> spectrum) {
  // The frame is the memory followed by the new hop, both windowed; input needs at least hop_size
  // samples.
  const std::size_t split = fft_size_ - hop_size_;
  for (std::size_t i = 0; i < split; ++i) analysis_buf_[i] = analysis_mem_[i] * window_[i];
  for (std::size_t i = 0; i < hop_size_; ++i) analysis_buf_[split + i] = input[i] * window_[split + i];

  // Above 50 % overlap the memory spans several hops and drops its oldest: at 960 / 240 the 720
  // samples keep their last 480. At 50 % it is wholly overwritten.
  if (split > hop_size_) std::copy(analysis_mem_.begin() + hop_size_, analysis_mem_.end(), analysis_mem_.begin());
  std::copy(input.begin(), input.begin() + hop_size_, analysis_mem_.end() - hop_size_);

  // Writes n_freqs complex bins, so spectrum needs 2 × n_freqs floats.
  kiss_fftr(plans_->forward, analysis_buf_.data(), as_cpx(spectrum.data()));
  for (std::size_t i = 0; i < 2 * n_freqs(); ++i) spectrum[i] *= wnorm_;
}

void SpectralState::synthesis(std::span<const float> spectrum, std::span<float> output) {
  float* x = synthesis_buf_.data();
  // KissFFT's inverse is unscaled; wnorm, applied in analysis, gives the overall scale.
  kiss_fftri(plans_->inverse, as_cpx(spectrum.data()), x);
  for (std::size_t i = 0; i < fft_size_; ++i) x[i] *= window_[i];

  for (std::size_t j = 0; j < hop_size_; ++j) output[j] = x[j] + synthesis_mem_[j];
  // split = fft_size − 2 hop, the memory still awaiting later frames; 0 at 50 % overlap.
  const std::size_t split = synthesis_mem_.size() - hop_size_;
  if (split > 0) {
    // At 960 / 240: memory[0..480) becomes memory[240..720) + x[240..720).
    std::copy(synthesis_mem_.begin() + hop_size_, synthesis_mem_.end(), synthesis_mem_.begin());
    for (std::size_t j = 0; j < split; ++j) synthesis_mem_[j] += x[hop_size_ + j];
  }
  // The frame's last hop starts the memory's tail; at 50 % this is the whole memory, x[480..960).
  std::copy(x + hop_size_ + split, x + fft_size_, synthesis_mem_.begin() + split);
}

void SpectralState::feat_erb(std::span<const float> spectrum, float alpha, std::span<float> output) {
  // Needs init_mean_norm_state first, since each band reads and updates mean_norm_[b].
  const std::size_t bands = std::min(erb_.size(), output.size());
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    // Power is the band's mean |X|², bins following on from the previous band; a zero-width band
    // stays at power 0, so -100 dB.
    const float k = 1.0f / static_cast<float>(erb_[b]);
    float power = 0.0f;
    for (std::size_t end = bin + erb_[b]; bin < end; ++bin) {
      const float re = spectrum[2 * bin], im = spectrum[2 * bin + 1];
      power += (re * re + im * im) * k;
    }
    const float db = 10.0f * std::log10(power + 1e-10f);
    float& mean = mean_norm_[b];
    mean = mean * alpha + db * (1.0f - alpha);
    output[b] = (db - mean) / 40.0f;
  }
}

void SpectralState::feat_cplx(std::span<const float> spectrum, float alpha, std::span<float> output) {
  // Covers the unit state's size; never initialised, it writes nothing.
  for (std::size_t k = 0; k < unit_norm_.size(); ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    float& u = unit_norm_[k];
    u = u * alpha + std::hypot(re, im) * (1.0f - alpha);
    const float scale = std::sqrt(u);
    output[2 * k] = re / scale;
    output[2 * k + 1] = im / scale;
  }
}

void SpectralState::apply_mask(std::span<float> spectrum, std::span<const float> gains) const {
  // Bands past the last gain are left as they are: gains {0.5, 0} with widths 2, 2 scale bins 0–1
  // by 0.5 and zero bins 2–3.
  const std::size_t bands = std::min(erb_.size(), gains.size());
  std::size_t bin = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const float g = gains[b];
    for (std::size_t end = bin + erb_[b]; bin < end; ++bin) {
      spectrum[2 * bin] *= g;
      spectrum[2 * bin + 1] *= g;
    }
  }
}

}  // namespace speech_enhancement
