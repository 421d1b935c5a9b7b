/*
 * Implements the Python capture side as two types and a tuple conversion. RavoAudioEncoderConfig's
 * create and presets write their fields over the in-class defaults, and settings() turns those
 * fields into the engine's EncoderSettings. RavoEncoder hands push, pop and position calls to one
 * engine Encoder and raises its error results as RavoError. pop copies each datagram into a reused
 * fixed buffer along with silence tracking, and the Convert specialization turns that buffer into
 * a (bytes, silence_changed, is_silent) tuple. Each python_class function builds its Python class
 * once, in a function-local static.
 */
#include "encoder.hpp"

#include <chrono>
#include <span>

#include "position.hpp"

namespace ravo_voice::encoder {

using vesk::audio::pipeline::encoder::Encoder;

namespace {

// These are the bitrates used when none is given: create picks one by the final stereo flag, and
// music_stereo always uses the stereo value.
constexpr std::uint32_t kMonoBitrate = 32000;
constexpr std::uint32_t kStereoBitrate = 128000;

// Converts the millisecond interval to the engine's optional nanoseconds. 0 means no periodic
// resend, so it gives nullopt. Example: 10 ms gives 10'000'000 ns.
std::optional<std::chrono::nanoseconds> interval_of(std::uint64_t ms) {
  if (ms == 0) return std::nullopt;
  using ns = std::chrono::nanoseconds;
  constexpr std::uint64_t kPerMs = 1'000'000;
  // The check uses division, so the product is never computed when it would pass the signed 64-bit
  // maximum. The limit is 9223372036854 ms; anything above it gives ns::max() instead of a wrapped
  // negative value.
  if (ms > std::uint64_t(ns::max().count()) / kPerMs) return ns::max();
  return ns(std::int64_t(ms * kPerMs));
}

}  // namespace

// Starts from the defaults and overwrites only the arguments that were given. bitrate_bps is a
// std::optional, so both None and an omitted argument mean "use the default".
RavoAudioEncoderConfig RavoAudioEncoderConfig::create(kit::Defaulted<SampleRate> sample_rate,
                                                      kit::Defaulted<bool> stereo, kit::Defaulted<bool> application_voip,
                                                      std::optional<std::uint32_t> bitrate_bps,
                                                      kit::Defaulted<std::uint32_t> packet_loss_perc,
                                                      kit::Defaulted<std::uint64_t> position_update_interval_ms) {
  RavoAudioEncoderConfig config;
  if (sample_rate) config.sample_rate_ = sample_rate->hz;
  config.stereo_ = stereo.value_or(config.stereo_);
  config.application_voip_ = application_voip.value_or(config.application_voip_);
  // The bitrate is resolved after stereo_ is final, so the default follows the chosen layout.
  // Example: create(stereo=True) with no bitrate gives 128000, while an explicit 64000 wins in
  // either layout.
  config.bitrate_bps_ = bitrate_bps.value_or(config.stereo_ ? kStereoBitrate : kMonoBitrate);
  config.packet_loss_perc_ = packet_loss_perc.value_or(config.packet_loss_perc_);
  config.position_update_interval_ms_ = position_update_interval_ms.value_or(config.position_update_interval_ms_);
  return config;
}

// Only the rate differs from the defaults: mono, VoIP, 32000 bps, 15 percent loss and interval 0.
RavoAudioEncoderConfig RavoAudioEncoderConfig::voice_mono(SampleRate sample_rate) {
  RavoAudioEncoderConfig config;
  config.sample_rate_ = sample_rate.hz;
  return config;
}

// Sets stereo, non-VoIP and 128000 bps; the loss percentage and the interval keep their defaults.
RavoAudioEncoderConfig RavoAudioEncoderConfig::music_stereo(SampleRate sample_rate) {
  RavoAudioEncoderConfig config;
  config.sample_rate_ = sample_rate.hz;
  config.stereo_ = true;
  config.application_voip_ = false;
  config.bitrate_bps_ = kStereoBitrate;
  return config;
}

EncoderSettings RavoAudioEncoderConfig::settings() const {
  EncoderSettings settings;
  settings.sample_rate = sample_rate_;
  settings.stereo = stereo_;
  settings.application_voip = application_voip_;
  // Since C++20 this conversion is modular. Example: 3000000000 becomes -1294967296.
  settings.bitrate = static_cast<std::int32_t>(bitrate_bps_);
  settings.packet_loss_perc = static_cast<std::int32_t>(packet_loss_perc_);
  settings.position_update_interval = interval_of(position_update_interval_ms_);
  return settings;
}

// The engine's create returns either an encoder or an error, and the error is raised as RavoError.
// An omitted peer_id becomes 0.
RavoEncoder RavoEncoder::create(const RavoAudioEncoderConfig& config, kit::Defaulted<std::uint32_t> peer_id) {
  auto encoder = Encoder::create(config.settings(), peer_id.value_or(0));
  if (!encoder.has_value()) throw to_py_err(encoder.error());
  return RavoEncoder(std::move(*encoder));
}

// kit::Samples has already converted and range-checked the whole block during argument conversion,
// so only its values reach the engine.
void RavoEncoder::push(const kit::Samples& samples) { encoder_.push(samples.values); }

// The engine's pop gives either an error or an optional byte count, and it writes the datagram
// into out_.bytes. The immediately invoked lambda limits the unlocked scope to that one engine
// call, so the error conversion and the updates to out_ run with the lock held again. The result
// is a copy of out_.
std::optional<PoppedDatagram> RavoEncoder::pop() {
  auto popped = [this] {
    // The one call that lets go of the interpreter lock while its object is
    // in use: effects and Opus touch no Python object, and no other thread
    // can reach a thread-bound encoder.
    kit::GilReleased unlocked;
    return encoder_.pop(out_.bytes);
  }();
  if (!popped.has_value()) throw to_py_err(popped.error());
  // When nothing is pending, out_ and last_silent_ stay untouched, so silence_changed is always
  // measured against the last pop that actually returned a datagram.
  if (!*popped) return std::nullopt;
  out_.size = **popped;
  out_.is_silent = encoder_.is_silent();
  // last_silent_ starts true. Example: the first datagram of a non-silent encoder reports
  // silence_changed True, and the next non-silent one reports False.
  out_.silence_changed = out_.is_silent != last_silent_;
  last_silent_ = out_.is_silent;
  return out_;
}

// Checks run in this order: the channel first (a bad channel raises RavoError even when the
// coordinates are NaN), then the coordinates, then the engine's own checks.
void RavoEncoder::set_position(float x, float y, float z, kit::Defaulted<std::uint8_t> channel) {
  const auto position = weft_common::position::Position::make(error::checked_channel(channel.value_or(0)), x, y, z);
  if (!position) {
    // The ValueError type is supplied through a callable, the same deferred path that RavoError
    // uses.
    throw kit::PyErr::deferred([] { return PyExc_ValueError; }, "position coordinates must be finite numbers");
  }
  if (auto set = encoder_.set_position(*position); !set.has_value()) throw to_py_err(set.error());
}

// The channel is checked as in set_position before the engine is asked to drop it.
void RavoEncoder::clear_position(std::uint8_t channel) { encoder_.clear_position(error::checked_channel(channel)); }

namespace {

// A first line of name(signature) followed by "--" and a blank line follows CPython's
// text-signature convention, which becomes __text_signature__ for inspect. Methods write $self for
// the bound object.
constexpr const char* kConfigDoc =
    R"(RavoAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, packet_loss_perc=15, position_update_interval_ms=0)
--

Configuration for creating an RAVO audio encoder.)";

constexpr const char* kVoiceMonoDoc = R"(voice_mono(sample_rate)
--

Create configuration optimized for mono voice.)";

constexpr const char* kMusicStereoDoc = R"(music_stereo(sample_rate)
--

Create configuration optimized for stereo music/audio.)";

// This is a property docstring, so it has no signature header.
constexpr const char* kIntervalDoc = R"(Interval in milliseconds at which positions are re-sent even without changes; 0 disables
periodic updates so positions only go out when they change)";

constexpr const char* kEncoderDoc = R"(RavoEncoder(config, peer_id=0)
--

RAVO audio encoder for encoding audio samples into Opus packets.

The encoder handles resampling, audio processing pipeline, and Opus encoding.
Which channels a peer transmits on is decided by the positions set on the encoder; a fresh
encoder sends on channel 0 at the origin.

Example:
    ```python
    from ravo_voice import RavoEncoder, RavoAudioEncoderConfig

    config = RavoAudioEncoderConfig(sample_rate=48000, stereo=False)
    encoder = RavoEncoder(config)

    # Push audio samples (f32 array in range [-1, 1])
    encoder.push(samples)

    # Pop encoded packets
    while (packet := encoder.pop()) is not None:
        data, silence_changed, is_silent = packet
        room.send_datagram(data)
    ```)";

constexpr const char* kPushDoc = R"(push($self, samples)
--

Push raw audio samples into the encoder.

Args:
    samples: List or array of f32 samples in range [-1, 1].
             For stereo, samples should be interleaved (L, R, L, R, ...).
             Samples beyond full scale are clipped. A sample outside [-4, 4]
             (16-bit PCM: divide it by 32768) or NaN or infinite raises
             ValueError, and nothing of the block is pushed.)";

constexpr const char* kPopDoc = R"(pop($self)
--

Pop an encoded datagram from the encoder.

Returns:
    A tuple of (datagram_bytes, silence_changed, is_silent) or None if nothing is pending.
    - datagram_bytes: The encoded datagram ready for room.send_datagram()
    - silence_changed: True if the silence state changed since the previous pop
    - is_silent: Current silence state)";

constexpr const char* kSetPositionDoc = R"(set_position($self, x, y, z, channel=0)
--

Set the 3D position for a channel.

Setting a position also makes the encoder transmit on that channel. Up to twelve channels
can be active at once. Coordinates are stored as fixed point with 1/16 resolution.

Args:
    x, y, z: Position in the room's coordinate system
    channel: Channel index in range 0..=63 (default: 0))";

constexpr const char* kClearPositionDoc = R"(clear_position($self, channel)
--

Stop transmitting on a channel and drop its position.

Args:
    channel: Channel index in range 0..=63)";

constexpr const char* kDumpDoc = R"(dump($self)
--

Dump the encoder state for debugging.

Returns:
    A dict describing resampler, queue, opus encoder and pipeline)";

constexpr const char* kPipelineDoc = R"(Get a reference to the audio processing pipeline.

Use this to add VAD, APM, VI or custom effects to the encoder.)";

}  // namespace

// The constructor's names map in order onto create's parameters. The sample_rate setter takes a
// SampleRate, so assignments face the same rate conversion as the constructor.
const kit::Class& python_class(kit::tag<RavoAudioEncoderConfig>) {
  using C = RavoAudioEncoderConfig;
  static const kit::Class cls =
      kit::ClassBuilder<C>("RavoAudioEncoderConfig", kConfigDoc)
          .constructor<&C::create, "sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
                       "position_update_interval_ms">()
          .static_method<"voice_mono", &C::voice_mono, "sample_rate">(kVoiceMonoDoc)
          .static_method<"music_stereo", &C::music_stereo, "sample_rate">(kMusicStereoDoc)
          .property<"sample_rate", &C::sample_rate, &C::set_sample_rate>(
              "Input sample rate in Hz (will be resampled internally)")
          .property<"stereo", &C::stereo, &C::set_stereo>("Whether input audio is stereo")
          .property<"application_voip", &C::application_voip, &C::set_application_voip>(
              "Whether to optimize for voice (VoIP) or music/audio")
          .property<"bitrate_bps", &C::bitrate_bps, &C::set_bitrate_bps>("Target bitrate in bits per second")
          .property<"packet_loss_perc", &C::packet_loss_perc, &C::set_packet_loss_perc>(
              "Expected packet loss percentage (for FEC tuning)")
          .property<"position_update_interval_ms", &C::position_update_interval_ms,
                    &C::set_position_update_interval_ms>(kIntervalDoc)
          .build();
  return cls;
}

// Every property here is read-only, since none has a setter. The class is also marked thread_bound
// under the given name, which pop's unlocked call relies on.
const kit::Class& python_class(kit::tag<RavoEncoder>) {
  static const kit::Class cls =
      kit::ClassBuilder<RavoEncoder>("RavoEncoder", kEncoderDoc)
          .constructor<&RavoEncoder::create, "config", "peer_id">()
          .method<"push", &RavoEncoder::push, "samples">(kPushDoc)
          .method<"pop", &RavoEncoder::pop>(kPopDoc)
          .method<"set_position", &RavoEncoder::set_position, "x", "y", "z", "channel">(kSetPositionDoc)
          .method<"clear_position", &RavoEncoder::clear_position, "channel">(kClearPositionDoc)
          .method<"dump", &RavoEncoder::dump>(kDumpDoc)
          .property<"pipeline", &RavoEncoder::pipeline>(kPipelineDoc)
          .property<"sample_rate", &RavoEncoder::sample_rate>("Get the configured sample rate.")
          .property<"stereo", &RavoEncoder::stereo>("Get whether the encoder is configured for stereo.")
          .property<"is_silent", &RavoEncoder::is_silent>("Returns whether the encoder is currently in a silent state.")
          .thread_bound("ravo_voice::encoder::RavoEncoder")
          .build();
  return cls;
}

}  // namespace ravo_voice::encoder

namespace ravo_voice::kit {

// Only the first size bytes of the fixed buffer go into the tuple, so the unused capacity never
// reaches Python.
Ref Convert<encoder::PoppedDatagram>::to(const encoder::PoppedDatagram& popped) {
  return tuple(std::span<const std::uint8_t>(popped.bytes.data(), popped.size), popped.silence_changed,
               popped.is_silent);
}

}  // namespace ravo_voice::kit

namespace ravo_voice {

// The engine error's own text becomes the single argument of RavoError.
kit::PyErr to_py_err(const encoder::EncoderError& e) { return error::new_python_exception(e.text()); }

}  // namespace ravo_voice
