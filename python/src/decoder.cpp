/*
 * Implements the playback side declared in the header: the output config's constructor,
 * RavoDecoder's calls on one engine decoder, RavoPosition's repr, and the Python types built over
 * them. A pop runs in three stages. The engine fills a float vector with the interpreter lock
 * released and the vector is clipped; the error check follows with the lock held again; the
 * DecodedSamples converter then turns the vector into a list in which equal neighbours share one
 * float object. Engine errors from create, push and pop all go through to_py_err. Each
 * python_class builds its type on its first call and returns that same object afterwards.
 */
#include "decoder.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <new>
#include <string_view>
#include <vector>

namespace ravo_voice::decoder {

using vesk::audio::pipeline::decoder::Decoder;

RavoAudioDecoderConfig RavoAudioDecoderConfig::create(kit::Defaulted<SampleRate> sample_rate,
                                                      kit::Defaulted<bool> stereo) {
  // Starts from the member defaults (48000 Hz, mono), so an omitted argument keeps its default; a
  // given rate is stored as its hz value.
  RavoAudioDecoderConfig config;
  if (sample_rate) config.sample_rate_ = sample_rate->hz;
  config.stereo_ = stereo.value_or(config.stereo_);
  return config;
}

namespace {

// The shortest digits that read back as the same f32, laid out without an
// exponent: 134217728 prints as 134217730, 0.0625 as 0.0625, 2 as 2.
std::string shortest_fixed(float value) {
  char text[32];
  // std::to_chars in scientific form without a precision writes the shortest digits that read back
  // as the same float, e.g. 0.0625 as "6.25e-02"; only those digits and the exponent are used
  // below.
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  if (error != std::errc{}) return "nan";
  const std::string_view scientific(text, std::size_t(end - text));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  // The exponent text after 'e' keeps its sign, so "-02" reads as -2 and "+08" as 8.
  const int exponent = std::stoi(std::string(scientific.substr(e + 1)));

  std::string out;
  if (mantissa.front() == '-') {
    out = "-";
    mantissa.remove_prefix(1);
  }
  // The digits without the point: "1.3421773" gives "13421773", while a one-digit mantissa such as
  // "2" has nothing after its first character to append.
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits += mantissa.substr(2);  // after "d."
  const int point = exponent + 1;  // digits before the decimal point
  const int count = int(digits.size());
  // Three layouts, traced: 0.0625 has digits "625" and point -1, so one leading zero gives
  // "0.0625"; 134217728 has digits "13421773" and point 9, so one zero is appended to give
  // "134217730"; 1.5 has digits "15" and point 1, so the point goes between them.
  if (point <= 0) {
    out += "0." + std::string(std::size_t(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(std::size_t(point - count), '0');
  } else {
    out += digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
  }
  return out;
}

// The mono downmix adds two channels, and the codec and the resampler
// overshoot, so loud audio leaves the engine beyond full scale, where a
// caller's int16 scaling would wrap. Clipped, not scaled: a sample in range
// stays as it was. Eight at a time without a branch, which the compiler
// vectorises at -O2 too.
void clip_to_full_scale(std::span<float> samples) {
  // The first loop handles whole groups of eight and the second handles what is left, e.g. 20
  // samples make two groups and four single samples.
  std::size_t i = 0;
  for (; i + 8 <= samples.size(); i += 8) {
    for (std::size_t j = 0; j < 8; ++j) samples[i + j] = std::clamp(samples[i + j], -1.0f, 1.0f);
  }
  for (; i < samples.size(); ++i) samples[i] = std::clamp(samples[i], -1.0f, 1.0f);
}

}  // namespace

std::string RavoPosition::repr() const {
  return "RavoPosition(channel=" + std::to_string(channel_) + ", x=" + shortest_fixed(x_) +
         ", y=" + shortest_fixed(y_) + ", z=" + shortest_fixed(z_) + ")";
}

RavoDecoder RavoDecoder::create(const RavoAudioDecoderConfig& config) {
  auto decoder = Decoder::create(config.sample_rate(), config.stereo());
  if (!decoder.has_value()) throw to_py_err(decoder.error());
  return RavoDecoder(std::move(*decoder));
}

bool RavoDecoder::push(std::span<const std::uint8_t> datagram) {
  auto changed = decoder_.push(datagram);
  if (!changed.has_value()) throw to_py_err(changed.error());
  return *changed;
}

DecodedSamples RavoDecoder::pop(std::size_t num_samples) {
  // More than a list can hold is a request that cannot be met.
  if (num_samples > std::size_t(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
  // Zero-filled to the requested size and handed to the engine's pop as the buffer to fill;
  // num_samples 0 gives an empty list.
  DecodedSamples decoded{std::vector<float>(num_samples)};
  auto silent = [&] {
    // The one call that lets go of the interpreter lock while its object is
    // in use: jitter buffer, Opus, effects and resampler touch no Python
    // object, and no other thread can reach a thread-bound decoder.
    kit::GilReleased unlocked;
    auto popped = decoder_.pop(decoded.samples);
    // Clipping also runs without the lock because it touches only the vector; it runs even when
    // the engine reported an error, and in that case the samples are dropped.
    clip_to_full_scale(decoded.samples);
    return popped;
  }();
  // The error becomes a Python exception only here, after `unlocked` has gone out of scope at the
  // end of the lambda and the interpreter lock is held again.
  if (!silent.has_value()) throw to_py_err(silent.error());
  decoded.is_silent = *silent;
  return decoded;
}

std::optional<RavoPosition> RavoDecoder::position(std::uint8_t channel) const {
  // The channel is checked before the scan, so a bad channel fails even when the last datagram
  // carried no positions.
  const auto wanted = error::checked_channel(channel);
  // A linear scan that returns the first entry on that channel; if there is none, the result is an
  // empty optional.
  for (const auto& p : decoder_.positions()) {
    if (p.channel == wanted) return RavoPosition(p);
  }
  return std::nullopt;
}

std::vector<RavoPosition> RavoDecoder::positions() const {
  const auto stored = decoder_.positions();
  // Each engine position goes through RavoPosition's explicit constructor, and the datagram's
  // order is kept.
  return {stored.begin(), stored.end()};
}

namespace {

// Each doc string starts with a signature line followed by "--" and a blank line, the CPython
// layout from which the text signature is read and then cut from the shown doc.
constexpr const char* kConfigDoc = R"(RavoAudioDecoderConfig(sample_rate=48000, stereo=False)
--

Configuration for creating an RAVO audio decoder.)";

constexpr const char* kDecoderDoc = R"(RavoDecoder(config)
--

RAVO audio decoder for decoding Opus packets into audio samples.

A decoder belongs to one remote peer. It learns the peer's ID, stream ID and channel positions
from the datagrams pushed into it and handles jitter buffering, Opus decoding, the audio
processing pipeline and resampling to the desired output format.

Example:
    ```python
    from ravo_voice import RavoDecoder, RavoAudioDecoderConfig

    decoders = {}

    # On PeerJoined
    decoders[peer_id] = RavoDecoder(RavoAudioDecoderConfig(sample_rate=48000))

    # On incoming datagram
    decoders[datagram.peer_id].push(datagram.data)

    # Pop decoded samples (call regularly, e.g. every 20ms)
    samples, is_silent = decoder.pop(960)  # 960 samples = 20ms at 48kHz mono
    ```)";

constexpr const char* kPushDoc = R"(push($self, datagram)
--

Push an incoming datagram into the decoder.

Args:
    datagram: Raw datagram bytes received from the room

Returns:
    True if the channel positions changed with this datagram)";

constexpr const char* kPopDoc = R"(pop($self, num_samples)
--

Pop decoded audio samples from the decoder.

Args:
    num_samples: Number of samples to decode. For stereo, this is the
                 total number of samples (frames * 2).

Returns:
    A tuple of (samples, is_silent) where:
    - samples: List of f32 samples in range [-1, 1]; louder audio is clipped
    - is_silent: Whether the output is silence)";

constexpr const char* kPositionDoc = R"(position($self, channel)
--

Position of a single channel from the most recently pushed datagram, if it is active.)";

constexpr const char* kDumpDoc = R"(dump($self)
--

Dump the decoder state for debugging, including jitter buffer statistics.

Returns:
    A dict describing resampler, jitter buffer, opus decoder and pipeline)";

constexpr const char* kPipelineDoc = R"(Get a reference to the audio processing pipeline.

Use this to add VAD, APM, VI or custom effects to the decoder output.)";

}  // namespace

const kit::Class& python_class(kit::tag<RavoAudioDecoderConfig>) {
  using C = RavoAudioDecoderConfig;
  // A function-local static, so it is built once even if several threads call at the same time;
  // each property pairs its getter with a setter that takes a SampleRate or a bool.
  static const kit::Class cls = kit::ClassBuilder<C>("RavoAudioDecoderConfig", kConfigDoc)
                                    .constructor<&C::create, "sample_rate", "stereo">()
                                    .property<"sample_rate", &C::sample_rate, &C::set_sample_rate>(
                                        "Output sample rate in Hz")
                                    .property<"stereo", &C::stereo, &C::set_stereo>("Whether output should be stereo")
                                    .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoPosition>) {
  // Only getters are bound, so the four fields are read-only from Python; repr gives the text that
  // shortest_fixed lays out.
  static const kit::Class cls =
      kit::ClassBuilder<RavoPosition>("RavoPosition", "A 3D position on a channel, as carried in a datagram header.")
          .property<"channel", &RavoPosition::channel>("Channel index in range 0..=63")
          .property<"x", &RavoPosition::x>(nullptr)
          .property<"y", &RavoPosition::y>(nullptr)
          .property<"z", &RavoPosition::z>(nullptr)
          .repr<&RavoPosition::repr>()
          .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoDecoder>) {
  // thread_bound ties each decoder to the thread that created it, which pop relies on when it
  // releases the interpreter lock; each read of pipeline gives a new handle.
  static const kit::Class cls =
      kit::ClassBuilder<RavoDecoder>("RavoDecoder", kDecoderDoc)
          .constructor<&RavoDecoder::create, "config">()
          .method<"push", &RavoDecoder::push, "datagram">(kPushDoc)
          .method<"pop", &RavoDecoder::pop, "num_samples">(kPopDoc)
          .method<"position", &RavoDecoder::position, "channel">(kPositionDoc)
          .method<"dump", &RavoDecoder::dump>(kDumpDoc)
          .property<"pipeline", &RavoDecoder::pipeline>(kPipelineDoc)
          .property<"sample_rate", &RavoDecoder::sample_rate>("Get the configured output sample rate.")
          .property<"stereo", &RavoDecoder::stereo>("Get whether the decoder outputs stereo.")
          .property<"peer_id", &RavoDecoder::peer_id>(
              "Peer ID of the most recently pushed datagram, 0 before the first push.")
          .property<"ssrc_id", &RavoDecoder::ssrc_id>(
              "Stream ID of the most recently pushed datagram, distinguishing successive streams of a peer.")
          .property<"is_silent", &RavoDecoder::is_silent>(
              "Returns whether the decoder is currently outputting silence.")
          .property<"active_channels", &RavoDecoder::active_channels>(
              "Bitmask of the channels the most recently pushed datagram was transmitted on.")
          .property<"positions", &RavoDecoder::positions>(
              "3D positions transmitted with the most recently pushed datagram, one per active channel.")
          .thread_bound("ravo_voice::decoder::RavoDecoder")
          .build();
  return cls;
}

}  // namespace ravo_voice::decoder

namespace ravo_voice::kit {

// Most blocks a peer plays are silent, and making 960 float objects costs
// more than decoding them, so equal neighbours share one.
Ref Convert<decoder::DecodedSamples>::to(const decoder::DecodedSamples& decoded) {
  // For example, samples 0, 0, 0, 0.5, 0.5, 0 make three float objects: one for the first three
  // zeros, one for both halves, and a new one for the last zero, because only the previous sample
  // is compared.
  const std::vector<float>& samples = decoded.samples;
  Ref list = own(PyList_New(Py_ssize_t(samples.size())));
  PyObject* last = nullptr;
  std::uint32_t last_bits = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Bits are compared rather than values, so 0.0 and -0.0 never share an object and each keeps
    // its sign.
    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    if (last != nullptr && bits == last_bits) {
      // PyList_SET_ITEM takes over one reference per slot, so a shared object needs one more
      // reference for each further slot it fills.
      Py_INCREF(last);
    } else {
      // release passes the new object's only reference to the list slot that is set below.
      last = own(PyFloat_FromDouble(double(samples[i]))).release();
      last_bits = bits;
    }
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), last);
  }
  return tuple(std::move(list), decoded.is_silent);
}

Ref Convert<std::vector<decoder::RavoPosition>>::to(const std::vector<decoder::RavoPosition>& positions) {
  Ref list = own(PyList_New(Py_ssize_t(positions.size())));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Each position is wrapped as a Python RavoPosition, and release passes its reference to the
    // slot.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), wrap(positions[i]).release());
  }
  return list;
}

}  // namespace ravo_voice::kit

namespace ravo_voice {

// The Python exception carries the decoder error's text unchanged.
kit::PyErr to_py_err(const decoder::DecoderError& e) { return error::new_python_exception(e.text()); }

}  // namespace ravo_voice
