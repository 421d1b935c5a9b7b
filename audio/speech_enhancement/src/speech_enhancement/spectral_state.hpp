// The per-channel signal processing of the speech enhancer: the short-time
// Fourier transform in both directions with its overlap memories and window,
// the ERB filterbank that groups bins into bands, the running normalisation of
// the network features, the ERB gain application and the post-filter. These
// are DeepFilterNet3's transforms and features, constant for constant.
//
// A complex spectrum row of n_freqs = fft_size / 2 + 1 bins is stored as
// 2 × n_freqs floats, (real, imaginary) per bin.
//
// All buffers are allocated at construction; analysis, synthesis and the
// feature steps allocate nothing. One thread at a time uses a state; copies
// are independent (each plans its own transforms, because KissFFT keeps its
// scratch inside the plan).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace speech_enhancement {

// Widths (bins per band, lowest band first) of the ERB filterbank; they sum to
// fft_size / 2 + 1. Requires nb_erb ≥ 1.
std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_erb,
                                std::size_t min_nb_erb_freqs);

// Post-filter of the ERB stage: attenuates each bin of `enhanced` further by
// how much it was already attenuated against `noisy`, over the shorter row.
void post_filter(std::span<const float> noisy, std::span<float> enhanced, float beta);

class SpectralState {
 public:
  // Throws std::invalid_argument unless hop_size × 2 ≤ fft_size, hop_size ≥ 1
  // and nb_erb ≥ 1; callers build states only from validated settings. The
  // normalisation states start empty.
  SpectralState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
                std::size_t min_nb_erb_freqs);
  SpectralState(const SpectralState& other);
  SpectralState& operator=(const SpectralState& other);
  SpectralState(SpectralState&&) noexcept;
  SpectralState& operator=(SpectralState&&) noexcept;
  ~SpectralState();

  // Mean normalisation of the ERB features: nb_erb values from -60 dB down to -90 dB.
  void init_mean_norm_state();
  // Unit normalisation of the complex features: nb_df values from 0.001 down to 0.0001.
  void init_unit_norm_state(std::size_t nb_df);

  // Zeroes the overlap memories and transform buffers and re-initialises both
  // normalisation states at their current sizes. Window, bands and plans stay.
  void reset();

  // One forward step: the new hop (hop_size samples) and the fft_size − hop_size
  // samples before it, windowed, into n_freqs bins scaled by wnorm.
  void analysis(std::span<const float> input, std::span<float> spectrum);
  // One inverse step with overlap-add: hop_size finished samples out. Only the
  // real parts of the first and the last bin are used.
  void synthesis(std::span<const float> spectrum, std::span<float> output);

  // Normalised ERB features of a spectrum: band powers in dB, minus their
  // running mean (smoothing factor alpha), divided by 40. Writes
  // min(nb_erb, output.size()) values.
  void feat_erb(std::span<const float> spectrum, float alpha, std::span<float> output);
  // Normalised complex features: the first nb_df bins of the spectrum, each
  // divided by the square root of its running mean magnitude (factor alpha).
  // `output` holds 2 × nb_df floats; nb_df is the unit state's size.
  void feat_cplx(std::span<const float> spectrum, float alpha, std::span<float> output);

  // Multiplies each band's bins by its gain, over min(nb_erb, gains.size()) bands.
  void apply_mask(std::span<float> spectrum, std::span<const float> gains) const;

  std::size_t sr() const { return sr_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t n_freqs() const { return fft_size_ / 2 + 1; }
  std::size_t nb_erb() const { return erb_.size(); }
  float wnorm() const { return wnorm_; }
  std::span<const float> window() const { return window_; }
  std::span<const std::size_t> erb_widths() const { return erb_; }
  std::span<const float> mean_norm_state() const { return mean_norm_; }
  std::span<const float> unit_norm_state() const { return unit_norm_; }

 private:
  struct Plans;
  struct PlansFree {
    void operator()(Plans* plans) const;
  };
  static std::unique_ptr<Plans, PlansFree> plan(std::size_t fft_size);

  std::size_t sr_;
  std::size_t fft_size_;
  std::size_t hop_size_;
  std::unique_ptr<Plans, PlansFree> plans_;
  std::vector<float> analysis_mem_;   // fft_size − hop_size samples before the newest hop
  std::vector<float> synthesis_mem_;  // overlap-add tail for the next hop
  std::vector<float> analysis_buf_;   // fft_size windowed samples
  std::vector<float> synthesis_buf_;  // fft_size samples of the inverse transform
  std::vector<std::size_t> erb_;
  std::vector<float> window_;
  float wnorm_;
  std::vector<float> mean_norm_;
  std::vector<float> unit_norm_;
};

}  // namespace speech_enhancement
