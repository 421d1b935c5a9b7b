#pragma once
// The settings records of the effects that Python inserts into a pipeline:
// RavoVadSensitivity and RavoVadConfig (voice activity), RavoApmConfig with
// RavoNoiseSuppressionLevel and RavoGainControllerVersion (the audio
// processing module), RavoViConfig (voice isolation). Plain values, usable
// from any thread; the pipeline converts them into the engine's records at
// each insert or update and keeps no link to the Python object. Nothing here
// fails once the arguments have the right types.

#include <cstdint>
#include <optional>

#include "apm_binding/config.hpp"
#include "audio/vad.hpp"
#include "kit/class.hpp"
#include "kit/enum.hpp"

namespace ravo_voice::pipeline {

// Thresholds on one detection criterion: a speech probability (0.0 to 1.0)
// when used as `voice_activity`, a level in dBFS as `volume_gate`.
class RavoVadSensitivity {
 public:
  static RavoVadSensitivity create(kit::Defaulted<float> attack_threshold, kit::Defaulted<float> release_threshold);
  explicit RavoVadSensitivity(vesk::audio::vad::SensitivityRange range) : range_(range) {}

  float attack_threshold() const { return range_.attack_threshold; }
  void set_attack_threshold(float value) { range_.attack_threshold = value; }
  float release_threshold() const { return range_.release_threshold; }
  void set_release_threshold(float value) { range_.release_threshold = value; }

  const vesk::audio::vad::SensitivityRange& range() const { return range_; }

 private:
  vesk::audio::vad::SensitivityRange range_;
};

// Voice activity detection: each criterion on (its thresholds) or off (None).
// The properties hand out and take copies, so changing an object read from
// one does not change the config until it is assigned back.
class RavoVadConfig {
 public:
  // An omitted or None `voice_activity` means the default thresholds; only
  // disabled() or assigning None turns it off.
  static RavoVadConfig create(const RavoVadSensitivity* voice_activity, const RavoVadSensitivity* volume_gate);
  static RavoVadConfig disabled();

  std::optional<RavoVadSensitivity> voice_activity() const;
  void set_voice_activity(const RavoVadSensitivity* value);
  std::optional<RavoVadSensitivity> volume_gate() const;
  void set_volume_gate(const RavoVadSensitivity* value);

  // The engine's record.
  const vesk::audio::vad::VadProcessorConfig& engine_config() const { return config_; }

 private:
  explicit RavoVadConfig(vesk::audio::vad::VadProcessorConfig config) : config_(config) {}
  vesk::audio::vad::VadProcessorConfig config_;
};

enum class RavoNoiseSuppressionLevel : std::uint8_t { None = 0, Low = 1, Moderate = 2, High = 3, VeryHigh = 4 };
enum class RavoGainControllerVersion : std::uint8_t { None = 0, V1 = 1, V2 = 2 };

class RavoApmConfig {
 public:
  static RavoApmConfig create(kit::Defaulted<bool> echo_canceller, kit::Defaulted<bool> high_pass_filter,
                              kit::Defaulted<bool> transient_suppressor,
                              kit::Defaulted<RavoNoiseSuppressionLevel> noise_suppression_level,
                              kit::Defaulted<RavoGainControllerVersion> gain_controller_version);
  static RavoApmConfig with_noise_suppression(RavoNoiseSuppressionLevel level);

  bool echo_canceller() const { return echo_canceller_; }
  void set_echo_canceller(bool value) { echo_canceller_ = value; }
  bool high_pass_filter() const { return high_pass_filter_; }
  void set_high_pass_filter(bool value) { high_pass_filter_ = value; }
  bool transient_suppressor() const { return transient_suppressor_; }
  void set_transient_suppressor(bool value) { transient_suppressor_ = value; }
  RavoNoiseSuppressionLevel noise_suppression_level() const { return noise_suppression_level_; }
  void set_noise_suppression_level(RavoNoiseSuppressionLevel value) { noise_suppression_level_ = value; }
  RavoGainControllerVersion gain_controller_version() const { return gain_controller_version_; }
  void set_gain_controller_version(RavoGainControllerVersion value) { gain_controller_version_ = value; }

  // The packed 8-byte word: level adjustment, pre-amplifier and the
  // detection mode always off.
  apm_binding::config::BasicConfig packed() const;

 private:
  bool echo_canceller_ = false;
  bool high_pass_filter_ = false;
  bool transient_suppressor_ = false;
  RavoNoiseSuppressionLevel noise_suppression_level_ = RavoNoiseSuppressionLevel::None;
  RavoGainControllerVersion gain_controller_version_ = RavoGainControllerVersion::None;
};

// Voice isolation: whether the effect processes blocks, and how far it may
// attenuate background sound. The limit keeps its sign here; the effect uses
// its size.
class RavoViConfig {
 public:
  static RavoViConfig create(kit::Defaulted<bool> enabled, kit::Defaulted<float> attenuation_limit_db);

  bool enabled() const { return enabled_; }
  void set_enabled(bool value) { enabled_ = value; }
  float attenuation_limit_db() const { return attenuation_limit_db_; }
  void set_attenuation_limit_db(float value) { attenuation_limit_db_ = value; }

 private:
  bool enabled_ = true;
  float attenuation_limit_db_ = 100.0f;
};

// A RavoViConfig's two values, copied out while the arguments are converted:
// a call that takes them holds no borrow of the config, so it may let other
// threads run, and use the config, meanwhile.
struct ViSettings {
  bool enabled;
  float attenuation_limit_db;
};

const kit::Class& python_class(kit::tag<RavoVadSensitivity>);
const kit::Class& python_class(kit::tag<RavoVadConfig>);
const kit::Class& python_class(kit::tag<RavoApmConfig>);
const kit::Class& python_class(kit::tag<RavoNoiseSuppressionLevel>);
const kit::Class& python_class(kit::tag<RavoGainControllerVersion>);
const kit::Class& python_class(kit::tag<RavoViConfig>);

}  // namespace ravo_voice::pipeline

namespace ravo_voice::kit {

template <>
struct Convert<pipeline::ViSettings> {
  static pipeline::ViSettings from(PyObject* o) {
    using Config = InstanceArg<pipeline::RavoViConfig, false>;
    auto held = Config::take(o);
    const pipeline::RavoViConfig& config = Config::borrow(held);
    return {config.enabled(), config.attenuation_limit_db()};
  }
};

}  // namespace ravo_voice::kit
