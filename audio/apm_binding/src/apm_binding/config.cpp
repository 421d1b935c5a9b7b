/*
 * Reads and writes the packed BasicConfig word. The three optional fields here check the range of
 * their byte before turning it into an enum, and the five flags are read inline in the header.
 * pack puts each field into its own byte, writing the none values for absent options. to_json
 * turns what the accessors return into names, or null for none.
 */
#include "apm_binding/config.hpp"

namespace apm_binding::config {

std::optional<GainControllerVersion> BasicConfig::gain_controller_version() const {
  // Value 2 in byte 5 means no controller. Any other value is read by its lowest bit alone, so 0
  // and 4 read as V1 and 1 and 3 as V2.
  const uint8_t b = byte(5);
  if (b == kNoGainController) return std::nullopt;
  return (b & 1) ? GainControllerVersion::V2 : GainControllerVersion::V1;
}

std::optional<VoiceActivityDetectionMode> BasicConfig::voice_activity_detection_mode() const {
  const uint8_t b = byte(6);
  // Only 0..3 name a mode, so 0xFF and every other value above 3 come back as none.
  if (b > 3) return std::nullopt;
  return static_cast<VoiceActivityDetectionMode>(b);
}

std::optional<NoiseSuppressionLevel> BasicConfig::noise_suppression_level() const {
  const uint8_t b = byte(7);
  if (b > 3) return std::nullopt;
  return static_cast<NoiseSuppressionLevel>(b);
}

BasicConfig BasicConfig::pack(bool capture_level_adjustment, bool high_pass_filter,
                              bool transient_suppression, bool echo_canceller, bool pre_amplifier,
                              std::optional<GainControllerVersion> gain_controller,
                              std::optional<VoiceActivityDetectionMode> vad_mode,
                              std::optional<NoiseSuppressionLevel> noise_suppression) {
  // Each bool becomes 0 or 1, so a flag byte uses only bit 0. Absent options write
  // kNoGainController or kNone.
  const uint8_t bytes[8] = {
      capture_level_adjustment,
      high_pass_filter,
      transient_suppression,
      echo_canceller,
      pre_amplifier,
      gain_controller ? static_cast<uint8_t>(*gain_controller) : kNoGainController,
      vad_mode ? static_cast<uint8_t>(*vad_mode) : kNone,
      noise_suppression ? static_cast<uint8_t>(*noise_suppression) : kNone,
  };
  BasicConfig c;
  // Byte i goes to bits 8i..8i+7. With only the echo canceller on and every option absent, the
  // word is 0xFFFF020001000000.
  for (int i = 0; i < 8; ++i) c.word |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return c;
}

nlohmann::json BasicConfig::to_json() const {
  // Both tables are indexed by the enum's value, which the accessors limit to 0..3.
  static constexpr const char* kVadModes[] = {"Normal", "LowBitrate", "Aggressive",
                                              "VeryAggressive"};
  static constexpr const char* kNsLevels[] = {"Low", "Moderate", "High", "VeryHigh"};
  nlohmann::json j = nlohmann::json::object();
  j["capture_level_adjustment_enabled"] = capture_level_adjustment_enabled();
  j["high_pass_filter_enabled"] = high_pass_filter_enabled();
  j["transient_suppression_enabled"] = transient_suppression_enabled();
  j["echo_canceller_enabled"] = echo_canceller_enabled();
  j["pre_amplifier_enabled"] = pre_amplifier_enabled();
  const auto gc = gain_controller_version();
  // None becomes a JSON null, so each key is written whether or not its value is present.
  j["gain_controller_version"] =
      gc ? nlohmann::json(*gc == GainControllerVersion::V2 ? "V2" : "V1") : nlohmann::json();
  const auto vad = voice_activity_detection_mode();
  j["voice_activity_detection_mode"] =
      vad ? nlohmann::json(kVadModes[static_cast<int>(*vad)]) : nlohmann::json();
  const auto ns = noise_suppression_level();
  j["noise_suppression_level"] =
      ns ? nlohmann::json(kNsLevels[static_cast<int>(*ns)]) : nlohmann::json();
  return j;
}

}  // namespace apm_binding::config
