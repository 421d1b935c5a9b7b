// One effect of an effect pipeline: its kind, its process-wide id and the
// interface every effect implements.
//
// The voice activity (Vad), APM (Apm) and voice isolation (Vi) effects live in
// vesk_audio_effects and implement `Effect`; `CustomEffect` is the base for
// effects supplied from outside the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"

namespace vesk::audio::pipeline::effect {

// The kind of an effect. The values are reported to Python as they are.
enum class EffectType : std::uint8_t { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };

// "Vad", "Apm", "Vi" or "Custom".
std::string_view effect_type_name(EffectType type) noexcept;

// Identifies an effect for the whole of its life, in 1..2^31-1.
struct EffectId {
  std::uint32_t value = 0;

  // Next id from the process-wide 31-bit generator, created (seeded from the
  // system random source) on the first draw; a drawn 0 is skipped. Thread-safe:
  // takes the generator mutex, which callers may hold a pipeline mutex around
  // but never the other way round. A failing system random source on the
  // first draw stops the process ("unable to source randomness").
  static EffectId generate();

  friend bool operator==(EffectId, EffectId) = default;
};

// One effect. A pipeline step hands the effect a slot holding the block in
// flight, or nothing when an earlier effect held the block back; the effect
// changes the slot in place:
//   - Apm and Vi process a block in place and leave an empty slot empty;
//   - Vad takes the block, queues it and puts back the block it releases, if
//     any (it may release a queued block into an empty slot);
//   - Custom may fill, replace, take or keep the block.
// Called only with the owning pipeline's mutex held, so one effect never runs
// on two threads at once; effects take no pipeline-level locks themselves. An
// exception thrown here poisons the pipeline (see Pipeline).
class Effect {
 public:
  virtual ~Effect() = default;

  virtual EffectType type() const noexcept = 0;
  virtual void process(std::optional<block::Block>& slot) = 0;
  // A JSON object describing the effect; its "type" member names the kind
  // ("vad", "apm", "vi") for the engine's own effects.
  virtual nlohmann::json dump() const = 0;
};

// Base of effects supplied from outside the engine: process is called for
// every step, with a full or an empty slot.
class CustomEffect : public Effect {
 public:
  EffectType type() const noexcept final { return EffectType::Custom; }
};

}  // namespace vesk::audio::pipeline::effect
