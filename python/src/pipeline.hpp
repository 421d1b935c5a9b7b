#pragma once
// RavoPipeline, the Python handle on the effect pipeline of one encoder or
// decoder, and RavoEffectType, the effect kinds it reports.
//
// A handle shares the engine pipeline (it outlives its encoder or decoder)
// and has no other state, so it is bound to no thread; every handle from the
// same encoder or decoder edits the same chain. Each method holds the
// pipeline's own lock for the engine operation, which serialises it with the
// block passing through the chain on the owner's thread. Configuration
// objects are converted at the call: later changes to them do not reach the
// effect. Every method keeps the interpreter lock except insert_vi, which
// lets other Python threads run while it builds the effect.
//
// Errors raise RavoError: the pipeline error's text ("effect with id {} not
// found", "index {} out of bounds for {} (max: {})", "lock poisoned", an
// effect's set-up failure), or "effect is not of type {}" when a typed update
// meets another kind of effect. All of them leave the chain unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/pipeline/pipeline.hpp"
#include "effect_config.hpp"
#include "error.hpp"
#include "kit/class.hpp"
#include "kit/enum.hpp"
#include "sample_rate.hpp"

namespace ravo_voice::pipeline {

using vesk::audio::pipeline::Pipeline;
using vesk::audio::pipeline::PipelineError;

// The engine's effect kinds under their Python name, value for value.
enum class RavoEffectType : std::uint8_t { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };

class RavoPipeline {
 public:
  explicit RavoPipeline(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  // 0 when the lock is poisoned.
  std::size_t effect_count() const { return pipeline_->len(); }

  std::uint32_t insert_vad(std::size_t index, const RavoVadConfig& config) const;
  // A playback rate the resampler cannot convert raises ValueError.
  std::uint32_t insert_apm(std::size_t index, SampleRate playback_sample_rate, bool playback_stereo,
                           const RavoApmConfig& config) const;
  // Loads the shared voice isolation model when no effect holds it (about
  // 100 ms), letting other Python threads run meanwhile.
  std::uint32_t insert_vi(std::size_t index, ViSettings config) const;

  // Sets the effect's stream delay, then hands every complete 20 ms block of
  // the playback samples to its echo canceller; a remainder waits.
  void update_apm_playback(std::uint32_t effect_id, std::vector<float> samples, std::uint64_t delay_ms) const;
  void set_vad_config(std::uint32_t effect_id, const RavoVadConfig& config) const;
  void set_apm_config(std::uint32_t effect_id, const RavoApmConfig& config) const;
  // Enabling a disabled effect starts it afresh.
  void set_vi_config(std::uint32_t effect_id, const RavoViConfig& config) const;
  RavoEffectType get_effect_type(std::uint32_t effect_id) const;

  void remove_effect(std::uint32_t effect_id) const;
  void move_effect(std::uint32_t effect_id, std::size_t new_index) const;
  std::uint32_t get_effect_id(std::size_t index) const;
  std::size_t get_effect_index(std::uint32_t effect_id) const;

  // Compact JSON, keys in ascending order.
  std::string dump() const;

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

const kit::Class& python_class(kit::tag<RavoPipeline>);
const kit::Class& python_class(kit::tag<RavoEffectType>);

}  // namespace ravo_voice::pipeline

namespace ravo_voice {

// The pipeline error's own text.
kit::PyErr to_py_err(const pipeline::PipelineError& e);

}  // namespace ravo_voice
