#pragma once
// The playback side of the Python API: RavoAudioDecoderConfig (the output
// format), RavoDecoder, which wraps one engine decoder for one remote peer,
// and RavoPosition, a read-only record of one channel position taken from
// the received datagrams.
//
// The application pushes every datagram from that peer and pops samples at
// its playback pace; the decoder never resets, so a new remote stream needs a
// new decoder. RavoDecoder is bound to the thread that made it; the other two
// are plain values. pop lets other Python threads run while the jitter
// buffer, Opus, the effects and the resampler work.
//
// Errors raise RavoError with the engine's text ("failed to decode packet;
// {}" for a datagram it refuses, a codec or pipeline failure in pop) or
// "invalid channel; must be in range 0..=63"; a sample rate the resampler
// cannot convert raises ValueError (sample_rate.hpp). A refused datagram
// changes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pipeline/decoder.hpp"
#include "error.hpp"
#include "kit/class.hpp"
#include "kit/json.hpp"
#include "pipeline.hpp"
#include "position.hpp"
#include "sample_rate.hpp"

namespace ravo_voice::decoder {

using vesk::audio::pipeline::decoder::DecoderError;

class RavoAudioDecoderConfig {
 public:
  static RavoAudioDecoderConfig create(kit::Defaulted<SampleRate> sample_rate, kit::Defaulted<bool> stereo);

  std::uint32_t sample_rate() const { return sample_rate_; }
  void set_sample_rate(SampleRate value) { sample_rate_ = value.hz; }
  bool stereo() const { return stereo_; }
  void set_stereo(bool value) { stereo_ = value; }

 private:
  std::uint32_t sample_rate_ = 48000;
  bool stereo_ = false;
};

class RavoPosition {
 public:
  // Each coordinate is raw / 16 as an f32: exact below 2^20 in magnitude.
  explicit RavoPosition(const weft_common::position::Position& position)
      : channel_(position.channel), x_(position.x.to_f32()), y_(position.y.to_f32()), z_(position.z.to_f32()) {}

  std::uint8_t channel() const { return channel_; }
  float x() const { return x_; }
  float y() const { return y_; }
  float z() const { return z_; }

  // "RavoPosition(channel=3, x=1.5, y=-2, z=0.0625)": each coordinate as the
  // shortest decimal that reads back as the same f32, without an exponent.
  std::string repr() const;

 private:
  std::uint8_t channel_;
  float x_, y_, z_;
};

// What one pop gives, before it becomes the tuple (samples, is_silent) once
// the decoder is no longer in use.
struct DecodedSamples {
  std::vector<float> samples;
  bool is_silent = true;
};

class RavoDecoder {
 public:
  static RavoDecoder create(const RavoAudioDecoderConfig& config);

  // Whether the channel positions changed with this datagram.
  bool push(std::span<const std::uint8_t> datagram);
  // num_samples samples (for stereo both channels count), clipped to
  // [-1, 1], and whether all of it is silence. Other Python threads run
  // meanwhile.
  DecodedSamples pop(std::size_t num_samples);
  // The channel's position in the last pushed datagram, if it carried one.
  std::optional<RavoPosition> position(std::uint8_t channel) const;
  nlohmann::json dump() const { return decoder_.dump(); }

  // A new handle on the decoder's pipeline.
  pipeline::RavoPipeline pipeline() const { return pipeline::RavoPipeline(decoder_.pipeline()); }
  std::uint32_t sample_rate() const { return decoder_.sample_rate(); }
  bool stereo() const { return decoder_.stereo(); }
  std::uint32_t peer_id() const { return decoder_.peer_id(); }
  std::uint32_t ssrc_id() const { return decoder_.stream_id(); }
  bool is_silent() const { return decoder_.is_silent(); }
  std::uint64_t active_channels() const { return decoder_.active_channels(); }
  // In the datagram's order.
  std::vector<RavoPosition> positions() const;

 private:
  explicit RavoDecoder(vesk::audio::pipeline::decoder::Decoder decoder) : decoder_(std::move(decoder)) {}

  vesk::audio::pipeline::decoder::Decoder decoder_;
};

const kit::Class& python_class(kit::tag<RavoAudioDecoderConfig>);
const kit::Class& python_class(kit::tag<RavoPosition>);
const kit::Class& python_class(kit::tag<RavoDecoder>);

}  // namespace ravo_voice::decoder

namespace ravo_voice::kit {

// A list of floats in which a run of one value (the zeros of silence) shares
// one float object, and the flag.
template <>
struct Convert<decoder::DecodedSamples> {
  static Ref to(const decoder::DecodedSamples& decoded);
};

template <>
struct Convert<std::vector<decoder::RavoPosition>> {
  static Ref to(const std::vector<decoder::RavoPosition>& positions);
};

}  // namespace ravo_voice::kit

namespace ravo_voice {

// The decoder error's own text.
kit::PyErr to_py_err(const decoder::DecoderError& e);

}  // namespace ravo_voice
