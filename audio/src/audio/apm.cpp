/*
 * Wraps the audio processing binding as a pipeline effect: capture blocks are processed in place
 * through process, while playback audio enters through feed_playback, is turned into blocks by the
 * ingress resampler and reaches the binding as the reverse stream. Both paths call the binding
 * once per 10 ms half of a block, log a warning for a failed half and carry on. create checks the
 * playback rate before building the binding, and insert_apm turns its errors into pipeline errors.
 */
#include "audio/apm.hpp"

#include <algorithm>
#include <chrono>

#include "log.hpp"

namespace vesk::audio::apm {
namespace {

namespace log = weft_common::log;

constexpr std::string_view kTarget = "vesk::audio::apm";
// 1920 / 2 = 960 interleaved samples, that is 480 stereo frames, which is 10 ms at 48 kHz.
constexpr std::size_t kHalf = block::kSamples / 2;  // 10 ms, interleaved stereo

// The binding error's debug form in the warning events.
void warn(std::string_view what, apm_binding::ApmBindingError error) {
  log::write(kTarget, log::Level::Warn, what, "ApmBindingError { code: ", error.code,
             ", text: \"", error.text(), "\" }");
}

}  // namespace

// Any kind other than the two handled, Unknown included, falls through to the generic text.
std::string Error::text() const {
  if (kind == Kind::InitializationFailed)
    return "failed to initialize apm (" + std::string(cause.text()) + ")";
  if (kind == Kind::PlaybackRate) return resampler::unsupported_rate_text(playback_rate);
  return "unknown apm error";
}

Result<std::unique_ptr<Apm>, Error> Apm::create(std::uint32_t playback_rate, bool playback_stereo,
                                                BasicConfig config) {
  // The rate is checked before the binding is built, so a refused rate never creates a module.
  if (!resampler::is_supported_rate(playback_rate)) return Err(Error{Error::Kind::PlaybackRate, {}, playback_rate});
  auto binding = apm_binding::ApmBinding::create(config);
  if (!binding) return Err(Error{Error::Kind::InitializationFailed, {2}});
  // The constructor is private, so std::make_unique cannot reach it and new is used here.
  return std::unique_ptr<Apm>(new Apm(playback_rate, playback_stereo, std::move(*binding), config));
}

Apm::Apm(std::uint32_t playback_rate, bool playback_stereo, apm_binding::ApmBinding binding,
         BasicConfig config)
    : playback_(playback_rate, playback_stereo), binding_(std::move(binding)), config_(config) {}

void Apm::process_capture(Block& block) {
  // Runs twice, at 0 and at 960; a failed first half still lets the second half be processed.
  for (std::size_t at = 0; at < block::kSamples; at += kHalf) {
    const auto result = binding_.process_stream(std::span(block.samples).subspan(at, kHalf));
    if (!result.ok()) warn("processing capture stream failed; ", result);
  }
}

void Apm::process_reverse(Block& block) {
  for (std::size_t at = 0; at < block::kSamples; at += kHalf) {
    const auto result = binding_.process_reverse_stream(std::span(block.samples).subspan(at, kHalf));
    if (!result.ok()) warn("processing loopback stream failed; ", result);
  }
}

void Apm::set_stream_delay(std::uint64_t delay_ms) {
  // Anything past the binding's range (2^31 - 1 ms) is passed as 0 there; cap
  // before converting so the nanosecond count cannot overflow.
  const auto ms = static_cast<std::int64_t>(std::min<std::uint64_t>(delay_ms, 1ull << 40));
  binding_.set_stream_delay(std::chrono::milliseconds(ms));
}

void Apm::set_config(BasicConfig config) {
  // The binding is updated before config_, so config() and dump() report the word last handed to
  // it.
  binding_.update_config(config);
  config_ = config;
}

void Apm::feed_playback(std::span<const float> samples, std::uint64_t delay_ms) {
  // The delay is set before pushing, so any block completed during this feed is processed with it.
  set_stream_delay(delay_ms);
  playback_.push(samples, [this](Block&& block) { process_reverse(block); });
}

void Apm::process(std::optional<Block>& slot) {
  if (slot) process_capture(*slot);
}

nlohmann::json Apm::dump() const {
  return {{"type", "apm"},
          {"sample_rate", playback_.sample_rate()},
          {"stereo", playback_.stereo()},
          {"config", config_.to_json()}};
}

}  // namespace vesk::audio::apm

namespace vesk::audio::pipeline {

Result<EffectId, PipelineError> insert_apm(Pipeline& pipeline, std::size_t index,
                                           std::uint32_t playback_rate, bool playback_stereo,
                                           apm::BasicConfig config) {
  auto effect = apm::Apm::create(playback_rate, playback_stereo, config);
  if (!effect) return Err(PipelineError::audio_processing_failed(effect.error().text()));
  return pipeline.insert(index, std::move(*effect));
}

}  // namespace vesk::audio::pipeline
