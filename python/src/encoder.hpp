#pragma once
// The capture side of the Python API: RavoAudioEncoderConfig, a settings
// record with two presets, and RavoEncoder, which wraps one engine encoder.
// The application pushes float samples at its own rate and layout and pops
// finished datagrams for RavoRoom.send_datagram; the encoder also carries the
// sender's channel positions (a fresh one sends on channel 0 at the origin)
// and its effect pipeline.
//
// RavoEncoder is bound to the thread that made it; RavoAudioEncoderConfig is
// a plain value. pop lets other Python threads run while the block passes
// the effects and Opus (the pipeline has its own lock).
//
// Errors raise RavoError with the engine's text (a bitrate or loss percentage
// the codec refuses, an encoding failure), "invalid channel; must be in range
// 0..=63" or "position limit reached (12)"; a NaN or infinite coordinate or
// sample, a sample beyond kit::kSampleLimit, or a sample rate the resampler
// cannot convert (sample_rate.hpp), raises ValueError. Failed calls change
// nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pipeline/encoder.hpp"
#include "error.hpp"
#include "kit/args.hpp"
#include "kit/class.hpp"
#include "kit/json.hpp"
#include "pipeline.hpp"
#include "sample_rate.hpp"

namespace ravo_voice::encoder {

using vesk::audio::pipeline::encoder::EncoderError;
using vesk::audio::pipeline::encoder::EncoderSettings;

class RavoAudioEncoderConfig {
 public:
  // An omitted or None bitrate is the default for the layout given here:
  // 128000 for stereo, 32000 for mono.
  static RavoAudioEncoderConfig create(kit::Defaulted<SampleRate> sample_rate, kit::Defaulted<bool> stereo,
                                       kit::Defaulted<bool> application_voip, std::optional<std::uint32_t> bitrate_bps,
                                       kit::Defaulted<std::uint32_t> packet_loss_perc,
                                       kit::Defaulted<std::uint64_t> position_update_interval_ms);
  static RavoAudioEncoderConfig voice_mono(SampleRate sample_rate);
  static RavoAudioEncoderConfig music_stereo(SampleRate sample_rate);

  std::uint32_t sample_rate() const { return sample_rate_; }
  void set_sample_rate(SampleRate value) { sample_rate_ = value.hz; }
  bool stereo() const { return stereo_; }
  void set_stereo(bool value) { stereo_ = value; }
  bool application_voip() const { return application_voip_; }
  void set_application_voip(bool value) { application_voip_ = value; }
  std::uint32_t bitrate_bps() const { return bitrate_bps_; }
  void set_bitrate_bps(std::uint32_t value) { bitrate_bps_ = value; }
  std::uint32_t packet_loss_perc() const { return packet_loss_perc_; }
  void set_packet_loss_perc(std::uint32_t value) { packet_loss_perc_ = value; }
  std::uint64_t position_update_interval_ms() const { return position_update_interval_ms_; }
  void set_position_update_interval_ms(std::uint64_t value) { position_update_interval_ms_ = value; }

  // The engine's settings: bitrate and loss keep their 32 bits (values past
  // the signed range become ones the codec refuses); the interval is absent
  // for 0 and saturates as nanoseconds.
  EncoderSettings settings() const;

 private:
  std::uint32_t sample_rate_ = 48000;
  bool stereo_ = false;
  bool application_voip_ = true;
  std::uint32_t bitrate_bps_ = 32000;
  std::uint32_t packet_loss_perc_ = 15;
  std::uint64_t position_update_interval_ms_ = 0;
};

// What one pop gives, before it becomes the tuple (bytes, silence_changed,
// is_silent) once the encoder is no longer in use.
struct PoppedDatagram {
  // A datagram never exceeds it: at most 1270 bytes of Opus plus headers.
  static constexpr std::size_t kCapacity = 2048;
  std::array<std::uint8_t, kCapacity> bytes;
  std::size_t size = 0;
  bool silence_changed = false;
  bool is_silent = false;
};

class RavoEncoder {
 public:
  // peer_id 0 lets the room stamp its own id when sending.
  static RavoEncoder create(const RavoAudioEncoderConfig& config, kit::Defaulted<std::uint32_t> peer_id);

  // Converts and checks the whole sequence first (kit::Samples), so a bad
  // item pushes nothing.
  void push(const kit::Samples& samples);
  // Nothing pending, or the next datagram with whether the silence state
  // changed since the previous pop. Other Python threads run meanwhile.
  std::optional<PoppedDatagram> pop();
  void set_position(float x, float y, float z, kit::Defaulted<std::uint8_t> channel);
  void clear_position(std::uint8_t channel);
  nlohmann::json dump() const { return encoder_.dump(); }

  // A new handle on the encoder's pipeline.
  pipeline::RavoPipeline pipeline() const { return pipeline::RavoPipeline(encoder_.pipeline()); }
  std::uint32_t sample_rate() const { return encoder_.sample_rate(); }
  bool stereo() const { return encoder_.stereo(); }
  bool is_silent() const { return encoder_.is_silent(); }

 private:
  explicit RavoEncoder(vesk::audio::pipeline::encoder::Encoder encoder) : encoder_(std::move(encoder)) {}

  vesk::audio::pipeline::encoder::Encoder encoder_;
  PoppedDatagram out_{};
  bool last_silent_ = true;  // as the previous successful pop reported
};

const kit::Class& python_class(kit::tag<RavoAudioEncoderConfig>);
const kit::Class& python_class(kit::tag<RavoEncoder>);

}  // namespace ravo_voice::encoder

namespace ravo_voice::kit {

template <>
struct Convert<encoder::PoppedDatagram> {
  static Ref to(const encoder::PoppedDatagram& popped);
};

}  // namespace ravo_voice::kit

namespace ravo_voice {

// The encoder error's own text.
kit::PyErr to_py_err(const encoder::EncoderError& e);

}  // namespace ravo_voice
