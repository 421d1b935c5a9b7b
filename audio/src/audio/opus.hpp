// Opus framing: one 20 ms block <-> one Opus packet, 48 kHz stereo, on libopus.
//
// AudioEncoder keeps the outgoing stream's packet sequence number and media
// timestamp (the encoder pipeline decides which blocks are encoded and
// advances the timestamp). AudioDecoder owns the jitter buffer of one incoming
// stream and turns each playout step into exactly one block: a decoded packet,
// a frame rebuilt from the next packet's forward error correction data, a
// concealed frame or silence.
//
// Both are single-threaded (owned by one encoder or decoder pipeline) and
// allocate nothing per block. Errors are CodecError: the failing libopus call
// and its error code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/jitter_buffer.hpp"
#include "audio/result.hpp"
#include "random/random.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace vesk::audio::opus {

using block::Block;

struct CodecError {
  const char* call = "";  // e.g. "opus_encode_float"
  int code = 0;           // libopus error code

  // "{call}: {libopus's description of code}"
  std::string text() const;
};

struct AudioEncoderSettings {
  std::int32_t packet_loss_perc = 15;  // expected loss in percent, for FEC tuning
  std::int32_t bitrate = 32000;        // bits per second, constant bitrate
  bool application_voip = true;        // voice application and signal, else general audio and music
};

// One encoded packet. payload points into the encoder's packet buffer and is
// valid until the next encode.
struct EncodedPacket {
  std::span<const std::uint8_t> payload;
  std::uint32_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  bool end_of_spurt = false;
};

class AudioEncoder {
 public:
  static constexpr std::size_t kMaxPacket = 1270;
  // libopus clears a frame whose sum of squares reaches 1e9 (an RMS of about
  // 720 in our blocks) as it clears one holding NaN, so a louder block would
  // go out as silence. CELT keeps at most +-2 and SILK +-1, so clipping at 2
  // changes nothing the codec would have kept.
  static constexpr float kClip = 2.0f;

  // Creates and configures the codec: in-band FEC mode 2 (mode 1 where the
  // codec refuses 2), constant bitrate, the loss percentage, the bitrate and
  // the signal. The timestamp and then the sequence number start at values
  // drawn from random.
  static Result<AudioEncoder, CodecError> create(
      const AudioEncoderSettings& settings,
      weft_common::random::RandomSource& random = weft_common::random::system_random());

  // Encodes the block's 960 stereo frames, clipped to [-kClip, kClip]. On
  // success the sequence number advances by one (wrapping); the timestamp is
  // not advanced here. On failure nothing changes.
  Result<EncodedPacket, CodecError> encode(const Block& block);

  std::uint32_t timestamp() const { return timestamp_; }
  void advance_timestamp() { timestamp_ += block::kTicksPerBlock; }
  std::uint32_t sequence_number() const { return sequence_number_; }
  // The encoder pipeline's record of whether the stream is in silence; true at creation.
  bool is_silent() const { return is_silent_; }
  void set_silent(bool silent) { is_silent_ = silent; }
  // The codec's final range of the last packet (for checks against a decoder).
  std::uint32_t final_range() const;

  // {"timestamp", "sequence_number" (signed 32-bit), "is_silent", "opus": {...}}
  nlohmann::json dump() const;

 private:
  struct Free {
    void operator()(OpusEncoder* codec) const;
  };
  AudioEncoder() = default;

  std::unique_ptr<OpusEncoder, Free> codec_;
  std::uint32_t timestamp_ = 0;
  std::uint32_t sequence_number_ = 0;
  bool is_silent_ = true;
  std::array<std::uint8_t, kMaxPacket> packet_{};
  std::array<float, block::kSamples> clipped_{};
};

class AudioDecoder {
 public:
  // The jitter log, when given, records every push and step of the buffer.
  static Result<AudioDecoder, CodecError> create(std::unique_ptr<jitter::JitterLogger> log = nullptr);

  // The buffer that received packets go into.
  jitter::JitterBuffer& jitter_buffer() { return *jitter_; }
  const jitter::JitterBuffer& jitter_buffer() const { return *jitter_; }

  // One playout step into out (overwritten). On a codec failure the step is
  // spent and out holds no meaningful audio.
  Result<void, CodecError> pop(Block& out);

  std::uint32_t final_range() const;

  // {"timestamp", "sequence_number" (null before the first packet), "is_silent",
  //  "jitter_buffer": the counters, "opus": {...}}
  nlohmann::json dump() const;

 private:
  struct Free {
    void operator()(OpusDecoder* codec) const;
  };
  AudioDecoder() = default;

  std::unique_ptr<OpusDecoder, Free> codec_;
  std::unique_ptr<jitter::JitterBuffer> jitter_;
  std::unique_ptr<std::array<float, block::kSamples>> scratch_;
};

}  // namespace vesk::audio::opus
