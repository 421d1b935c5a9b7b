// apm_bridge on webrtc-audio-processing 1.x (Debian 13 ships 1.3).
//
// The record is written into AudioProcessing::Config and applied with
// ApplyConfig(); apm_config_init reads it back with GetConfig(). 1.3's Config
// has these fields of the record as they are:
//
//   pipeline: maximum_internal_processing_rate, multi_channel_render and
//     multi_channel_capture
//   pre_amplifier, high_pass_filter, echo_canceller, noise_suppression,
//     transient_suppression: every field
//   gain_controller1: enabled, mode, target_level_dbfs, compression_gain_db,
//     enable_limiter; analog_gain_controller: enabled, startup_min_volume,
//     clipped_level_min, enable_digital_adaptive
//   gain_controller2: enabled, fixed_digital.gain_db; adaptive_digital:
//     enabled, max_gain_change_db_per_second, max_output_noise_level_dbfs
//
// What 1.3 has no counterpart for (kept in the record, reported back as last
// applied, without effect unless said otherwise):
//
//   pipeline.capture_downmix_method  1.3 always averages the channels
//   capture_level_adjustment         no such stage in 1.3: the bridge applies
//                                    pre_gain_factor and post_gain_factor
//                                    itself around the module (at the factor
//                                    1.0 the binding uses they are no-ops);
//                                    analog_mic_gain_emulation has no effect
//   gain_controller1.analog_gain_controller: clipped_level_step,
//     clipped_ratio_threshold, clipped_wait_frames  (1.3 uses fixed values)
//   gain_controller2.adaptive_digital: headroom_db, max_gain_db,
//     initial_gain_db  (1.3 has its own saturation margins instead)
//   gain_controller2.input_volume_controller
//   aec delay.default_delay           Debian's 1.3 has no echo canceller 3
//                                    factory, so an EchoCanceller3Config cannot
//                                    be handed to the module: AEC3 runs with
//                                    its built-in configuration (whose default
//                                    delay is 5 blocks, the binding's value)
//   aec delay_agnostic, extended_filter  options of 0.3's echo canceller only
//
// As with 0.3, the last stream delay is set again before every capture frame:
// the mobile echo canceller refuses a frame (-11) when no delay was set since
// the previous one.
#include "apm_binding/apm_bridge.h"

#include <memory>

#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>

using LibraryConfig = webrtc::AudioProcessing::Config;

struct apm_bridge {
  rtc::scoped_refptr<webrtc::AudioProcessing> module;
  int sample_rate = 0;
  int channels = 0;
  size_t frames = 0;
  webrtc::StreamConfig stream;
  apm_bridge_aec_config aec{};
  apm_bridge_config applied{};  // the fields 1.3 does not keep
  int32_t stream_delay_ms = 0;
};

namespace {

// Writes the fields 1.3 has (see the head of this file) into its Config.
LibraryConfig to_library(const apm_bridge_config& c) {
  LibraryConfig l;
  l.pipeline.maximum_internal_processing_rate = c.pipeline.maximum_internal_processing_rate;
  l.pipeline.multi_channel_render = c.pipeline.multi_channel_render;
  l.pipeline.multi_channel_capture = c.pipeline.multi_channel_capture;

  l.pre_amplifier.enabled = c.pre_amplifier.enabled;
  l.pre_amplifier.fixed_gain_factor = c.pre_amplifier.fixed_gain_factor;

  l.high_pass_filter.enabled = c.high_pass_filter.enabled;
  l.high_pass_filter.apply_in_full_band = c.high_pass_filter.apply_in_full_band;

  l.echo_canceller.enabled = c.echo_canceller.enabled;
  l.echo_canceller.mobile_mode = c.echo_canceller.mobile_mode;
  l.echo_canceller.export_linear_aec_output = c.echo_canceller.export_linear_aec_output;
  l.echo_canceller.enforce_high_pass_filtering = c.echo_canceller.enforce_high_pass_filtering;

  l.noise_suppression.enabled = c.noise_suppression.enabled;
  l.noise_suppression.level =
      static_cast<LibraryConfig::NoiseSuppression::Level>(c.noise_suppression.level);
  l.noise_suppression.analyze_linear_aec_output_when_available =
      c.noise_suppression.analyze_linear_aec_output_when_available;

  l.transient_suppression.enabled = c.transient_suppression.enabled;

  const auto& g1 = c.gain_controller1;
  l.gain_controller1.enabled = g1.enabled;
  l.gain_controller1.mode = static_cast<LibraryConfig::GainController1::Mode>(g1.mode);
  l.gain_controller1.target_level_dbfs = g1.target_level_dbfs;
  l.gain_controller1.compression_gain_db = g1.compression_gain_db;
  l.gain_controller1.enable_limiter = g1.enable_limiter;
  auto& agc = l.gain_controller1.analog_gain_controller;
  agc.enabled = g1.analog_gain_controller.enabled;
  agc.startup_min_volume = g1.analog_gain_controller.startup_min_volume;
  agc.clipped_level_min = g1.analog_gain_controller.clipped_level_min;
  agc.enable_digital_adaptive = g1.analog_gain_controller.enable_digital_adaptive;

  const auto& g2 = c.gain_controller2;
  l.gain_controller2.enabled = g2.enabled;
  l.gain_controller2.fixed_digital.gain_db = g2.fixed_digital.gain_db;
  auto& ad = l.gain_controller2.adaptive_digital;
  ad.enabled = g2.adaptive_digital.enabled;
  ad.max_gain_change_db_per_second = g2.adaptive_digital.max_gain_change_db_per_second;
  ad.max_output_noise_level_dbfs = g2.adaptive_digital.max_output_noise_level_dbfs;
  return l;
}

// The inverse of to_library: overwrites the fields 1.3 has, leaves the rest.
void from_library(const LibraryConfig& l, apm_bridge_config& c) {
  c.pipeline.maximum_internal_processing_rate = l.pipeline.maximum_internal_processing_rate;
  c.pipeline.multi_channel_render = l.pipeline.multi_channel_render;
  c.pipeline.multi_channel_capture = l.pipeline.multi_channel_capture;

  c.pre_amplifier.enabled = l.pre_amplifier.enabled;
  c.pre_amplifier.fixed_gain_factor = l.pre_amplifier.fixed_gain_factor;

  c.high_pass_filter.enabled = l.high_pass_filter.enabled;
  c.high_pass_filter.apply_in_full_band = l.high_pass_filter.apply_in_full_band;

  c.echo_canceller.enabled = l.echo_canceller.enabled;
  c.echo_canceller.mobile_mode = l.echo_canceller.mobile_mode;
  c.echo_canceller.export_linear_aec_output = l.echo_canceller.export_linear_aec_output;
  c.echo_canceller.enforce_high_pass_filtering = l.echo_canceller.enforce_high_pass_filtering;

  c.noise_suppression.enabled = l.noise_suppression.enabled;
  c.noise_suppression.level = static_cast<int>(l.noise_suppression.level);
  c.noise_suppression.analyze_linear_aec_output_when_available =
      l.noise_suppression.analyze_linear_aec_output_when_available;

  c.transient_suppression.enabled = l.transient_suppression.enabled;

  auto& g1 = c.gain_controller1;
  g1.enabled = l.gain_controller1.enabled;
  g1.mode = static_cast<int>(l.gain_controller1.mode);
  g1.target_level_dbfs = l.gain_controller1.target_level_dbfs;
  g1.compression_gain_db = l.gain_controller1.compression_gain_db;
  g1.enable_limiter = l.gain_controller1.enable_limiter;
  const auto& agc = l.gain_controller1.analog_gain_controller;
  g1.analog_gain_controller.enabled = agc.enabled;
  g1.analog_gain_controller.startup_min_volume = agc.startup_min_volume;
  g1.analog_gain_controller.clipped_level_min = agc.clipped_level_min;
  g1.analog_gain_controller.enable_digital_adaptive = agc.enable_digital_adaptive;

  auto& g2 = c.gain_controller2;
  g2.enabled = l.gain_controller2.enabled;
  g2.fixed_digital.gain_db = l.gain_controller2.fixed_digital.gain_db;
  const auto& ad = l.gain_controller2.adaptive_digital;
  g2.adaptive_digital.enabled = ad.enabled;
  g2.adaptive_digital.max_gain_change_db_per_second = ad.max_gain_change_db_per_second;
  g2.adaptive_digital.max_output_noise_level_dbfs = ad.max_output_noise_level_dbfs;
}

// 1.3's own defaults, and the newer library's for the fields 1.3 lacks.
void default_config(apm_bridge_config& c) {
  c = apm_bridge_config{};
  c.pipeline.capture_downmix_method = 0;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;
  c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;
  auto& agc = c.gain_controller1.analog_gain_controller;
  agc.clipped_level_step = 15;
  agc.clipped_ratio_threshold = 0.1f;
  agc.clipped_wait_frames = 300;
  auto& ad = c.gain_controller2.adaptive_digital;
  ad.headroom_db = 5.0f;
  ad.max_gain_db = 50.0f;
  ad.initial_gain_db = 15.0f;
  from_library(LibraryConfig{}, c);
}

void default_aec(apm_bridge_aec_config& a) {
  a = apm_bridge_aec_config{};
  a.delay.default_delay = 5;
  a.delay_agnostic = true;
  a.extended_filter = true;
}

void apply(apm_bridge& b, const apm_bridge_config& c) {
  b.module->ApplyConfig(to_library(c));
  b.applied = c;
}

float pre_gain(const apm_bridge_config& c) {
  return c.capture_level_adjustment.enabled ? c.capture_level_adjustment.pre_gain_factor : 1.0f;
}

float post_gain(const apm_bridge_config& c) {
  return c.capture_level_adjustment.enabled ? c.capture_level_adjustment.post_gain_factor : 1.0f;
}

void scale(apm_bridge& b, float* const* planar, float gain) {
  if (gain == 1.0f) return;
  for (int ch = 0; ch < b.channels; ++ch)
    for (size_t i = 0; i < b.frames; ++i) planar[ch][i] *= gain;
}

}  // namespace

extern "C" {

void apm_bridge_init_config(apm_bridge_aec_config* aec, apm_bridge_config* config) {
  if (aec) default_aec(*aec);
  if (config) default_config(*config);
}

void apm_config_init(const apm_bridge* instance, apm_bridge_config* config) {
  if (!config) return;
  if (!instance) {
    default_config(*config);
    return;
  }
  *config = instance->applied;
  from_library(instance->module->GetConfig(), *config);
}

apm_bridge* apm_bridge_create(int channels, int sample_rate, const apm_bridge_aec_config* aec,
                              const apm_bridge_config* config) {
  auto b = std::make_unique<apm_bridge>();
  if (aec)
    b->aec = *aec;
  else
    default_aec(b->aec);
  apm_bridge_config c;
  if (config)
    c = *config;
  else
    default_config(c);

  b->module = rtc::scoped_refptr<webrtc::AudioProcessing>(webrtc::AudioProcessingBuilder().Create());
  if (!b->module) return nullptr;

  b->sample_rate = sample_rate;
  b->channels = channels;
  b->frames = static_cast<size_t>(sample_rate / 100);
  b->stream = webrtc::StreamConfig(sample_rate, static_cast<size_t>(channels));
  webrtc::ProcessingConfig streams{{b->stream, b->stream, b->stream, b->stream}};
  if (b->module->Initialize(streams) != webrtc::AudioProcessing::kNoError) return nullptr;
  apply(*b, c);
  return b.release();
}

void apm_bridge_destroy(apm_bridge* instance) { delete instance; }

void apm_bridge_set_config(apm_bridge* instance, const apm_bridge_config* config) {
  if (config) apply(*instance, *config);
}

int apm_bridge_process_stream(apm_bridge* instance, float* const* planar) {
  apm_bridge& b = *instance;
  // -13 (delay clamped to 500 ms) is only a warning.
  b.module->set_stream_delay_ms(b.stream_delay_ms);
  scale(b, planar, pre_gain(b.applied));
  const int r = b.module->ProcessStream(planar, b.stream, b.stream, planar);
  if (r == webrtc::AudioProcessing::kNoError) scale(b, planar, post_gain(b.applied));
  return r;
}

int apm_bridge_process_reverse_stream(apm_bridge* instance, float* const* planar) {
  apm_bridge& b = *instance;
  return b.module->ProcessReverseStream(planar, b.stream, b.stream, planar);
}

void apm_bridge_set_stream_delay(apm_bridge* instance, int32_t milliseconds) {
  instance->stream_delay_ms = milliseconds;
  instance->module->set_stream_delay_ms(milliseconds);
}

size_t apm_bridge_frames(const apm_bridge* instance) { return instance->frames; }

}  // extern "C"

webrtc::AudioProcessing* apm_bridge_module(apm_bridge* instance) {
  return instance->module.get();
}
