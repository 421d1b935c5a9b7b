// The effect pipeline: an ordered chain of effects that every block of an
// encoder (between resampling and encoding) or a decoder (between decoding and
// output resampling) passes through, editable while audio flows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/pipeline/effect.hpp"
#include "audio/result.hpp"

namespace vesk::audio::pipeline {

using effect::Effect;
using effect::EffectId;
using effect::EffectType;

// Errors of pipeline operations; text() is the display form.
struct PipelineError {
  enum class Kind : std::uint8_t {
    IndexOutOfBounds,       // "index {index} out of bounds for {name} (max: {max})"
    EffectNotFound,         // "effect with id {id} not found"
    LockPoisoned,           // "lock poisoned"
    AudioProcessingFailed,  // the APM effect error's own text
    VoiceIsolationFailed,   // the voice isolation error's own text
  };

  Kind kind = Kind::LockPoisoned;
  std::size_t index = 0;       // IndexOutOfBounds
  std::size_t max = 0;         // IndexOutOfBounds
  std::string_view name;       // IndexOutOfBounds: "index" or "new_index"
  std::uint32_t id = 0;        // EffectNotFound
  std::string cause;           // AudioProcessingFailed, VoiceIsolationFailed

  static PipelineError index_out_of_bounds(std::size_t index, std::size_t max, std::string_view name);
  static PipelineError effect_not_found(std::uint32_t id);
  static PipelineError lock_poisoned();
  static PipelineError audio_processing_failed(std::string cause_text);
  static PipelineError voice_isolation_failed(std::string cause_text);

  std::string text() const;
};

// A mutex over an ordered list of (id, effect) entries; list position is
// processing order and ids in one list are distinct. Shared (std::shared_ptr)
// by its encoder or decoder and every Python handle on it.
//
// Thread-safe: every operation holds the mutex for its whole duration, so an
// edit waits until the block in flight has passed every effect and a block
// never sees a half-edited list. Lock order: pipeline mutex, then the effect-id
// generator mutex (inside insert).
//
// Poisoning: an exception escaping an effect (or an update_effect function, or
// an insert) while the mutex is held marks the pipeline poisoned for good and
// is rethrown to the caller; the block in flight is dropped. Afterwards every
// operation fails with LockPoisoned and changes nothing, except len(), which
// gives 0, and dump(), which gives an empty array. The effects may be in any
// state, so none of them runs again.
//
// The kind-specific inserts (Vad, Apm, Vi) build their effect and call insert;
// they live with the effects in vesk_audio_effects.
class Pipeline {
 public:
  Pipeline() = default;
  // Destroys the effects in list order.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Inserts at index (== len() appends) under a new id. index > len() gives
  // IndexOutOfBounds{index, len(), "index"} and drops the effect.
  Result<EffectId, PipelineError> insert(std::size_t index, std::unique_ptr<Effect> effect);

  // Removes and destroys the effect; EffectNotFound when absent.
  Result<void, PipelineError> remove(EffectId id);

  // Moves the effect so that new_index counts positions in the list before the
  // removal: len() puts it last, 0 first. new_index > len() gives
  // IndexOutOfBounds{new_index, len(), "new_index"}, tested before the id.
  Result<void, PipelineError> move(EffectId id, std::size_t new_index);

  Result<EffectId, PipelineError> get_id(std::size_t index) const;
  Result<std::size_t, PipelineError> get_index(EffectId id) const;
  std::size_t len() const;

  // Runs one step: the slot (a block or nothing) passes every effect in list
  // order; an effect that empties the slot does not stop the walk. Afterwards
  // the slot holds the block that comes out, or nothing when it was held back
  // or dropped. On LockPoisoned the slot is emptied.
  Result<void, PipelineError> process(std::optional<block::Block>& slot);

  // JSON array of each effect's dump, in list order.
  nlohmann::json dump() const;

  // Calls f(Effect&) on the effect with that id under the mutex and returns what
  // f returns; EffectNotFound when absent. Used for typed reads and edits.
  template <class F>
  auto update_effect(EffectId id, F&& f) -> Result<std::invoke_result_t<F, Effect&>, PipelineError>;

 private:
  struct Entry {
    EffectId id;
    std::unique_ptr<Effect> effect;
  };
  using Entries = std::vector<Entry>;

  // Linear search from the front; EffectNotFound when absent. Caller holds the lock.
  static Result<std::size_t, PipelineError> find_index(const Entries& entries, EffectId id);

  // Runs body with the lock held; LockPoisoned when poisoned; any exception
  // poisons and is rethrown.
  template <class Body>
  auto locked(Body&& body) const -> decltype(body());

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_
  Entries entries_;                // guarded by mutex_
};

template <class Body>
auto Pipeline::locked(Body&& body) const -> decltype(body()) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return Err(PipelineError::lock_poisoned());
  try {
    return body();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

template <class F>
auto Pipeline::update_effect(EffectId id, F&& f) -> Result<std::invoke_result_t<F, Effect&>, PipelineError> {
  using R = std::invoke_result_t<F, Effect&>;
  return locked([&]() -> Result<R, PipelineError> {
    auto found = find_index(entries_, id);
    if (!found) return Err(std::move(found).error());
    Effect& effect = *entries_[*found].effect;
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(effect);
      return {};
    } else {
      return std::forward<F>(f)(effect);
    }
  });
}

}  // namespace vesk::audio::pipeline
