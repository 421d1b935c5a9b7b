#include "audio/pipeline/effect.hpp"

#include <mutex>
#include <optional>
#include <random>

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

// 31-bit multiplicative congruential generator, seeded from the system
// random source.
struct IdGenerator {
  std::uint64_t state;
  std::uint64_t increment;

  static IdGenerator seeded() {
    std::random_device source;  // throws std::system_error when it fails
    auto draw64 = [&] { return (std::uint64_t{source()} << 32) | source(); };
    std::uint64_t increment = (draw64() >> 32) | 1;
    std::uint64_t state = draw64() >> 33;
    return {state, increment};
  }
  std::uint32_t next() {
    state = (state * 20501397 + increment) & 0x7fffffffu;
    return static_cast<std::uint32_t>(state);
  }
};

std::mutex generator_mutex;
std::optional<IdGenerator> generator;  // guarded by generator_mutex

}  // namespace

EffectId EffectId::generate() {
  std::lock_guard lock(generator_mutex);
  if (!generator) generator = IdGenerator::seeded();
  for (;;) {
    std::uint32_t id = generator->next();
    if (id != 0) return EffectId{id};
  }
}

}  // namespace vesk::audio::pipeline::effect
