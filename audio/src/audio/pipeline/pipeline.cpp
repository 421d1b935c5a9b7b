/*
 * Builds pipeline errors and their display text, and runs the Pipeline operations. Every editing
 * or lookup call goes through locked(), which holds the mutex, refuses to run once poisoned, and
 * poisons on any exception. process, len and dump take the mutex themselves because they respond
 * to poisoning differently: process empties the slot, len reports 0 and dump returns an empty
 * array.
 */
#include "audio/pipeline/pipeline.hpp"

#include <algorithm>

namespace vesk::audio::pipeline {

PipelineError PipelineError::index_out_of_bounds(std::size_t index, std::size_t max, std::string_view name) {
  PipelineError e;
  e.kind = Kind::IndexOutOfBounds;
  e.index = index;
  e.max = max;
  e.name = name;
  return e;
}

PipelineError PipelineError::effect_not_found(std::uint32_t id) {
  PipelineError e;
  e.kind = Kind::EffectNotFound;
  e.id = id;
  return e;
}

// A default PipelineError already has kind LockPoisoned.
PipelineError PipelineError::lock_poisoned() { return PipelineError{}; }

PipelineError PipelineError::audio_processing_failed(std::string cause_text) {
  PipelineError e;
  e.kind = Kind::AudioProcessingFailed;
  e.cause = std::move(cause_text);
  return e;
}

PipelineError PipelineError::voice_isolation_failed(std::string cause_text) {
  PipelineError e;
  e.kind = Kind::VoiceIsolationFailed;
  e.cause = std::move(cause_text);
  return e;
}

std::string PipelineError::text() const {
  switch (kind) {
    case Kind::IndexOutOfBounds:
      return "index " + std::to_string(index) + " out of bounds for " + std::string(name) +
             " (max: " + std::to_string(max) + ")";
    case Kind::EffectNotFound:
      return "effect with id " + std::to_string(id) + " not found";
    case Kind::LockPoisoned:
      return "lock poisoned";
    case Kind::AudioProcessingFailed:
    case Kind::VoiceIsolationFailed:
      return cause;
  }
  return "lock poisoned";
}

Pipeline::~Pipeline() {
  // Resets the effects front to back before the vector is destroyed, which fixes the order in
  // which effects are torn down.
  for (Entry& entry : entries_) entry.effect.reset();
}

Result<std::size_t, PipelineError> Pipeline::find_index(const Entries& entries, EffectId id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return i;
  }
  // Reports the raw id value in the error.
  return Err(PipelineError::effect_not_found(id.value));
}

Result<EffectId, PipelineError> Pipeline::insert(std::size_t index, std::unique_ptr<Effect> effect) {
  return locked([&]() -> Result<EffectId, PipelineError> {
    // index == size() is allowed and appends to the end.
    if (index > entries_.size()) {
      return Err(PipelineError::index_out_of_bounds(index, entries_.size(), "index"));
    }
    // Reserve first so that a failing allocation leaves the list untouched.
    entries_.reserve(entries_.size() + 1);
    // The id is drawn while the pipeline mutex is held, which is the documented lock order.
    EffectId id = EffectId::generate();
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), Entry{id, std::move(effect)});
    return id;
  });
}

Result<void, PipelineError> Pipeline::remove(EffectId id) {
  // The effect is destroyed outside the walk but still under the lock, as it
  // belongs to the list until then.
  return locked([&]() -> Result<void, PipelineError> {
    auto found = find_index(entries_, id);
    if (!found) return Err(std::move(found).error());
    // Erasing the entry destroys its effect here, while the lock is still held.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*found));
    return {};
  });
}

Result<void, PipelineError> Pipeline::move(EffectId id, std::size_t new_index) {
  return locked([&]() -> Result<void, PipelineError> {
    if (new_index > entries_.size()) {
      return Err(PipelineError::index_out_of_bounds(new_index, entries_.size(), "new_index"));
    }
    auto found = find_index(entries_, id);
    if (!found) return Err(std::move(found).error());
    std::size_t old_index = *found;
    if (new_index == old_index) return {};
    // new_index counts positions before removal, so a move toward the back drops by one. Example:
    // in [A,B,C,D], moving A to 3 makes the target 2, and rotate gives [B,C,A,D]; moving A to 4
    // gives [B,C,D,A].
    if (old_index < new_index) --new_index;
    // A rotation moves the entry without reallocating.
    auto first = entries_.begin();
    if (old_index < new_index) {
      std::rotate(first + static_cast<std::ptrdiff_t>(old_index), first + static_cast<std::ptrdiff_t>(old_index) + 1,
                  first + static_cast<std::ptrdiff_t>(new_index) + 1);
    } else {
      // Moving toward the front: rotating [new, old+1) brings the entry to new. Example: D from 3
      // to 0 gives [D,A,B,C].
      std::rotate(first + static_cast<std::ptrdiff_t>(new_index), first + static_cast<std::ptrdiff_t>(old_index),
                  first + static_cast<std::ptrdiff_t>(old_index) + 1);
    }
    return {};
  });
}

Result<EffectId, PipelineError> Pipeline::get_id(std::size_t index) const {
  return locked([&]() -> Result<EffectId, PipelineError> {
    // Unlike insert and move, get_id rejects index == size().
    if (index >= entries_.size()) {
      return Err(PipelineError::index_out_of_bounds(index, entries_.size(), "index"));
    }
    return entries_[index].id;
  });
}

Result<std::size_t, PipelineError> Pipeline::get_index(EffectId id) const {
  return locked([&] { return find_index(entries_, id); });
}

std::size_t Pipeline::len() const {
  std::lock_guard lock(mutex_);
  // Reports 0 when poisoned rather than the real entry count.
  return poisoned_ ? 0 : entries_.size();
}

Result<void, PipelineError> Pipeline::process(std::optional<block::Block>& slot) {
  std::lock_guard lock(mutex_);
  if (poisoned_) {
    // A poisoned pipeline empties the slot, so the caller never encodes a block that no effect has
    // seen.
    slot.reset();
    return Err(PipelineError::lock_poisoned());
  }
  try {
    // Every effect runs even after one empties the slot; later effects receive the empty slot.
    for (Entry& entry : entries_) entry.effect->process(slot);
  } catch (...) {
    poisoned_ = true;
    slot.reset();
    // The exception reaches the caller; the pipeline stays poisoned and the block in flight is
    // dropped.
    throw;
  }
  return {};
}

nlohmann::json Pipeline::dump() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  if (poisoned_) return out;
  for (const Entry& entry : entries_) out.push_back(entry.effect->dump());
  return out;
}

}  // namespace vesk::audio::pipeline
