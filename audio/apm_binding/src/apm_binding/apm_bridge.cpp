// apm_bridge on webrtc-audio-processing 0.3 (Debian 12).
//
// 0.3 is configured through per-component objects, so the bridge maps the flat
// record onto them:
//
//   echo_canceller (AEC3)      -> 0.3 echo canceller (desktop AEC), with the
//                                 delay-agnostic and extended-filter options on
//                                 (aec record: delay_agnostic, extended_filter);
//                                 mobile_mode -> 0.3 mobile echo control (which
//                                 0.3 refuses to enable above 16 kHz);
//                                 enforce_high_pass_filtering -> high-pass on
//   noise_suppression          -> 0.3 noise suppression, same four levels
//   transient_suppression      -> 0.3 ExperimentalNs option (its transient
//                                 suppressor)
//   high_pass_filter           -> 0.3 high-pass filter (0.3 filters the low
//                                 band only; apply_in_full_band is not honoured)
//   gain_controller1           -> 0.3 gain control: mode, target, compression,
//                                 limiter as given
//   gain_controller2 adaptive  -> 0.3 gain control in adaptive digital mode with
//                                 target = headroom_db (5 -> -5 dBFS),
//                                 compression = initial_gain_db (15 dB), limiter
//                                 on; gain_controller1 wins when both are on.
//                                 fixed_digital and the remaining adaptive
//                                 fields have no 0.3 counterpart
//   pre_amplifier,             -> gains applied by the bridge itself around the
//   capture_level_adjustment      module (at the factor 1.0 the binding uses
//                                 they are no-ops); the analog microphone
//                                 emulation has no 0.3 counterpart
//   pipeline                   -> 0.3 always runs at the stream rate (48 kHz in
//                                 three bands) on every channel; ignored
//   aec delay.default_delay    -> kept in the record; 0.3 estimates the delay
//                                 itself in delay-agnostic mode
//
// Traps of 0.3 the bridge handles:
// - With echo cancellation on, ProcessStream fails with -11 ("stream parameter
//   not set") unless the stream delay was set since the previous frame, so the
//   bridge keeps the last delay and sets it again before every capture frame.
// - Delays above 500 ms are clamped by the library with -13; that is a warning,
//   not a failure, and is not reported.
// - The ExperimentalAgc option is on by default and silently takes over the
//   configured gain control, so the module is created with it off.
// - 0.3 has no configuration getter: the bridge keeps its own copy of the
//   configuration it last applied, which apm_config_init reports.
#include "apm_binding/apm_bridge.h"

#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

struct apm_bridge {
  std::unique_ptr<webrtc::AudioProcessing> module;
  int sample_rate = 0;
  int channels = 0;
  size_t frames = 0;
  webrtc::StreamConfig stream;
  apm_bridge_aec_config aec{};
  apm_bridge_config applied{};  // 0.3 cannot report its configuration
  int32_t stream_delay_ms = 0;
};

namespace {

void default_config(apm_bridge_config& c) {
  c = apm_bridge_config{};
  c.pipeline.maximum_internal_processing_rate = 48000;
  c.pipeline.multi_channel_render = false;
  c.pipeline.multi_channel_capture = false;
  c.pipeline.capture_downmix_method = 0;
  c.pre_amplifier.fixed_gain_factor = 1.0f;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;
  c.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;
  c.high_pass_filter.apply_in_full_band = true;
  c.echo_canceller.enforce_high_pass_filtering = true;
  c.noise_suppression.level = 1;
  c.gain_controller1.mode = 0;
  c.gain_controller1.target_level_dbfs = 3;
  c.gain_controller1.compression_gain_db = 9;
  c.gain_controller1.enable_limiter = true;
  auto& agc = c.gain_controller1.analog_gain_controller;
  agc.enabled = true;
  agc.startup_min_volume = 0;
  agc.clipped_level_min = 70;
  agc.enable_digital_adaptive = true;
  agc.clipped_level_step = 15;
  agc.clipped_ratio_threshold = 0.1f;
  agc.clipped_wait_frames = 300;
  auto& ad = c.gain_controller2.adaptive_digital;
  ad.headroom_db = 5.0f;
  ad.max_gain_db = 50.0f;
  ad.initial_gain_db = 15.0f;
  ad.max_gain_change_db_per_second = 6.0f;
  ad.max_output_noise_level_dbfs = -50.0f;
}

void default_aec(apm_bridge_aec_config& a) {
  a = apm_bridge_aec_config{};
  a.delay.default_delay = 5;
  a.delay_agnostic = true;
  a.extended_filter = true;
}

// The options that 0.3 takes through its Config object rather than through
// its component interfaces.
void fill_extra_options(webrtc::Config& options, const apm_bridge_aec_config& aec,
                        const apm_bridge_config& c) {
  options.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  options.Set<webrtc::ExperimentalNs>(
      new webrtc::ExperimentalNs(c.transient_suppression.enabled));
  options.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(aec.delay_agnostic));
  options.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(aec.extended_filter));
}

webrtc::NoiseSuppression::Level ns_level(int level) {
  switch (level) {
    case 0: return webrtc::NoiseSuppression::kLow;
    case 2: return webrtc::NoiseSuppression::kHigh;
    case 3: return webrtc::NoiseSuppression::kVeryHigh;
    default: return webrtc::NoiseSuppression::kModerate;
  }
}

webrtc::GainControl::Mode agc_mode(int mode) {
  switch (mode) {
    case 1: return webrtc::GainControl::kAdaptiveDigital;
    case 2: return webrtc::GainControl::kFixedDigital;
    default: return webrtc::GainControl::kAdaptiveAnalog;
  }
}

// Applies the flat record to the component objects of 0.3 (see the header
// for the mapping).
void apply(apm_bridge& b, const apm_bridge_config& c) {
  webrtc::AudioProcessing& m = *b.module;

  webrtc::Config options;
  fill_extra_options(options, b.aec, c);
  m.SetExtraOptions(options);

  const bool aec = c.echo_canceller.enabled && !c.echo_canceller.mobile_mode;
  const bool aecm = c.echo_canceller.enabled && c.echo_canceller.mobile_mode;
  // The two echo controls exclude each other: switch one off before the other on.
  m.echo_cancellation()->Enable(false);
  m.echo_control_mobile()->Enable(false);
  m.echo_cancellation()->Enable(aec);
  m.echo_control_mobile()->Enable(aecm);

  m.high_pass_filter()->Enable(c.high_pass_filter.enabled ||
                               (c.echo_canceller.enabled &&
                                c.echo_canceller.enforce_high_pass_filtering));

  m.noise_suppression()->set_level(ns_level(c.noise_suppression.level));
  m.noise_suppression()->Enable(c.noise_suppression.enabled);

  webrtc::GainControl& gc = *m.gain_control();
  const bool gc2 = c.gain_controller2.enabled && c.gain_controller2.adaptive_digital.enabled;
  if (c.gain_controller1.enabled) {
    gc.set_mode(agc_mode(c.gain_controller1.mode));
    gc.set_target_level_dbfs(c.gain_controller1.target_level_dbfs);
    gc.set_compression_gain_db(c.gain_controller1.compression_gain_db);
    gc.enable_limiter(c.gain_controller1.enable_limiter);
    gc.Enable(true);
  } else if (gc2) {
    const auto& ad = c.gain_controller2.adaptive_digital;
    gc.set_mode(webrtc::GainControl::kAdaptiveDigital);
    gc.set_target_level_dbfs(static_cast<int>(ad.headroom_db + 0.5f));
    gc.set_compression_gain_db(static_cast<int>(ad.initial_gain_db + 0.5f));
    gc.enable_limiter(true);
    gc.Enable(true);
  } else {
    gc.Enable(false);
  }

  b.applied = c;
}

float pre_gain(const apm_bridge_config& c) {
  float gain = 1.0f;
  if (c.pre_amplifier.enabled) gain *= c.pre_amplifier.fixed_gain_factor;
  if (c.capture_level_adjustment.enabled) gain *= c.capture_level_adjustment.pre_gain_factor;
  return gain;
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
  if (instance)
    *config = instance->applied;
  else
    default_config(*config);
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

  webrtc::Config options;
  fill_extra_options(options, b->aec, c);
  b->module.reset(webrtc::AudioProcessing::Create(options));
  if (!b->module) return nullptr;

  b->sample_rate = sample_rate;
  b->channels = channels;
  b->frames = static_cast<size_t>(sample_rate / 100);
  b->stream = webrtc::StreamConfig(sample_rate, channels);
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
  // 0.3 forgets the delay after every frame; -13 (clamped) is only a warning.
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
