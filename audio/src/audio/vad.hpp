// The voice activity effect: classifies every block as speech or not, by the
// voice detector's speech probability, by the block's volume, or both, with
// separate thresholds for starting (attack) and ending (release) speech and a
// hangover of 15 blocks. It marks the blocks it hands on as silent or not, and
// the encoder sends silent blocks only once per talk spurt, so the effect
// gates the stream. With the speech probability in use it delays the audio by
// two blocks (40 ms), so the 40 ms before a detected onset go out with the
// speech.
//
// Owns its detector and a small queue of blocks. Runs under its pipeline's
// lock, one thread at a time. Nothing fails. After the queue has reached its
// working size (3 blocks) no step allocates.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "voice_detector/vad.hpp"

namespace vesk::audio::vad {

using block::Block;

// Thresholds on one criterion: attack_threshold must be reached to become
// active (used while inactive), below release_threshold an active effect
// starts to fall back (used while active).
struct SensitivityRange {
  float attack_threshold = 0.9f;
  float release_threshold = 0.8f;
  bool operator==(const SensitivityRange&) const = default;
};

struct VadProcessorConfig {
  std::optional<SensitivityRange> voice_activity;  // speech probability, 0.0..1.0
  std::optional<SensitivityRange> volume_gate;     // block RMS in dBFS (full scale 1.0)
  bool operator==(const VadProcessorConfig&) const = default;
};

// Debug form used in the effect's log events.
std::string to_string(const VadProcessorConfig& config);

class VadProcessor final : public pipeline::effect::Effect {
 public:
  static constexpr int kHangover = 15;    // below-threshold blocks tolerated while active
  static constexpr std::size_t kLeadIn = 2;  // blocks held while inactive with voice_activity

  explicit VadProcessor(VadProcessorConfig config);

  // Replaces the thresholds; state, hangover, queue and detector are kept.
  void set_config(VadProcessorConfig config);
  const VadProcessorConfig& config() const { return config_; }

  // Classifies the block, updates the state and queues the block.
  void push(Block block);
  // Hands out the oldest queued block, marked silent unless active, when more
  // than the hold (2 while inactive with voice_activity, else 0) are queued.
  std::optional<Block> release();

  bool active() const { return active_; }
  std::size_t queued() const { return count_; }

  // Block level: 20 log10(max(rms, FLT_MIN)) over all 1920 samples.
  static float level_dbfs(const Block& block);

  pipeline::effect::EffectType type() const noexcept override {
    return pipeline::effect::EffectType::Vad;
  }
  // push (when the slot holds a block), then release into the slot.
  void process(std::optional<Block>& slot) override;
  // {"type": "vad", "voice_activity", "volume_gate", "buffer_size"}.
  nlohmann::json dump() const override;

 private:
  float speech_probability(const Block& block);

  VadProcessorConfig config_;
  bool active_ = false;
  int hangover_ = kHangover;
  // FIFO ring over a vector that only grows: blocks are large, and a deque
  // would allocate as the queue cycles.
  std::vector<Block> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  voice_detector::vad::VadState detector_;
};

}  // namespace vesk::audio::vad

namespace vesk::audio::pipeline {

// Builds a voice activity effect and inserts it at index (see Pipeline::insert).
Result<EffectId, PipelineError> insert_vad(Pipeline& pipeline, std::size_t index,
                                           vad::VadProcessorConfig config);

}  // namespace vesk::audio::pipeline
