// ApmBinding: the typed owner of one audio processing module (through
// apm_bridge) for 2 channels at 48000 Hz in 10 ms frames, as the APM effect
// uses it. It turns a BasicConfig word into the module's configuration,
// checks frame sizes, converts interleaved audio to the planar layout the
// module needs and back, and maps the module's return codes to
// ApmBindingError.
//
// Owns the module and two planar scratch channels (no allocation per frame).
// One thread at a time; move-only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "apm_binding/apm_bridge.h"
#include "apm_binding/config.hpp"

namespace apm_binding {

// A module result: code 0 is success, 1..13 the library's errors.
struct ApmBindingError {
  int code = 0;

  // Library return value r: -13..0 -> -r, anything else -> 1.
  static ApmBindingError from_return(int r);

  bool ok() const { return code == 0; }
  std::string_view text() const;
  bool operator==(const ApmBindingError&) const = default;
};

// The flat module configuration for a word, starting from the defaults.
apm_bridge_config flat_config(config::BasicConfig word);

class ApmBinding {
 public:
  static constexpr int kChannels = 2;
  static constexpr int kSampleRate = 48000;
  static constexpr size_t kFrameSamples = 960;  // 10 ms, interleaved stereo

  // Creates the module. Returns nothing only when the library itself fails to
  // create or initialise it ("Creation failed").
  static std::optional<ApmBinding> create(config::BasicConfig word);

  // Rebuilds the configuration from the defaults and the word and applies it;
  // the adaptive state is kept.
  void update_config(config::BasicConfig word);

  // Processes 960 interleaved samples in place. Another length gives code 8;
  // on any failure the samples are left as they were.
  ApmBindingError process_stream(std::span<float> samples);
  // Feeds 960 interleaved far-end samples to the echo canceller; same rules.
  ApmBindingError process_reverse_stream(std::span<float> samples);

  // Delay between rendering far-end audio and its echo arriving in capture.
  void set_stream_delay(std::chrono::nanoseconds delay);
  // The milliseconds set_stream_delay hands to the module: truncated, and 0
  // for negative delays and for delays above 2147483647 ms.
  static int32_t delay_ms(std::chrono::nanoseconds delay);

  // The configuration the module runs with now.
  apm_bridge_config applied_config() const;
  apm_bridge* bridge() { return bridge_.get(); }

 private:
  struct BridgeDeleter {
    void operator()(apm_bridge* b) const { apm_bridge_destroy(b); }
  };
  explicit ApmBinding(apm_bridge* bridge) : bridge_(bridge) {}

  template <class Run>
  ApmBindingError run(std::span<float> samples, Run run);

  std::unique_ptr<apm_bridge, BridgeDeleter> bridge_;
  std::array<float, kFrameSamples> planar_{};  // channel 0 then channel 1
};

}  // namespace apm_binding
