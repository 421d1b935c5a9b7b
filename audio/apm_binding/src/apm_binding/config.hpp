// BasicConfig: the APM effect's settings packed into one 64-bit word, the form
// in which the Python layer hands them to the audio engine and in which the
// effect stores them. Byte i is bits 8i..8i+7:
//
//   0 capture level adjustment   1 high-pass filter   2 transient suppression
//   3 echo canceller             4 pre-amplifier      (bit 0 of each: on/off)
//   5 gain controller: 2 none, else bit 0 set V2, clear V1
//   6 voice activity detection mode: 0..3, 0xFF none (carried and reported only)
//   7 noise suppression level: 0..3, 0xFF none
//
// Plain value type; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace apm_binding::config {

enum class GainControllerVersion : uint8_t { V1 = 0, V2 = 1 };
enum class VoiceActivityDetectionMode : uint8_t {
  Normal = 0,
  LowBitrate = 1,
  Aggressive = 2,
  VeryAggressive = 3,
};
enum class NoiseSuppressionLevel : uint8_t { Low = 0, Moderate = 1, High = 2, VeryHigh = 3 };

struct BasicConfig {
  uint64_t word = 0;

  static constexpr uint8_t kNone = 0xFF;
  static constexpr uint8_t kNoGainController = 2;

  uint8_t byte(int i) const { return static_cast<uint8_t>(word >> (8 * i)); }
  bool flag(int i) const { return (byte(i) & 1) != 0; }

  bool capture_level_adjustment_enabled() const { return flag(0); }
  bool high_pass_filter_enabled() const { return flag(1); }
  bool transient_suppression_enabled() const { return flag(2); }
  bool echo_canceller_enabled() const { return flag(3); }
  bool pre_amplifier_enabled() const { return flag(4); }
  std::optional<GainControllerVersion> gain_controller_version() const;
  // Values 4..0xFE of bytes 6 and 7 read as none, like 0xFF.
  std::optional<VoiceActivityDetectionMode> voice_activity_detection_mode() const;
  std::optional<NoiseSuppressionLevel> noise_suppression_level() const;

  // Builds the word from its fields.
  static BasicConfig pack(bool capture_level_adjustment, bool high_pass_filter,
                          bool transient_suppression, bool echo_canceller, bool pre_amplifier,
                          std::optional<GainControllerVersion> gain_controller,
                          std::optional<VoiceActivityDetectionMode> vad_mode,
                          std::optional<NoiseSuppressionLevel> noise_suppression);

  // The JSON object form (nlohmann's object keeps its keys sorted).
  nlohmann::json to_json() const;

  bool operator==(const BasicConfig&) const = default;
};

}  // namespace apm_binding::config
