/*
 * Runs one hop of multi-channel audio through the DeepFilterNet3 enhancer and builds that enhancer
 * from a pre-compiled model archive. create() checks the archive's sections, loads the three
 * networks, reads and validates the model numbers, and matches the networks' tensor sizes to them.
 * It then constructs the enhancer and calls init(), which sizes every buffer. Each process() call
 * runs analysis into spec_, rotates the two spectrum histories and calls process_raw() for the
 * encoder and decoders. It then applies the gains to an older history frame, the deep filter to
 * its low bins, and the optional post filter and attenuation mix before synthesis. reset() and
 * set_atten_lim() change the state between hops.
 */
#include "speech_enhancement/speech_enhancer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

#include "log.hpp"

namespace speech_enhancement {

namespace {

namespace log = weft_common::log;
using log::Level;

// printf-style number formatting for log texts.
std::string fixed(float value, int width, int decimals) {
  // The 64-byte buffer bounds the text; snprintf truncates anything longer, so the result is
  // always terminated.
  char text[64];
  std::snprintf(text, sizeof text, "%*.*f", width, decimals, static_cast<double>(value));
  return text;
}

std::string missing_key(std::string_view section, std::string_view key) {
  return log::cat("Missing key ", key, " in section [", section, "] of config.ini");
}

// The value of a key that must be present.
Result<std::string_view> required(const IniConfig& config, std::string_view section,
                                  std::string_view key) {
  // Takes the first match from the config; an absent key becomes an error naming both the section
  // and the key.
  if (auto value = config.get(section, key)) return *value;
  return fail(missing_key(section, key));
}

// The value of [section] key, else of [fallback] key.
Result<std::string_view> with_fallback(const IniConfig& config, std::string_view section,
                                       std::string_view fallback, std::string_view key) {
  // A key present in the section wins even if the fallback section also has it; the error on a
  // miss names the fallback section only.
  if (auto value = config.get(section, key)) return *value;
  return required(config, fallback, key);
}

template <class T>
Result<T> parse_number(std::string_view key, std::string_view text, std::string_view kind) {
  T value{};
  const char* end = text.data() + text.size();
  // from_chars rejects leading whitespace and '+', and reports out-of-range values; for unsigned
  // types a leading '-' is invalid.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Trailing text fails too: "48000 " stops before the space, so ptr != end.
  if (ec != std::errc() || ptr != end || text.empty()) {
    return fail(log::cat("Invalid ", kind, " '", text, "' for ", key));
  }
  return value;
}

Result<std::size_t> parse_usize(std::string_view key, std::string_view text) {
  return parse_number<std::size_t>(key, text, "unsigned integer");
}
Result<std::int32_t> parse_i32(std::string_view key, std::string_view text) {
  return parse_number<std::int32_t>(key, text, "integer");
}
Result<float> parse_f32(std::string_view key, std::string_view text) {
  return parse_number<float>(key, text, "float");
}

// Whether each tensor holds the values per frame in `want` (0: any).
Result<void> check_sizes(std::string_view network, std::string_view what,
                         const std::vector<nn::TensorInfo>& tensors,
                         std::initializer_list<std::size_t> want) {
  // The tensor count must match exactly, even when every expected size is 0.
  if (tensors.size() != want.size()) {
    return fail(log::cat("The ", network, " network has ", tensors.size(), " ", what, "s, expected ",
                         want.size()));
  }
  std::size_t i = 0;
  for (std::size_t size : want) {
    // A 0 in want accepts any size, so only the listed nonzero sizes are enforced.
    if (size != 0 && tensors[i].size != size) {
      return fail(log::cat("The ", network, " network's ", what, " ", tensors[i].name, " holds ",
                           tensors[i].size, " values per frame, expected ", size));
    }
    ++i;
  }
  return {};
}

}  // namespace

std::string_view mask_reduction_name(MaskReduction reduction) {
  switch (reduction) {
    case MaskReduction::None: return "NONE";
    case MaskReduction::Max: return "MAX";
    case MaskReduction::Mean: return "MEAN";
  }
  // Reached only for a value outside the three enumerators, such as a cast from an unchecked
  // integer.
  return "NONE";
}

float calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau) {
  const float dt = static_cast<float>(hop_size) / static_cast<float>(sr);
  // Worked example: sr 48000, hop 480 and tau 1 s give dt 0.01 and a = exp(-0.01) ≈ 0.99005.
  const float a = std::exp(-dt / tau);
  for (int p = 3;; ++p) {
    const float scale = std::pow(10.0f, static_cast<float>(p));
    // At p = 3 that is round(990.05) / 1000 = 0.990, which is below 1 and is returned. A value
    // like 0.99996 rounds to 1.000 there and to 1.0000 at p = 4, so the loop goes on until a
    // precision keeps it below 1.
    const float r = std::round(a * scale) / scale;  // halves away from zero
    if (r < 1.0f) return r;
    if (p > 40) return a;  // a rounds to 1 at every precision: a is 1
  }
}

SpeechEnhancer::Net::Net(std::shared_ptr<const nn::Network> network) : state(std::move(network)) {
  // One zeroed buffer per network output, sized from its tensor info, so later runs write into
  // preallocated storage.
  for (const nn::TensorInfo& info : state.network().outputs()) outputs.emplace_back(info.size, 0.0f);
}

Result<SpeechEnhancer::Dims> SpeechEnhancer::read_dims(const IniConfig& config) {
  Dims d;
  const std::pair<std::string_view, std::size_t*> df_keys[] = {
      {"sr", &d.sr},         {"hop_size", &d.hop_size}, {"fft_size", &d.fft_size},
      {"min_nb_erb_freqs", &d.min_nb_erb_freqs},        {"nb_erb", &d.nb_erb},
      {"nb_df", &d.nb_df}};
  // All six [df] keys are required; the first missing or unparsable one ends the read with its
  // error.
  for (auto [key, target] : df_keys) {
    auto text = required(config, "df", key);
    if (!text) return fail(std::move(text).error());
    auto value = parse_usize(key, *text);
    if (!value) return fail(std::move(value).error());
    *target = *value;
  }
  // df_order and df_lookahead are read from [df], else [deepfilternet]. conv_lookahead names
  // [deepfilternet] for both, so it must be there.
  const std::tuple<std::string_view, std::string_view, std::size_t*> fallback_keys[] = {
      {"df", "df_order", &d.df_order},
      {"deepfilternet", "conv_lookahead", &d.conv_lookahead},
      {"df", "df_lookahead", &d.df_lookahead}};
  for (auto [section, key, target] : fallback_keys) {
    auto text = with_fallback(config, section, "deepfilternet", key);
    if (!text) return fail(std::move(text).error());
    auto value = parse_usize(key, *text);
    if (!value) return fail(std::move(value).error());
    *target = *value;
  }
  // An explicit norm_alpha takes precedence; only without it is norm_tau required and turned into
  // alpha.
  if (auto alpha = config.get("df", "norm_alpha")) {
    auto value = parse_f32("norm_alpha", *alpha);
    if (!value) return fail(std::move(value).error());
    d.alpha = *value;
  } else {
    auto tau_text = required(config, "df", "norm_tau");
    if (!tau_text) return fail(std::move(tau_text).error());
    auto tau = parse_f32("norm_tau", *tau_text);
    if (!tau) return fail(std::move(tau).error());
    // alpha is derived before sr and hop_size are validated below; if they are invalid, the whole
    // result is discarded anyway.
    d.alpha = calc_norm_alpha(d.sr, d.hop_size, *tau);
  }
  // One-sided spectrum bins: fft_size 960 gives 481.
  d.n_freqs = d.fft_size / 2 + 1;
  // Example: fft_size 960 with hop_size 480 passes, hop_size 481 fails, and so does an odd
  // fft_size.
  if (d.sr == 0 || d.hop_size == 0 || d.hop_size * 2 > d.fft_size || d.fft_size % 2 != 0) {
    return fail(log::cat("Invalid model config: needs 1 <= hop_size <= fft_size / 2 and an even fft_size, got hop_size ",
                         d.hop_size, " and fft_size ", d.fft_size, " at sr ", d.sr));
  }
  if (d.nb_erb == 0 || d.nb_df == 0 || d.nb_df > d.n_freqs || d.df_order == 0) {
    return fail(log::cat("Invalid model config: needs nb_erb >= 1, 1 <= nb_df <= ", d.n_freqs,
                         " and df_order >= 1, got nb_erb ", d.nb_erb, ", nb_df ", d.nb_df, ", df_order ",
                         d.df_order));
  }
  return d;
}

Result<void> SpeechEnhancer::check_networks(const Net& enc, const Net& erb_dec, const Net& df_dec, const Dims& d,
                                            std::size_t ch) {
  const auto& enc_out = enc.state.network().outputs();
  // The encoder takes the ERB features and the planar complex features for all channels at once.
  if (auto r = check_sizes("enc", "input", enc.state.network().inputs(), {ch * d.nb_erb, ch * 2 * d.nb_df}); !r) {
    return fail(std::move(r).error());
  }
  // Seven outputs are expected; only the last (the local SNR) has a fixed size of one value per
  // frame.
  if (auto r = check_sizes("enc", "output", enc_out, {0, 0, 0, 0, 0, 0, 1}); !r) return fail(std::move(r).error());
  // erb_dec takes (emb, e3, e2, e1, e0), df_dec (emb, c0), as enc gives them.
  if (auto r = check_sizes("erb_dec", "input", erb_dec.state.network().inputs(),
                           {enc_out[4].size, enc_out[3].size, enc_out[2].size, enc_out[1].size, enc_out[0].size});
      !r) {
    return fail(std::move(r).error());
  }
  if (auto r = check_sizes("df_dec", "input", df_dec.state.network().inputs(), {enc_out[4].size, enc_out[5].size}); !r) {
    return fail(std::move(r).error());
  }
  const auto& erb_out = erb_dec.state.network().outputs();
  const auto& df_out = df_dec.state.network().outputs();
  // The gain count must be a whole multiple of nb_erb; process() splits it into rows, one per
  // channel or a single shared row.
  if (erb_out.empty() || erb_out[0].size == 0 || erb_out[0].size % d.nb_erb != 0) {
    return fail(log::cat("The erb_dec network's first output does not hold whole rows of ", d.nb_erb, " gains"));
  }
  // Example: 1 channel, nb_df 96 and df_order 5 need 960 values, a real and imaginary part per bin
  // and tap.
  if (df_out.empty() || df_out[0].size != ch * d.nb_df * d.df_order * 2) {
    return fail(log::cat("The df_dec network's first output does not hold ", ch * d.nb_df * d.df_order * 2,
                         " coefficients per frame"));
  }
  return {};
}

Result<SpeechEnhancer> SpeechEnhancer::create(SpeechModelArchive archive, const EnhancerSettings& settings) {
  const IniConfig& config = archive.config;
  // Both sections are checked before anything else, so an archive of the wrong kind fails early
  // with a section name.
  for (std::string_view section : {"deepfilternet", "df"}) {
    if (!config.has_section(section)) return fail(log::cat("Missing section [", section, "] in config.ini"));
  }
  if (!archive.precompiled) {
    return fail(
        "This build only loads pre-compiled OPL model archives; loading ONNX archives needs the "
        "`onnx` feature.");
  }
  if (!config.has_section("opl")) {
    return fail("OPL model archive has no [opl] section in config.ini; re-convert it with df-convert");
  }
  // n_ch defaults to "1" and reduce_mask to "0" when absent from [opl].
  auto n_ch = parse_usize("n_ch", config.get("opl", "n_ch").value_or("1"));
  if (!n_ch) return fail(std::move(n_ch).error());
  auto reduce = parse_i32("reduce_mask", config.get("opl", "reduce_mask").value_or("0"));
  if (!reduce) return fail(std::move(reduce).error());
  // Only 0, 1 and 2 map to MaskReduction enumerators, so the range check guards the cast below.
  if (*reduce < 0 || *reduce > 2) return fail("Invalid reduce_mask in [opl] section");
  const auto reduce_mask = static_cast<MaskReduction>(*reduce);
  const std::string runtime(config.get("opl", nn::kRuntimeVersionKey).value_or("unknown"));
  log::write(kLogTarget, Level::Info, "Model archive was compiled with runtime ", runtime);

  if (*n_ch != settings.channels) {
    return fail(log::cat("This OPL archive was pre-compiled for ", *n_ch, " channel(s), but ",
                         settings.channels, " were requested. Re-convert the ONNX archive with `df-convert --n-ch ",
                         settings.channels, "` or load an ONNX archive with the `onnx` feature enabled."));
  }
  // The reduction only matters with several channels, so a single-channel archive accepts any
  // requested reduce_mask.
  if (settings.channels > 1 && reduce_mask != settings.reduce_mask) {
    return fail(log::cat("This OPL archive was pre-compiled with reduce_mask ", mask_reduction_name(reduce_mask),
                         ", but ", mask_reduction_name(settings.reduce_mask),
                         " was requested. Re-convert the ONNX archive with df-convert."));
  }

  std::array<std::shared_ptr<const nn::Network>, 3> networks;
  const std::array<std::pair<std::string_view, std::vector<std::uint8_t>*>, 3> images = {
      {{"enc", &archive.enc}, {"erb_dec", &archive.erb_dec}, {"df_dec", &archive.df_dec}}};
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A failed load keeps the loader's error and adds context naming the network and the archive's
    // runtime.
    auto network = nn::Network::load(*images[i].second);
    if (!network) {
      return fail(std::move(network).error().context(
          log::cat("Could not load the ", images[i].first, " network of an archive compiled with runtime ",
                   runtime, "; when the runtime has changed, re-convert the archives with df-convert")));
    }
    networks[i] = std::move(*network);
    // The images are not needed once compiled.
    std::vector<std::uint8_t>().swap(*images[i].second);
  }
  Net enc(networks[0]), erb_dec(networks[1]), df_dec(networks[2]);

  auto dims = read_dims(config);
  if (!dims) return fail(std::move(dims).error());
  const Dims& d = *dims;
  if (auto r = check_networks(enc, erb_dec, df_dec, d, settings.channels); !r) return fail(std::move(r).error());

  // These thresholds mirror set_atten_lim(). The constructor calls it with initial = true, so each
  // message is logged once, here.
  const float limit = std::abs(settings.atten_lim_db);
  if (limit < 0.01f) {
    log::write(kLogTarget, Level::Warn, "Attenuation limit too strong. No noise reduction will be performed");
  } else if (limit < 100.0f) {
    log::write(kLogTarget, Level::Info, "Running with an attenuation limit of ", fixed(limit, 0, 0), " dB");
  }

  auto model = required(config, "train", "model");
  if (!model) return fail(std::move(model).error());
  // The model type is checked only after the networks loaded and matched the config.
  if (*model == "deepfilternet2") {
    return fail("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models");
  }
  if (*model != "deepfilternet3") return fail(log::cat("Unsupported model type ", *model));
  log::write(kLogTarget, Level::Info, "Running with model type ", *model, " lookahead ",
             std::max(d.conv_lookahead, d.df_lookahead));

  // The constructor reserves storage and makes one channel state; init() then sizes everything for
  // all channels and can report errors.
  SpeechEnhancer enhancer(d, settings, std::move(enc), std::move(erb_dec), std::move(df_dec));
  if (auto r = enhancer.init(); !r) return fail(std::move(r).error());
  return enhancer;
}

SpeechEnhancer::SpeechEnhancer(const Dims& dims, const EnhancerSettings& settings, Net enc, Net erb_dec,
                               Net df_dec)
    : enc_(std::move(enc)), erb_dec_(std::move(erb_dec)), df_dec_(std::move(df_dec)), d_(dims), settings_(settings) {
  // Sets atten_factor_ without logging, since create() has logged the limit already.
  set_atten_lim(settings.atten_lim_db, true);
  enh_history_.reserve(d_.df_order + d_.conv_lookahead);
  filt_history_.reserve(std::max(d_.df_order, lookahead()));
  states_.push_back(new_channel_state());
}

SpectralState SpeechEnhancer::new_channel_state() const {
  SpectralState state(d_.sr, d_.fft_size, d_.hop_size, d_.nb_erb, d_.min_nb_erb_freqs);
  // Each channel's normalisation state starts fresh; nb_df sets the size of the unit-norm state
  // for the complex features.
  state.init_mean_norm_state();
  state.init_unit_norm_state(d_.nb_df);
  return state;
}

Result<void> SpeechEnhancer::init() {
  const std::size_t ch = settings_.channels;
  const std::size_t spectrum = ch * d_.n_freqs * 2;
  // Both history lengths come from the model: enh_history_ must reach conv_lookahead hops behind
  // the df_order - 1 filter taps, and filt_history_ must hold the filter taps and the lookahead.
  enh_history_.resize(d_.df_order + d_.conv_lookahead);
  filt_history_.resize(std::max(d_.df_order, lookahead()));
  // Every stored spectrum is zeroed, so the first hops after init() or reset() see silence in the
  // history.
  for (auto* history : {&enh_history_, &filt_history_}) {
    for (std::vector<float>& s : *history) s.assign(spectrum, 0.0f);
  }
  while (states_.size() < ch) states_.push_back(new_channel_state());
  spec_.assign(spectrum, 0.0f);
  feat_erb_.assign(ch * d_.nb_erb, 0.0f);
  feat_spec_.assign(ch * d_.nb_df * 2, 0.0f);
  enc_spec_.assign(ch * d_.nb_df * 2, 0.0f);
  zero_gains_.assign(ch * d_.nb_erb, 0.0f);
  return {};
}

Result<void> SpeechEnhancer::reset() {
  for (SpectralState& state : states_) state.reset();
  // Network states are cleared too, so no recurrent state carries over from before the reset.
  for (Net* net : {&enc_, &erb_dec_, &df_dec_}) net->state.reset();
  // Cleared here because init() does not touch it.
  quiet_hops_ = 0;
  return init();
}

void SpeechEnhancer::set_atten_lim(float limit_db) { set_atten_lim(limit_db, false); }

void SpeechEnhancer::set_atten_lim(float limit_db, bool initial) {
  const float limit = std::abs(limit_db);
  if (limit >= 100.0f) {
    atten_factor_.reset();
  } else if (limit < 0.01f) {
    // create() has said so already.
    if (!initial) {
      log::write(kLogTarget, Level::Warn, "Attenuation limit too strong. No noise reduction will be performed");
    }
    // A factor of 1 makes process() copy the input through without running the networks.
    atten_factor_ = 1.0f;
  } else {
    if (!initial) log::write(kLogTarget, Level::Debug, "Setting attenuation limit to ", fixed(limit, 0, 1), " dB");
    // 20·log10 amplitude: 12 dB gives about 0.251, 6 dB about 0.501. process() mixes this share of
    // the unprocessed spectrum back in.
    atten_factor_ = std::pow(10.0f, -limit / 20.0f);
  }
}

Result<void> SpeechEnhancer::run(Net& net, std::span<const std::span<const float>> inputs) {
  // A fixed array of spans keeps process() from allocating; networks with more than eight outputs
  // are refused.
  std::array<std::span<float>, 8> outputs;
  if (net.outputs.size() > outputs.size()) return fail("network has too many outputs");
  for (std::size_t i = 0; i < net.outputs.size(); ++i) outputs[i] = net.outputs[i];
  return net.state.run(inputs, std::span(outputs).first(net.outputs.size()));
}

Result<SpeechEnhancer::RawOutput> SpeechEnhancer::process_raw() {
  const std::size_t ch = settings_.channels;
  const std::size_t spectrum = d_.n_freqs * 2;
  for (std::size_t c = 0; c < ch; ++c) {
    const std::span<const float> x = std::span(spec_).subspan(c * spectrum, spectrum);
    states_[c].feat_erb(x, d_.alpha, row(feat_erb_, c, d_.nb_erb));
    const std::span<float> cplx = row(feat_spec_, c, 2 * d_.nb_df);
    // feat_cplx writes interleaved pairs: real, imaginary per bin.
    states_[c].feat_cplx(x, d_.alpha, cplx);
    // The encoder takes the real parts of the channel, then the imaginary ones.
    const std::span<float> planar = row(enc_spec_, c, 2 * d_.nb_df);
    // Example with nb_df 3: [r0 i0 r1 i1 r2 i2] becomes [r0 r1 r2 i0 i1 i2].
    for (std::size_t k = 0; k < d_.nb_df; ++k) {
      planar[k] = cplx[2 * k];
      planar[d_.nb_df + k] = cplx[2 * k + 1];
    }
  }
  const std::array<std::span<const float>, 2> enc_in = {feat_erb_, enc_spec_};
  if (auto r = run(enc_, enc_in); !r) return fail(std::move(r).error());

  const auto& out = enc_.outputs;  // e0, e1, e2, e3, emb, c0, lsnr
  RawOutput raw;
  raw.lsnr = out[6][0];
  // With the default thresholds (-10, 30, 20 dB): lsnr 10 runs both stages, 25 only the ERB gains,
  // 35 neither, and -12 mutes.
  const bool stage1 = settings_.min_db_thresh <= raw.lsnr && raw.lsnr <= settings_.max_db_erb_thresh;
  const bool stage2 = stage1 && raw.lsnr <= settings_.max_db_df_thresh;
  if (log::enabled(kLogTarget, Level::Trace)) {
    log::write(kLogTarget, Level::Trace, "Enhancing frame with lsnr ", fixed(raw.lsnr, 5, 1),
               " dB. Applying stage 1: ", stage1 ? "true" : "false", " and stage 2: ", stage2 ? "true" : "false",
               ".");
  }
  if (stage1) {
    const std::array<std::span<const float>, 5> erb_in = {out[4], out[3], out[2], out[1], out[0]};
    if (auto r = run(erb_dec_, erb_in); !r) return fail(std::move(r).error());
    raw.gains = erb_dec_.outputs[0];
  } else if (raw.lsnr < settings_.min_db_thresh) {
    raw.gains = zero_gains_;
  }
  if (stage2) {
    const std::array<std::span<const float>, 2> df_in = {out[4], out[5]};
    if (auto r = run(df_dec_, df_in); !r) return fail(std::move(r).error());
    // Stage 2 is a subset of stage 1, so coefficients are set only when gains are too.
    raw.coefficients = df_dec_.outputs[0];
  }
  return raw;
}

void SpeechEnhancer::apply_df_coefficients(std::span<const float> coefficients) {
  const std::size_t spectrum = d_.n_freqs * 2;
  const std::size_t order = d_.df_order;
  for (std::size_t c = 0; c < settings_.channels; ++c) {
    // Row c of spec_, which already holds the masked target frame; only its first nb_df bins are
    // replaced below.
    float* e = spec_.data() + c * spectrum;
    const float* coef = coefficients.data() + c * d_.nb_df * order * 2;
    // The low bins are rebuilt from scratch as the filter sum; bins from nb_df up keep the
    // ERB-masked values.
    std::fill(e, e + 2 * d_.nb_df, 0.0f);
    for (std::size_t k = 0; k < order; ++k) {
      // Tap k uses the k-th oldest spectrum in filt_history_.
      const float* x = filt_history_[k].data() + c * spectrum;
      for (std::size_t f = 0; f < d_.nb_df; ++f) {
        const float xr = x[2 * f], xi = x[2 * f + 1];
        // Coefficients are laid out [channel, bin, tap, re/im], so bin f and tap k sit at index
        // (f·order + k)·2 in the channel's block.
        const float wr = coef[(f * order + k) * 2], wi = coef[(f * order + k) * 2 + 1];
        // Complex multiply-accumulate: (xr + i·xi)(wr + i·wi).
        e[2 * f] += xr * wr - xi * wi;
        e[2 * f + 1] += xr * wi + xi * wr;
      }
    }
  }
}

Result<float> SpeechEnhancer::process(std::span<const float> input, std::span<float> output) {
  const std::size_t ch = settings_.channels;
  const std::size_t samples = ch * d_.hop_size;
  if (input.size() != samples || output.size() != samples) {
    return fail(log::cat("A hop holds ", samples, " samples (", ch, " channel(s) of ", d_.hop_size, "), got ",
                         input.size(), " in and ", output.size(), " out"));
  }

  float peak = 0.0f, sum = 0.0f;
  for (float x : input) {
    peak = std::max(peak, std::abs(x));
    sum += x * x;
  }
  // Near silence that the networks leave alone anyway skips them all.
  quiet_hops_ = sum / static_cast<float>(samples) < 1e-7f ? quiet_hops_ + 1 : 0;
  if (quiet_hops_ > 5) {
    std::fill(output.begin(), output.end(), 0.0f);
    // The silent hop skips analysis and the history update, so the histories keep the last
    // non-silent frames.
    return -15.0f;
  }
  if (peak > 0.9999f) log::write(kLogTarget, Level::Warn, "Possible clipping detected (", fixed(peak, 0, 3), ").");

  const std::size_t spectrum = d_.n_freqs * 2;
  for (std::size_t c = 0; c < ch; ++c) {
    states_[c].analysis(input.subspan(c * d_.hop_size, d_.hop_size), row(spec_, c, spectrum));
  }
  // The oldest spectra's storage takes the newest frame.
  for (auto* history : {&enh_history_, &filt_history_}) {
    // After rotation the last entry is the old oldest buffer, which the copy then overwrites, so
    // no storage is allocated.
    std::rotate(history->begin(), history->begin() + 1, history->end());
    std::copy(spec_.begin(), spec_.end(), history->back().begin());
  }
  // Analysis and the history update have already run, so the histories stay current if the limit
  // changes later.
  if (atten_factor_ == 1.0f) {
    std::copy(input.begin(), input.end(), output.begin());
    return 35.0f;
  }

  auto raw = process_raw();
  if (!raw) return fail(std::move(raw).error());

  // The frame conv_lookahead hops older than the newest.
  std::vector<float>& target = enh_history_[d_.df_order - 1];
  if (!raw->gains.empty()) {
    const std::size_t rows = raw->gains.size() / d_.nb_erb;
    for (std::size_t c = 0; c < ch; ++c) {
      const std::span<const float> gains =
          rows >= ch ? raw->gains.subspan(c * d_.nb_erb, d_.nb_erb) : raw->gains;
      // The mask is applied in place in the history entry, so later taps and hops see the masked
      // spectrum.
      states_[0].apply_mask(row(target, c, spectrum), gains);
    }
    quiet_hops_ = 0;
  } else {
    ++quiet_hops_;
  }
  // spec_ switches from the newest analysed frame to the enhanced older one here.
  std::copy(target.begin(), target.end(), spec_.begin());
  if (!raw->coefficients.empty()) apply_df_coefficients(raw->coefficients);

  // The same frame, unprocessed.
  const std::vector<float>& noisy = filt_history_[std::max(lookahead(), d_.df_order) - lookahead() - 1];
  // The same test as in process_raw(), since RawOutput carries no stage flags.
  const bool stage1 = settings_.min_db_thresh <= raw->lsnr && raw->lsnr <= settings_.max_db_erb_thresh;
  if (settings_.post_filter && stage1) {
    for (std::size_t c = 0; c < ch; ++c) {
      post_filter(std::span(noisy).subspan(c * spectrum, spectrum), row(spec_, c, spectrum),
                  settings_.post_filter_beta);
    }
  }
  if (atten_factor_) {
    const float f = *atten_factor_;
    // Linear mix per value: f = 0.251 keeps 74.9 % of the enhanced spectrum and adds 25.1 % of the
    // unprocessed one.
    for (std::size_t i = 0; i < spec_.size(); ++i) spec_[i] = spec_[i] * (1.0f - f) + noisy[i] * f;
  }
  for (std::size_t c = 0; c < ch; ++c) {
    // Synthesis completes the time-domain hop for each channel from the enhanced spectrum.
    states_[c].synthesis(row(spec_, c, spectrum), output.subspan(c * d_.hop_size, d_.hop_size));
  }
  return raw->lsnr;
}

}  // namespace speech_enhancement
