/*
 * Builds the effect settings records from Python arguments, registers their Python types, and
 * converts them into the engine's records. The VAD records wrap the engine's SensitivityRange and
 * VadProcessorConfig; two helpers translate between an optional range and a nullable
 * RavoVadSensitivity pointer. The APM record keeps five plain fields until packed() turns them
 * into the engine's BasicConfig. Omitted arguments take the engine's own VAD thresholds and off or
 * None for every APM field. The Python enum types declare the same numbers as the C++ enums, which
 * the noise level mapping in packed() relies on.
 */
#include "effect_config.hpp"

namespace ravo_voice::pipeline {

using apm_binding::config::BasicConfig;
using apm_binding::config::GainControllerVersion;
using apm_binding::config::NoiseSuppressionLevel;
using vesk::audio::vad::SensitivityRange;
using vesk::audio::vad::VadProcessorConfig;

namespace {

std::optional<SensitivityRange> range_of(const RavoVadSensitivity* value) {
  // A null pointer, which is how an omitted or None argument arrives, maps to no range.
  if (value == nullptr) return std::nullopt;
  return value->range();
}

std::optional<RavoVadSensitivity> sensitivity_of(const std::optional<SensitivityRange>& range) {
  if (!range) return std::nullopt;
  // A fresh RavoVadSensitivity built from the stored range, so changing it does not touch the
  // config.
  return RavoVadSensitivity(*range);
}

}  // namespace

RavoVadSensitivity RavoVadSensitivity::create(kit::Defaulted<float> attack_threshold,
                                              kit::Defaulted<float> release_threshold) {
  // A default-constructed range supplies the engine's thresholds, so only an omitted value falls
  // back; e.g. giving only attack_threshold keeps the default release_threshold.
  const SensitivityRange defaults;
  return RavoVadSensitivity(SensitivityRange{attack_threshold.value_or(defaults.attack_threshold),
                                             release_threshold.value_or(defaults.release_threshold)});
}

RavoVadConfig RavoVadConfig::create(const RavoVadSensitivity* voice_activity, const RavoVadSensitivity* volume_gate) {
  // An absent voice_activity falls back to the default range and so stays on, while an absent
  // volume_gate stays empty and off.
  return RavoVadConfig(VadProcessorConfig{range_of(voice_activity).value_or(SensitivityRange{}), range_of(volume_gate)});
}

// Holds a default-constructed engine record, without the fallback that create gives
// voice_activity.
RavoVadConfig RavoVadConfig::disabled() { return RavoVadConfig(VadProcessorConfig{}); }

std::optional<RavoVadSensitivity> RavoVadConfig::voice_activity() const { return sensitivity_of(config_.voice_activity); }
// Unlike create, a null value here empties the criterion instead of restoring the defaults; this
// is how assigning None turns it off.
void RavoVadConfig::set_voice_activity(const RavoVadSensitivity* value) { config_.voice_activity = range_of(value); }
std::optional<RavoVadSensitivity> RavoVadConfig::volume_gate() const { return sensitivity_of(config_.volume_gate); }
void RavoVadConfig::set_volume_gate(const RavoVadSensitivity* value) { config_.volume_gate = range_of(value); }

RavoApmConfig RavoApmConfig::create(kit::Defaulted<bool> echo_canceller, kit::Defaulted<bool> high_pass_filter,
                                    kit::Defaulted<bool> transient_suppressor,
                                    kit::Defaulted<RavoNoiseSuppressionLevel> noise_suppression_level,
                                    kit::Defaulted<RavoGainControllerVersion> gain_controller_version) {
  RavoApmConfig config;
  // Each omitted argument is off or None, the same as the member initialisers.
  config.echo_canceller_ = echo_canceller.value_or(false);
  config.high_pass_filter_ = high_pass_filter.value_or(false);
  config.transient_suppressor_ = transient_suppressor.value_or(false);
  config.noise_suppression_level_ = noise_suppression_level.value_or(RavoNoiseSuppressionLevel::None);
  config.gain_controller_version_ = gain_controller_version.value_or(RavoGainControllerVersion::None);
  return config;
}

RavoApmConfig RavoApmConfig::with_noise_suppression(RavoNoiseSuppressionLevel level) {
  // Only the noise level is set; every other field keeps its initialiser, so echo cancelling, the
  // high-pass filter, transient suppression and gain control stay off.
  RavoApmConfig config;
  config.noise_suppression_level_ = level;
  return config;
}

BasicConfig RavoApmConfig::packed() const {
  std::optional<GainControllerVersion> gain;
  // A version of None leaves gain empty; V1 and V2 map to the engine's versions of the same name.
  if (gain_controller_version_ == RavoGainControllerVersion::V1) gain = GainControllerVersion::V1;
  if (gain_controller_version_ == RavoGainControllerVersion::V2) gain = GainControllerVersion::V2;
  std::optional<NoiseSuppressionLevel> noise;
  // For example, Moderate (2) becomes the engine's value 1, and None leaves noise empty.
  if (noise_suppression_level_ != RavoNoiseSuppressionLevel::None) {
    // Low..VeryHigh are 1..4 here and 0..3 in the word.
    noise = static_cast<NoiseSuppressionLevel>(static_cast<std::uint8_t>(noise_suppression_level_) - 1);
  }
  // pack takes its settings by position: this call passes high_pass_filter_, transient_suppressor_
  // and echo_canceller_ in the second to fourth slots, gain in the sixth and noise in the eighth,
  // so reordering the arguments changes which setting is enabled.
  return BasicConfig::pack(false, high_pass_filter_, transient_suppressor_, echo_canceller_, false, gain, std::nullopt,
                           noise);
}

namespace {

constexpr const char* kVadSensitivityDoc = R"(RavoVadSensitivity(attack_threshold=0.9, release_threshold=0.8)
--

Voice activity threshold configuration.)";

constexpr const char* kVadConfigDoc = R"(RavoVadConfig(voice_activity=None, volume_gate=None)
--

Configuration for Voice Activity Detection effect.)";

constexpr const char* kVadDisabledDoc = R"(disabled()
--

Create a configuration that disables VAD entirely.)";

constexpr const char* kApmConfigDoc =
    R"(RavoApmConfig(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, noise_suppression_level=..., gain_controller_version=...)
--

Configuration for Audio Processing Module effect.)";

constexpr const char* kWithNoiseSuppressionDoc = R"(with_noise_suppression(level)
--

Create a configuration with noise suppression enabled.)";

}  // namespace

const kit::Class& python_class(kit::tag<RavoVadSensitivity>) {
  static const kit::Class cls =
      kit::ClassBuilder<RavoVadSensitivity>("RavoVadSensitivity", kVadSensitivityDoc)
          .constructor<&RavoVadSensitivity::create, "attack_threshold", "release_threshold">()
          .property<"attack_threshold", &RavoVadSensitivity::attack_threshold,
                    &RavoVadSensitivity::set_attack_threshold>("Threshold for triggering voice activity detection")
          .property<"release_threshold", &RavoVadSensitivity::release_threshold,
                    &RavoVadSensitivity::set_release_threshold>("Threshold for releasing voice activity detection")
          .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoVadConfig>) {
  // disabled is bound as a static method and is called on the class; both properties copy in and
  // out through the getters and setters above.
  static const kit::Class cls =
      kit::ClassBuilder<RavoVadConfig>("RavoVadConfig", kVadConfigDoc)
          .constructor<&RavoVadConfig::create, "voice_activity", "volume_gate">()
          .static_method<"disabled", &RavoVadConfig::disabled>(kVadDisabledDoc)
          .property<"voice_activity", &RavoVadConfig::voice_activity, &RavoVadConfig::set_voice_activity>(
              "Voice activity sensitivity (None to disable)")
          .property<"volume_gate", &RavoVadConfig::volume_gate, &RavoVadConfig::set_volume_gate>(
              "Volume gate sensitivity (None to disable)")
          .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoApmConfig>) {
  static const kit::Class cls =
      kit::ClassBuilder<RavoApmConfig>("RavoApmConfig", kApmConfigDoc)
          .constructor<&RavoApmConfig::create, "echo_canceller", "high_pass_filter", "transient_suppressor",
                       "noise_suppression_level", "gain_controller_version">()
          .static_method<"with_noise_suppression", &RavoApmConfig::with_noise_suppression, "level">(
              kWithNoiseSuppressionDoc)
          .property<"echo_canceller", &RavoApmConfig::echo_canceller, &RavoApmConfig::set_echo_canceller>(
              "Enable echo cancellation")
          .property<"high_pass_filter", &RavoApmConfig::high_pass_filter, &RavoApmConfig::set_high_pass_filter>(
              "Enable high-pass filter")
          .property<"transient_suppressor", &RavoApmConfig::transient_suppressor,
                    &RavoApmConfig::set_transient_suppressor>("Enable transient suppression")
          .property<"noise_suppression_level", &RavoApmConfig::noise_suppression_level,
                    &RavoApmConfig::set_noise_suppression_level>("Noise suppression level")
          .property<"gain_controller_version", &RavoApmConfig::gain_controller_version,
                    &RavoApmConfig::set_gain_controller_version>("Gain controller version")
          .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoNoiseSuppressionLevel>) {
  // The numbers equal the C++ enum values, which packed() relies on when it subtracts one from Low
  // through VeryHigh.
  static constexpr kit::EnumMember members[] = {
      {"None", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4},
  };
  static const kit::Class cls = kit::enum_class(
      "RavoNoiseSuppressionLevel", "Noise suppression level for APM. `None` disables noise suppression.", members);
  return cls;
}

const kit::Class& python_class(kit::tag<RavoGainControllerVersion>) {
  // The values match RavoGainControllerVersion; packed() maps 1 and 2 to the engine's V1 and V2,
  // and 0 to no gain controller.
  static constexpr kit::EnumMember members[] = {{"None", 0}, {"V1", 1}, {"V2", 2}};
  static const kit::Class cls = kit::enum_class(
      "RavoGainControllerVersion", "Gain controller version for APM. `None` disables automatic gain control.", members);
  return cls;
}

}  // namespace ravo_voice::pipeline
