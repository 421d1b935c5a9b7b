// SpeechEnhancer: the real-time DeepFilterNet3 speech enhancer. Each call to
// `process` takes one hop of audio per channel, transforms it (SpectralState),
// runs the encoder on features of the newest frame and enhances the frame
// conv_lookahead hops older in two stages: a gain per ERB band over the whole
// spectrum (erb_dec), then a complex multi-frame filter on the lowest nb_df
// bins (df_dec). It returns the time-domain hop that completes, which lags the
// input by conv_lookahead + 1 hops (30 ms with the stored model).
//
// Which stages run follows the encoder's local SNR estimate (lsnr, dB):
// below the minimum threshold the frame is muted, up to the DF threshold both
// stages run, up to the ERB threshold only the gains, above it the frame
// passes unprocessed. Hops of near silence (mean square below 1e-7) skip
// everything once the recent frames were left unprocessed. The attenuation
// limit mixes the unprocessed spectrum back in.
//
// Built once from a model archive (which it consumes); the networks are then
// shared read-only by every copy, and a copy owns everything else (network
// states, spectral states, histories, buffers). `process` allocates nothing.
// One thread at a time per enhancer; copies are independent.
//
// Log records use the target "speech_enhancement::runner".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_enhancement/archive.hpp"
#include "speech_enhancement/error.hpp"
#include "speech_enhancement/network.hpp"
#include "speech_enhancement/spectral_state.hpp"

namespace speech_enhancement {

// How the networks reduce a multi-channel mask; the archive's [opl]
// reduce_mask codes. The reduction is compiled into erb_dec.
enum class MaskReduction : std::int32_t { None = 0, Max = 1, Mean = 2 };

// "NONE", "MAX" or "MEAN".
std::string_view mask_reduction_name(MaskReduction reduction);

// The enhancer's settings; the defaults are the voice isolation effect's.
struct EnhancerSettings {
  std::size_t channels = 1;        // must equal the archive's [opl] n_ch
  bool post_filter = false;        // post_filter() after the ERB stage
  float post_filter_beta = 0.02f;  // its strength
  float atten_lim_db = 100.0f;     // bound of the noise attenuation; its absolute value counts
  float min_db_thresh = -10.0f;    // below: noise only, the frame is muted
  float max_db_erb_thresh = 30.0f; // above: the frame is left unprocessed
  float max_db_df_thresh = 20.0f;  // above: no deep filtering
  MaskReduction reduce_mask = MaskReduction::Mean;  // must match the archive with channels > 1
};

// exp(−(hop_size / sr) / tau), rounded to the fewest decimals (3 or more)
// that keep it below 1: 0.99 for 48000 Hz, 480 samples, 1 s.
float calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau);

class SpeechEnhancer {
 public:
  // What process_raw found for the frame in the spectrum buffer: the local
  // SNR, the ERB gains ([rows, nb_erb]; zeros when the frame is muted) and
  // the deep-filter coefficients ([channels, nb_df, df_order, 2]), each empty
  // when its stage does not apply. The spans point into the enhancer and
  // hold until its next call.
  struct RawOutput {
    float lsnr = 0.0f;
    std::span<const float> gains;
    std::span<const float> coefficients;
  };

  // Reads the archive's configuration, loads the three networks and builds
  // the state. Errors name what is wrong with the archive; nothing is built.
  static Result<SpeechEnhancer> create(SpeechModelArchive archive, const EnhancerSettings& settings);

  // (Re)creates the histories, channel states and buffers for the channels.
  Result<void> init();
  // Clears all signal state and the networks' states, then init().
  Result<void> reset();
  // Sets the attenuation limit from the next hop on: |limit_db| ≥ 100 removes
  // the bound, under 0.01 turns the enhancement off (input passes undelayed).
  void set_atten_lim(float limit_db);

  // One hop: input and output hold channels() rows of hop_size() samples,
  // row after row. Returns the frame's local SNR in dB (-15 for a silent hop,
  // 35 when the enhancement is off). On an error the output is unspecified.
  Result<float> process(std::span<const float> input, std::span<float> output);
  // Features and networks for the spectrum in the spectrum buffer.
  Result<RawOutput> process_raw();

  std::size_t hop_size() const { return d_.hop_size; }
  std::size_t channels() const { return settings_.channels; }
  std::size_t fft_size() const { return d_.fft_size; }
  std::size_t lookahead() const { return std::max(d_.conv_lookahead, d_.df_lookahead); }
  float norm_alpha() const { return d_.alpha; }
  std::optional<float> atten_factor() const { return atten_factor_; }
  std::size_t quiet_hops() const { return quiet_hops_; }
  const EnhancerSettings& settings() const { return settings_; }

 private:
  // The model's numbers, from the archive's config.ini.
  struct Dims {
    std::size_t sr = 0, fft_size = 0, hop_size = 0, n_freqs = 0;
    std::size_t nb_erb = 0, min_nb_erb_freqs = 0, nb_df = 0, df_order = 0;
    std::size_t conv_lookahead = 0, df_lookahead = 0;
    float alpha = 0.0f;  // normalisation smoothing
  };
  // One network with its run-time state and a buffer per output.
  struct Net {
    nn::NetworkState state;
    std::vector<std::vector<float>> outputs;
    explicit Net(std::shared_ptr<const nn::Network> network);
  };

  SpeechEnhancer(const Dims& dims, const EnhancerSettings& settings, Net enc, Net erb_dec,
                 Net df_dec);

  // [df] and [deepfilternet] numbers of config.ini, checked for sense.
  static Result<Dims> read_dims(const IniConfig& config);
  // A network whose inputs or outputs do not have the sizes the numbers imply
  // would fail on the first hop: refuse it at load.
  static Result<void> check_networks(const Net& enc, const Net& erb_dec, const Net& df_dec, const Dims& d,
                                     std::size_t channels);
  SpectralState new_channel_state() const;
  static Result<void> run(Net& net, std::span<const std::span<const float>> inputs);
  void apply_df_coefficients(std::span<const float> coefficients);
  void set_atten_lim(float limit_db, bool initial);
  // Row c of a [channels, n] buffer.
  static std::span<float> row(std::vector<float>& v, std::size_t c, std::size_t n) {
    return std::span(v).subspan(c * n, n);
  }

  Net enc_, erb_dec_, df_dec_;
  std::vector<SpectralState> states_;
  // Spectra of the newest frames, oldest first; process() rotates them so
  // that the storage of the oldest receives the newest.
  std::vector<std::vector<float>> enh_history_;   // df_order + conv_lookahead
  std::vector<std::vector<float>> filt_history_;  // max(df_order, lookahead)
  std::vector<float> spec_;       // [n_ch, n_freqs, 2]: newest frame, then the enhanced one
  std::vector<float> feat_erb_;   // [n_ch, nb_erb]
  std::vector<float> feat_spec_;  // [n_ch, nb_df, 2]
  std::vector<float> enc_spec_;   // feat_spec reordered: [n_ch, 2, nb_df]
  std::vector<float> zero_gains_; // [n_ch, nb_erb] zeros: the gains of a muted frame

  Dims d_;
  EnhancerSettings settings_;
  std::optional<float> atten_factor_;
  std::size_t quiet_hops_ = 0;
};

}  // namespace speech_enhancement
