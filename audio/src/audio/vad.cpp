/*
 * Voice activity effect: push classifies each block against the attack or release thresholds,
 * steps the active/hangover state and appends the block to a growable ring. release hands out the
 * oldest block once more than the hold are queued, marked silent when inactive. process joins them
 * for the pipeline by pushing the slot's block and refilling the slot from the queue.
 */
#include "audio/vad.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

#include "log.hpp"

namespace vesk::audio::vad {
namespace {

namespace log = weft_common::log;

constexpr std::string_view kTarget = "vesk::audio::vad";
// FLT_MIN floors the RMS, so a digital-silence block reads about -758.6 dBFS instead of minus
// infinity.
constexpr float kFloatMin = 1.17549435e-38f;
// The working size: two held blocks plus the one in flight.
constexpr std::size_t kInitialCapacity = VadProcessor::kLeadIn + 1;

// A criterion that is not configured dumps as null.
nlohmann::json range_json(const std::optional<SensitivityRange>& range) {
  if (!range) return nullptr;
  return {{"attack_threshold", range->attack_threshold},
          {"release_threshold", range->release_threshold}};
}

// Writes a range in the Some(...)/None form used by to_string.
void range_text(std::ostream& out, const std::optional<SensitivityRange>& range) {
  if (!range) {
    out << "None";
    return;
  }
  out << "Some(SensitivityRange { attack_threshold: " << range->attack_threshold
      << ", release_threshold: " << range->release_threshold << " })";
}

}  // namespace

std::string to_string(const VadProcessorConfig& config) {
  std::ostringstream out;
  out << "VadProcessorConfig { voice_activity: ";
  range_text(out, config.voice_activity);
  out << ", volume_gate: ";
  range_text(out, config.volume_gate);
  out << " }";
  return out.str();
}

VadProcessor::VadProcessor(VadProcessorConfig config) : config_(config) {
  ring_.resize(kInitialCapacity);
  if (log::enabled(kTarget, log::Level::Debug))
    log::emit(kTarget, log::Level::Debug, "initializing vad; " + to_string(config_));
}

void VadProcessor::set_config(VadProcessorConfig config) {
  config_ = config;
  if (log::enabled(kTarget, log::Level::Debug))
    log::emit(kTarget, log::Level::Debug, "applying vad config; " + to_string(config_));
}

float VadProcessor::level_dbfs(const Block& block) {
  float s = 0.0f;
  // fma sums the squares of all interleaved samples; a block of constant 0.5 gives rms 0.5, about
  // -6.02 dBFS.
  for (float x : block.samples) s = std::fma(x, x, s);
  const float rms = std::sqrt(s / static_cast<float>(block::kSamples));
  return 20.0f * std::log10(std::max(rms, kFloatMin));
}

float VadProcessor::speech_probability(const Block& block) {
  // Mono at 16-bit scale, as the detector expects; two 10 ms frames in order.
  float mono[block::kFrames];
  // Averages left and right, then scales to the 16-bit range.
  for (std::size_t i = 0; i < block::kFrames; ++i)
    mono[i] = (block.samples[2 * i] + block.samples[2 * i + 1]) * 0.5f * 32768.0f;
  // The two half-block frames go in order because the detector keeps state between frames; the
  // block's probability is the larger of the two, floored at 0.
  const float p1 = detector_.process_frame(std::span<const float>(mono, block::kFrames / 2));
  const float p2 = detector_.process_frame(
      std::span<const float>(mono + block::kFrames / 2, block::kFrames / 2));
  return std::max(p2, std::max(p1, 0.0f));
}

void VadProcessor::push(Block block) {
  bool below = false;
  if (config_.voice_activity) {
    // Thresholds follow the state: with the defaults, a probability between 0.8 and 0.9 keeps an
    // active effect active but cannot start it.
    const float threshold =
        active_ ? config_.voice_activity->release_threshold : config_.voice_activity->attack_threshold;
    // below is still false here, so the detector sees every block. Failing either configured
    // criterion counts as below; with neither configured, the first block turns the effect active
    // for good.
    below = below || speech_probability(block) < threshold;
  }
  if (config_.volume_gate) {
    const float threshold =
        active_ ? config_.volume_gate->release_threshold : config_.volume_gate->attack_threshold;
    below = below || level_dbfs(block) < threshold;
  }

  // Doubling copies the queued blocks in order, unrolled from index 0.
  if (count_ == ring_.size()) {
    // Grow (only after a configuration change let the queue build up).
    std::vector<Block> grown(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = block;
  ++count_;

  if (!active_) {
    if (!below) {
      active_ = true;
      hangover_ = kHangover;
      log::write(kTarget, log::Level::Debug, "vad processor state changed to active");
    }
  } else if (!below) {
    hangover_ = kHangover;
  } else if (hangover_ > 0) {
    --hangover_;
  } else {
    active_ = false;
    hangover_ = kHangover;
    log::write(kTarget, log::Level::Debug, "vad processor state changed to inactive");
  }
}

std::optional<Block> VadProcessor::release() {
  // While inactive with voice_activity, the two newest blocks are held as lead-in; at onset the
  // hold drops to 0, so calls with an empty slot drain them, marked not silent.
  const std::size_t hold = (!active_ && config_.voice_activity) ? kLeadIn : 0;
  if (count_ <= hold) return std::nullopt;
  std::optional<Block> out(std::move(ring_[head_]));
  head_ = (head_ + 1) % ring_.size();
  --count_;
  // The silent flag follows the state at release, not at classification.
  out->silent = !active_;
  return out;
}

void VadProcessor::process(std::optional<Block>& slot) {
  if (slot) {
    push(std::move(*slot));
    slot.reset();
  }
  slot = release();
}

nlohmann::json VadProcessor::dump() const {
  return {{"type", "vad"},
          {"voice_activity", range_json(config_.voice_activity)},
          {"volume_gate", range_json(config_.volume_gate)},
          {"buffer_size", count_}};
}

}  // namespace vesk::audio::vad

namespace vesk::audio::pipeline {

Result<EffectId, PipelineError> insert_vad(Pipeline& pipeline, std::size_t index,
                                           vad::VadProcessorConfig config) {
  // The pipeline takes ownership of the new effect, and its insert result is returned as is.
  return pipeline.insert(index, std::make_unique<vad::VadProcessor>(config));
}

}  // namespace vesk::audio::pipeline
