// apm_bridge: a plain function interface over the WebRTC audio processing
// module. Two implementations sit behind it and CMake builds one:
// apm_bridge_1.cpp on webrtc-audio-processing 1.x (Debian 13: 1.3) and
// apm_bridge.cpp on 0.3 (Debian 12). The head of each says which fields of
// the records its library has no counterpart for.
//
// The records below mirror the newer configuration-based API
// (AudioProcessing::Config and EchoCanceller3Config) field by field, with the
// newer library's defaults; on 1.x, 1.3's own defaults where it has the field
// (they differ only in adaptive_digital.max_gain_change_db_per_second: 3, not 6).
//
// Threads: an instance is used by one thread at a time (its owner holds it
// under the pipeline lock). Functions taking an instance require a non-null one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {
class AudioProcessing;
}

extern "C" {

// Mirrors AudioProcessing::Config.
struct apm_bridge_config {
  struct {
    int maximum_internal_processing_rate;
    bool multi_channel_render;
    bool multi_channel_capture;
    int capture_downmix_method;  // 0 average channels, 1 use first channel
  } pipeline;
  struct {
    bool enabled;
    float fixed_gain_factor;
  } pre_amplifier;
  struct {
    bool enabled;
    float pre_gain_factor;
    float post_gain_factor;
    struct {
      bool enabled;
      int initial_level;
    } analog_mic_gain_emulation;
  } capture_level_adjustment;
  struct {
    bool enabled;
    bool apply_in_full_band;
  } high_pass_filter;
  struct {
    bool enabled;
    bool mobile_mode;
    bool export_linear_aec_output;
    bool enforce_high_pass_filtering;
  } echo_canceller;
  struct {
    bool enabled;
    int level;  // 0 low, 1 moderate, 2 high, 3 very high
    bool analyze_linear_aec_output_when_available;
  } noise_suppression;
  struct {
    bool enabled;
  } transient_suppression;
  struct {
    bool enabled;
    int mode;  // 0 adaptive analog, 1 adaptive digital, 2 fixed digital
    int target_level_dbfs;
    int compression_gain_db;
    bool enable_limiter;
    struct {
      bool enabled;
      int startup_min_volume;
      int clipped_level_min;
      bool enable_digital_adaptive;
      int clipped_level_step;
      float clipped_ratio_threshold;
      int clipped_wait_frames;
    } analog_gain_controller;
  } gain_controller1;
  struct {
    bool enabled;
    struct {
      float gain_db;
    } fixed_digital;
    struct {
      bool enabled;
      float headroom_db;
      float max_gain_db;
      float initial_gain_db;
      float max_gain_change_db_per_second;
      float max_output_noise_level_dbfs;
    } adaptive_digital;
    struct {
      bool enabled;
    } input_volume_controller;
  } gain_controller2;
};

// Mirrors the part of EchoCanceller3Config that matters here, plus the two
// options of the 0.3 echo canceller that stand in for AEC3's own delay search.
struct apm_bridge_aec_config {
  struct {
    size_t default_delay;  // in 4 ms blocks
  } delay;
  bool delay_agnostic;
  bool extended_filter;
};

struct apm_bridge;

// Fills the given records (either may be null) with the library defaults.
void apm_bridge_init_config(apm_bridge_aec_config* aec, apm_bridge_config* config);

// Fills config with the instance's configuration, read back from the library
// where it reports one and as last applied elsewhere, or with the defaults
// when instance is null.
void apm_config_init(const apm_bridge* instance, apm_bridge_config* config);

// Creates a module for `channels` channels at `sample_rate` on all four
// streams. Null records mean defaults. Returns null when the library cannot
// create or initialise the module.
apm_bridge* apm_bridge_create(int channels, int sample_rate, const apm_bridge_aec_config* aec,
                              const apm_bridge_config* config);

void apm_bridge_destroy(apm_bridge* instance);

// Applies a configuration; a null record is ignored. The module keeps its
// adaptive state.
void apm_bridge_set_config(apm_bridge* instance, const apm_bridge_config* config);

// Processes one 10 ms capture frame in place: `planar` holds `channels`
// pointers to sample_rate / 100 floats each. Returns the library's code
// (0 success, negative error).
int apm_bridge_process_stream(apm_bridge* instance, float* const* planar);

// Analyses one 10 ms render (far-end) frame; the samples are not changed.
int apm_bridge_process_reverse_stream(apm_bridge* instance, float* const* planar);

// Delay between a far-end frame being rendered and its echo in the capture.
void apm_bridge_set_stream_delay(apm_bridge* instance, int32_t milliseconds);

// Frames per channel in one 10 ms frame of this instance.
size_t apm_bridge_frames(const apm_bridge* instance);

}  // extern "C"

// The wrapped module, for tests that check how a configuration was mapped.
webrtc::AudioProcessing* apm_bridge_module(apm_bridge* instance);
