// The APM effect: echo cancellation, noise suppression, high-pass filtering,
// transient suppression, gain control and level adjustment by the WebRTC
// audio processing module (through apm_binding). On the capture side it
// processes every block of its pipeline in place; on the playback side the
// caller feeds it the audio being played (the echo reference) with the
// current playback delay, at the caller's rate and layout given at insertion.
//
// Owns one module instance (2 channels, 48 kHz) and the playback ingress
// resampler. Runs under its pipeline's lock, so capture processing and
// playback feeding never overlap. Processing failures are logged (WARN, target
// "vesk::audio::apm") and leave the failed 10 ms half as it was; nothing
// allocates per block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "apm_binding/apm_binding.hpp"
#include "apm_binding/config.hpp"
#include "audio/block.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/resampler.hpp"
#include "audio/result.hpp"

namespace vesk::audio::apm {

using apm_binding::config::BasicConfig;
using block::Block;

struct Error {
  enum class Kind : std::uint8_t { InitializationFailed, Unknown, PlaybackRate };
  Kind kind = Kind::Unknown;
  apm_binding::ApmBindingError cause;  // InitializationFailed
  std::uint32_t playback_rate = 0;     // PlaybackRate

  // "failed to initialize apm ({cause})", "unknown apm error", or for
  // PlaybackRate resampler::unsupported_rate_text(playback_rate).
  std::string text() const;
};

class Apm final : public pipeline::effect::Effect {
 public:
  // Creates the module for the word and the playback resampler for the
  // caller's playback rate and layout. Fails with PlaybackRate for a rate the
  // resampler cannot convert, InitializationFailed when the library cannot
  // create the module.
  static Result<std::unique_ptr<Apm>, Error> create(std::uint32_t playback_rate, bool playback_stereo,
                                                    BasicConfig config);

  // Capture path: both 10 ms halves in place; the silent flag is untouched.
  void process_capture(Block& block);
  // Render path: both halves go to the echo canceller as the far end.
  void process_reverse(Block& block);
  // Delay (ms) between playback being rendered and its echo in the capture.
  void set_stream_delay(std::uint64_t delay_ms);
  // Applies the word; the module keeps its adaptive state.
  void set_config(BasicConfig config);
  BasicConfig config() const { return config_; }
  // The module binding, for tests and diagnostics.
  apm_binding::ApmBinding& binding() { return binding_; }

  // Sets the delay, then runs the caller's playback samples through the
  // playback resampler and hands every completed block to process_reverse;
  // a remainder waits for the next feed.
  void feed_playback(std::span<const float> samples, std::uint64_t delay_ms);

  pipeline::effect::EffectType type() const noexcept override {
    return pipeline::effect::EffectType::Apm;
  }
  // Processes a block in place; an empty slot stays empty.
  void process(std::optional<Block>& slot) override;
  // {"type": "apm", "sample_rate", "stereo", "config"}.
  nlohmann::json dump() const override;

 private:
  Apm(std::uint32_t playback_rate, bool playback_stereo, apm_binding::ApmBinding binding,
      BasicConfig config);

  resampler::IngressResampler playback_;
  apm_binding::ApmBinding binding_;
  BasicConfig config_;
};

}  // namespace vesk::audio::apm

namespace vesk::audio::pipeline {

// Builds an APM effect and inserts it at index (see Pipeline::insert); a
// failed creation gives AudioProcessingFailed with the effect error's text.
Result<EffectId, PipelineError> insert_apm(Pipeline& pipeline, std::size_t index,
                                           std::uint32_t playback_rate, bool playback_stereo,
                                           apm::BasicConfig config);

}  // namespace vesk::audio::pipeline
