/*
 * Wraps one apm_bridge module for fixed stereo 48 kHz, 10 ms frames, and maps a BasicConfig word
 * onto the bridge's flat configuration. create and update_config both build that configuration
 * with flat_config and hand it to the bridge. process_stream and process_reverse_stream share run,
 * which reuses the member scratch buffer planar_ to turn interleaved samples into two channels and
 * back, so calls on one binding must not overlap. Integer library results become ApmBindingError
 * codes.
 */
#include "apm_binding/apm_binding.hpp"

#include <limits>

namespace apm_binding {

// Negating maps success 0 and errors -1..-13 onto codes 0..13, e.g. -9 becomes 9; any other value,
// including positive ones, collapses to code 1.
ApmBindingError ApmBindingError::from_return(int r) {
  if (r <= 0 && r >= -13) return {-r};
  return {1};
}

std::string_view ApmBindingError::text() const {
  switch (code) {
    case 1: return "The given chunk size is not valid";
    case 2: return "Creation failed";
    case 3: return "This component is not supported";
    case 4: return "This function is not supported";
    case 5: return "Null pointer in one of the buffers encountered";
    case 6: return "The given parameter is invalid";
    case 7: return "The given sample rate is not valid";
    case 8: return "The data length is invalid";
    case 9: return "Invalid number of channels";
    case 10: return "File error";
    case 11: return "The parameter on the stream is not set";
    case 12: return "Not enabled";
    case 13: return "The given stream parameter is invalid";
    default: return "Ok";
  }
}

apm_bridge_config flat_config(config::BasicConfig word) {
  apm_bridge_config c;
  // A null instance yields the bridge's defaults, so every field not set below keeps its default
  // on each call, and the lines below override defaults such as single-channel pipelines and
  // forced high-pass filtering.
  apm_config_init(nullptr, &c);
  c.pipeline.multi_channel_render = true;
  c.pipeline.multi_channel_capture = true;

  c.capture_level_adjustment.enabled = word.capture_level_adjustment_enabled();
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;

  c.high_pass_filter.enabled = word.high_pass_filter_enabled();
  c.high_pass_filter.apply_in_full_band = true;

  c.transient_suppression.enabled = word.transient_suppression_enabled();

  c.echo_canceller.enabled = word.echo_canceller_enabled();
  c.echo_canceller.mobile_mode = false;
  c.echo_canceller.enforce_high_pass_filtering = false;

  c.pre_amplifier.enabled = word.pre_amplifier_enabled();
  c.pre_amplifier.fixed_gain_factor = 1.0f;

  // The level is passed as its integer value, e.g. VeryHigh arrives as 3.
  if (const auto level = word.noise_suppression_level()) {
    c.noise_suppression.enabled = true;
    c.noise_suppression.level = static_cast<int>(*level);
  } else {
    c.noise_suppression.enabled = false;
  }

  // With no version both controllers keep their disabled defaults; on the 0.3 bridge V2's headroom
  // 5 and initial gain 15 become gain-control target 5 and compression 15.
  if (const auto version = word.gain_controller_version()) {
    if (*version == config::GainControllerVersion::V2) {
      c.gain_controller2.enabled = true;
      auto& ad = c.gain_controller2.adaptive_digital;
      ad.enabled = true;
      ad.headroom_db = 5.0f;
      ad.max_gain_db = 50.0f;
      ad.initial_gain_db = 15.0f;
      ad.max_gain_change_db_per_second = 6.0f;
      ad.max_output_noise_level_dbfs = -50.0f;
    } else {
      c.gain_controller1.enabled = true;
      c.gain_controller1.mode = 1;  // adaptive digital
      c.gain_controller1.target_level_dbfs = 16;
      c.gain_controller1.compression_gain_db = 3;
      c.gain_controller1.enable_limiter = true;
    }
  }
  return c;
}

std::optional<ApmBinding> ApmBinding::create(config::BasicConfig word) {
  apm_bridge_aec_config aec;
  apm_bridge_init_config(&aec, nullptr);
  aec.delay.default_delay = 5;
  const apm_bridge_config c = flat_config(word);
  apm_bridge* bridge = apm_bridge_create(kChannels, kSampleRate, &aec, &c);
  if (!bridge) return std::nullopt;
  return ApmBinding(bridge);
}

void ApmBinding::update_config(config::BasicConfig word) {
  // Built from the defaults each time, so a setting changed directly through bridge() is replaced.
  const apm_bridge_config c = flat_config(word);
  apm_bridge_set_config(bridge_.get(), &c);
}

template <class Run>
ApmBindingError ApmBinding::run(std::span<float> samples, Run run) {
  // Checked before planar_ is touched, so a wrongly sized span reaches neither the scratch buffer
  // nor the module.
  if (samples.size() != kFrameSamples) return {8};
  // 960 interleaved values are 480 left/right pairs, split into the two halves of planar_.
  constexpr size_t frames = kFrameSamples / kChannels;
  float* left = planar_.data();
  float* right = planar_.data() + frames;
  for (size_t i = 0; i < frames; ++i) {
    left[i] = samples[2 * i];
    right[i] = samples[2 * i + 1];
  }
  float* const channels[kChannels] = {left, right};
  const ApmBindingError result = ApmBindingError::from_return(run(channels));
  // On failure the processed scratch is discarded, so samples keep their input.
  if (!result.ok()) return result;
  for (size_t i = 0; i < frames; ++i) {
    samples[2 * i] = left[i];
    samples[2 * i + 1] = right[i];
  }
  return result;
}

ApmBindingError ApmBinding::process_stream(std::span<float> samples) {
  return run(samples, [this](float* const* planar) {
    return apm_bridge_process_stream(bridge_.get(), planar);
  });
}

ApmBindingError ApmBinding::process_reverse_stream(std::span<float> samples) {
  return run(samples, [this](float* const* planar) {
    return apm_bridge_process_reverse_stream(bridge_.get(), planar);
  });
}

int32_t ApmBinding::delay_ms(std::chrono::nanoseconds delay) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  // duration_cast truncates toward zero; values outside 0..INT32_MAX give 0 instead of a wrapped
  // int32.
  if (ms < 0 || ms > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(ms);
}

void ApmBinding::set_stream_delay(std::chrono::nanoseconds delay) {
  apm_bridge_set_stream_delay(bridge_.get(), delay_ms(delay));
}

apm_bridge_config ApmBinding::applied_config() const {
  apm_bridge_config c;
  // With a live instance this copies the configuration the bridge last stored instead of building
  // defaults.
  apm_config_init(bridge_.get(), &c);
  return c;
}

}  // namespace apm_binding
