/*
 * Wraps the libopus encoder and decoder at the block sample rate and channel count. The encoder's
 * create applies a fixed set of codec settings and draws random starting values for the timestamp
 * and sequence number; encode clips each block, encodes it into a reused buffer and returns a view
 * of that buffer. The decoder owns a jitter buffer, which is handed the optional logger; pop asks
 * the buffer what to play next and then decodes the packet, uses forward error correction or
 * conceals a lost frame. Both dump methods report state as JSON, giving null for any query the
 * codec refuses.
 */
#include "audio/opus.hpp"

#include <algorithm>

#include <opus/opus.h>

namespace vesk::audio::opus {

namespace {

constexpr int kChannels = static_cast<int>(block::kChannels);
constexpr int kFrames = static_cast<int>(block::kFrames);

// Values outside the known bandwidths show as null.
nlohmann::json bandwidth_name(int value) {
  switch (value) {
    case OPUS_AUTO: return "Auto";
    case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
    default: return nullptr;
  }
}

nlohmann::json bitrate_name(int value) {
  if (value == OPUS_AUTO) return "Auto";
  if (value == OPUS_BITRATE_MAX) return "Max";
  // A plain bit count shows as, for example, "Bits(32000)".
  return "Bits(" + std::to_string(value) + ")";
}

nlohmann::json signal_name(int value) {
  switch (value) {
    case OPUS_AUTO: return "Auto";
    case OPUS_SIGNAL_VOICE: return "Voice";
    case OPUS_SIGNAL_MUSIC: return "Music";
    default: return nullptr;
  }
}

// A query's value, or null when the codec refuses it.
template <class Codec, class Ctl, class T, class Show>
nlohmann::json query(Codec* codec, Ctl ctl, int request, T init, Show show) {
  T value = init;
  // The value starts at init, so it is always defined; a refused request yields null instead of
  // failing the whole dump.
  if (ctl(codec, request, &value) != OPUS_OK) return nullptr;
  return show(value);
}

auto plain = [](auto v) { return nlohmann::json(v); };
// Nonzero switch values are shown as true.
auto as_bool = [](opus_int32 v) { return nlohmann::json(v != 0); };

}  // namespace

// Joins the failing call's name with libopus's message for the code, giving for example
// "opus_encoder_create: " followed by that message.
std::string CodecError::text() const { return std::string(call) + ": " + opus_strerror(code); }

void AudioEncoder::Free::operator()(OpusEncoder* codec) const { opus_encoder_destroy(codec); }
void AudioDecoder::Free::operator()(OpusDecoder* codec) const { opus_decoder_destroy(codec); }

Result<AudioEncoder, CodecError> AudioEncoder::create(const AudioEncoderSettings& settings,
                                                      weft_common::random::RandomSource& random) {
  AudioEncoder encoder;
  int error = OPUS_OK;
  // On failure, the error code that libopus wrote into error is returned with the call's name.
  encoder.codec_.reset(opus_encoder_create(
      static_cast<opus_int32>(block::kSampleRate), kChannels,
      settings.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error));
  if (!encoder.codec_) return Err(CodecError{"opus_encoder_create", error});
  OpusEncoder* codec = encoder.codec_.get();
  auto ctl_failed = [](int code) { return Err(CodecError{"opus_encoder_ctl", code}); };

  // Mode 2 asks for FEC only where it pays off; older codecs know only 0 and 1.
  if (opus_encoder_ctl(codec, OPUS_SET_INBAND_FEC(2)) != OPUS_OK) {
    // If the fallback is also refused, its code is the one returned.
    if (int e = opus_encoder_ctl(codec, OPUS_SET_INBAND_FEC(1)); e != OPUS_OK) return ctl_failed(e);
  }
  // With VBR off, libopus produces constant-bitrate packets.
  if (int e = opus_encoder_ctl(codec, OPUS_SET_VBR(0)); e != OPUS_OK) return ctl_failed(e);
  if (int e = opus_encoder_ctl(codec, OPUS_SET_VBR_CONSTRAINT(0)); e != OPUS_OK) return ctl_failed(e);
  // The expected loss percentage guides how much redundancy the encoder puts into each packet.
  if (int e = opus_encoder_ctl(codec, OPUS_SET_PACKET_LOSS_PERC(settings.packet_loss_perc)); e != OPUS_OK) {
    return ctl_failed(e);
  }
  // A plain bit count: libopus would take OPUS_AUTO and OPUS_BITRATE_MAX (both
  // negative) as its automatic and maximum settings.
  if (settings.bitrate <= 0) return ctl_failed(OPUS_BAD_ARG);
  if (int e = opus_encoder_ctl(codec, OPUS_SET_BITRATE(settings.bitrate)); e != OPUS_OK) return ctl_failed(e);
  if (int e = opus_encoder_ctl(codec, OPUS_SET_SIGNAL(settings.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
      e != OPUS_OK) {
    return ctl_failed(e);
  }
  // The four random bytes are assembled little-endian, so the result does not depend on host byte
  // order.
  auto draw = [&random] {
    std::uint8_t bytes[4];
    random.fill(bytes);
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  };
  // Timestamp and sequence number start at random values.
  encoder.timestamp_ = draw();
  encoder.sequence_number_ = draw();
  encoder.is_silent_ = true;
  return encoder;
}

Result<EncodedPacket, CodecError> AudioEncoder::encode(const Block& block) {
  // Each sample is limited to the range from -kClip to kClip in a reused buffer before encoding;
  // the input block is left unchanged.
  for (std::size_t i = 0; i < block::kSamples; ++i) clipped_[i] = std::clamp(block.samples[i], -kClip, kClip);
  opus_int32 n = opus_encode_float(codec_.get(), clipped_.data(), kFrames, packet_.data(),
                                   static_cast<opus_int32>(packet_.size()));
  if (n < 0) return Err(CodecError{"opus_encode_float", n});
  // The span points into packet_, which the next encode overwrites, so the caller must use or copy
  // it before then.
  EncodedPacket packet{std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n)), sequence_number_,
                       timestamp_, block.silent};
  // Only a successful encode uses up a sequence number.
  ++sequence_number_;
  return packet;
}

std::uint32_t AudioEncoder::final_range() const {
  opus_uint32 range = 0;
  // The return code is ignored, so a refused query reports 0.
  opus_encoder_ctl(codec_.get(), OPUS_GET_FINAL_RANGE(&range));
  return range;
}

nlohmann::json AudioEncoder::dump() const {
  OpusEncoder* c = codec_.get();
  auto ctl = [](OpusEncoder* codec, int request, auto* value) { return opus_encoder_ctl(codec, request, value); };
  nlohmann::json codec = {
      {"bandwidth", query(c, ctl, OPUS_GET_BANDWIDTH_REQUEST, opus_int32{}, bandwidth_name)},
      {"bitrate", query(c, ctl, OPUS_GET_BITRATE_REQUEST, opus_int32{}, bitrate_name)},
      {"final_range", query(c, ctl, OPUS_GET_FINAL_RANGE_REQUEST, opus_uint32{}, plain)},
      {"inband_fec", query(c, ctl, OPUS_GET_INBAND_FEC_REQUEST, opus_int32{}, plain)},
      {"lookahead", query(c, ctl, OPUS_GET_LOOKAHEAD_REQUEST, opus_int32{}, plain)},
      {"packet_loss_perc", query(c, ctl, OPUS_GET_PACKET_LOSS_PERC_REQUEST, opus_int32{}, plain)},
      {"sample_rate", query(c, ctl, OPUS_GET_SAMPLE_RATE_REQUEST, opus_int32{}, plain)},
      {"signal", query(c, ctl, OPUS_GET_SIGNAL_REQUEST, opus_int32{}, signal_name)},
      {"vbr", query(c, ctl, OPUS_GET_VBR_REQUEST, opus_int32{}, as_bool)},
      {"vbr_constraint", query(c, ctl, OPUS_GET_VBR_CONSTRAINT_REQUEST, opus_int32{}, as_bool)},
  };
  return {
      {"timestamp", static_cast<std::int32_t>(timestamp_)},
      {"sequence_number", static_cast<std::int32_t>(sequence_number_)},
      {"is_silent", is_silent_},
      {"opus", std::move(codec)},
  };
}

Result<AudioDecoder, CodecError> AudioDecoder::create(std::unique_ptr<jitter::JitterLogger> log) {
  AudioDecoder decoder;
  int error = OPUS_OK;
  decoder.codec_.reset(opus_decoder_create(static_cast<opus_int32>(block::kSampleRate), kChannels, &error));
  if (!decoder.codec_) return Err(CodecError{"opus_decoder_create", error});
  // The decoder owns the jitter buffer, which takes the logger; the logger may be null.
  decoder.jitter_ = std::make_unique<jitter::JitterBuffer>(std::move(log));
  // scratch_ is the discard target for the FEC decode, and it is kept on the heap.
  decoder.scratch_ = std::make_unique<std::array<float, block::kSamples>>();
  return decoder;
}

Result<void, CodecError> AudioDecoder::pop(Block& out) {
  // The block is reset first, so every return path, including silence and errors, starts from a
  // default block.
  out = Block{};
  const jitter::JitterPop step = jitter_->pop();
  OpusDecoder* codec = codec_.get();
  auto decode = [&](std::span<const std::uint8_t> payload, float* into, int fec) -> Result<void, CodecError> {
    // An empty payload is passed to libopus as null, which it treats as a lost frame and conceals.
    const unsigned char* data = payload.empty() ? nullptr : payload.data();
    int n = opus_decode_float(codec, data, static_cast<opus_int32>(payload.size()), into, kFrames, fec);
    if (n < 0) return Err(CodecError{"opus_decode_float", n});
    return {};
  };

  switch (step.kind) {
    case jitter::JitterPop::Kind::Silence:
      out.silent = true;
      return {};
    case jitter::JitterPop::Kind::Packet:
      if (step.dropped_voiced) {
        // Carries the codec state across the frame dropped just before.
        if (auto r = decode(step.payload, scratch_->data(), 1); !r) return r;
      }
      return decode(step.payload, out.samples.data(), 0);
    case jitter::JitterPop::Kind::Lost:
      // With the next packet: rebuild the lost frame from its redundancy data
      // (the packet itself is decoded at its own step). Without: conceal.
      return decode(step.payload, out.samples.data(), 1);
  }
  // Reached only if the jitter buffer returns a kind not listed above.
  return {};
}

std::uint32_t AudioDecoder::final_range() const {
  opus_uint32 range = 0;
  opus_decoder_ctl(codec_.get(), OPUS_GET_FINAL_RANGE(&range));
  return range;
}

nlohmann::json AudioDecoder::dump() const {
  OpusDecoder* c = codec_.get();
  auto ctl = [](OpusDecoder* codec, int request, auto* value) { return opus_decoder_ctl(codec, request, value); };
  nlohmann::json codec = {
      {"bandwidth", query(c, ctl, OPUS_GET_BANDWIDTH_REQUEST, opus_int32{}, bandwidth_name)},
      {"final_range", query(c, ctl, OPUS_GET_FINAL_RANGE_REQUEST, opus_uint32{}, plain)},
      {"sample_rate", query(c, ctl, OPUS_GET_SAMPLE_RATE_REQUEST, opus_int32{}, plain)},
      {"gain", query(c, ctl, OPUS_GET_GAIN_REQUEST, opus_int32{}, plain)},
      {"last_packet_duration", query(c, ctl, OPUS_GET_LAST_PACKET_DURATION_REQUEST, opus_int32{}, plain)},
      {"pitch", query(c, ctl, OPUS_GET_PITCH_REQUEST, opus_int32{}, plain)},
  };
  const auto& jb = *jitter_;
  nlohmann::json sequence = nullptr;
  // The sequence number stays null until the jitter buffer has a last sequence.
  if (auto last = jb.last_sequence()) sequence = *last;
  // is_silent reports the inverse of whether the jitter buffer is inside a spurt.
  return {
      {"timestamp", jb.base()},
      {"sequence_number", std::move(sequence)},
      {"is_silent", !jb.in_spurt()},
      {"jitter_buffer", jb.counters().to_json()},
      {"opus", std::move(codec)},
  };
}

}  // namespace vesk::audio::opus
