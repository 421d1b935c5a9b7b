#include "audio/pipeline/effect.hpp"

#include <mutex>
#include <optional>

#include "fork.hpp"
#include "random/congruent_generators.hpp"

namespace vesk::audio::pipeline::effect {

std::string_view effect_type_name(EffectType type) noexcept {
  switch (type) {
    case EffectType::Vad: return "Vad";
    case EffectType::Apm: return "Apm";
    case EffectType::Vi: return "Vi";
    case EffectType::Custom: return "Custom";
  }
  return "Custom";
}

namespace {

std::mutex generator_mutex;
// Pool and audio threads insert effects too; a child forked meanwhile must be able to.
[[maybe_unused]] const bool generator_mutex_held = (weft_common::fork::hold_across_fork(generator_mutex), true);
std::optional<weft_common::congruent_generators::MCG31> generator;  // guarded by generator_mutex

}  // namespace

EffectId EffectId::generate() {
  std::lock_guard lock(generator_mutex);
  if (!generator) generator.emplace();  // seeded from the system random source
  for (;;) {
    std::uint32_t id = generator->next();
    if (id != 0) return EffectId{id};
  }
}

}  // namespace vesk::audio::pipeline::effect
