// The playback end of the engine for one remote sender: received datagrams
// in, samples at the caller's rate and layout out.
//
// push checks and parses each media datagram from that peer, remembers the
// sender's peer id and channel positions, and files its Opus packet in the
// jitter buffer. pop fills a caller's buffer of any length from decoded 20 ms
// blocks passed through the effect pipeline and the output resampler, and says
// whether it is silence.
//
// Single-threaded: one owner calls every method (the pipeline it shares has
// its own lock). After warm-up neither push nor pop allocates (unless the
// jitter log is on).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "api/peer_id.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/resampler.hpp"
#include "audio/result.hpp"
#include "datagram/datagram.hpp"
#include "position.hpp"

namespace vesk::audio::pipeline::decoder {

struct DecoderError {
  enum class Kind : std::uint8_t {
    Pipeline,  // the pipeline error's own text
    Opus,      // the codec error's own text
    Other,     // "failed to decode packet; {cause}"
    SampleRate,  // resampler::unsupported_rate_text(sample_rate)
  };
  Kind kind = Kind::Other;
  PipelineError pipeline;
  opus::CodecError opus;
  std::string cause;
  std::uint32_t sample_rate = 0;

  static DecoderError other(std::string cause);
  std::string text() const;
};

class Decoder {
 public:
  // log: the jitter log, normally JitterLogger::from_environment (RAVO_JITTER_LOG).
  // Fails with SampleRate for an output rate the resampler cannot convert
  // (resampler::is_supported_rate), with Opus when the codec cannot be created.
  static Result<Decoder, DecoderError> create(std::uint32_t sample_rate, bool stereo,
                                              std::unique_ptr<jitter::JitterLogger> log);
  // The same, with the jitter log as RAVO_JITTER_LOG asks.
  static Result<Decoder, DecoderError> create(std::uint32_t sample_rate, bool stereo);

  // Takes the received bytes, session prefix included; returns whether the
  // channel positions changed. Fails with Other: "h3 frame id must be zero"
  // (no or a non-zero prefix byte), the parser's error, or "not a media
  // datagram" (socket kind). Kinds 3..127 are ignored (false). A rejected
  // datagram changes nothing.
  Result<bool, DecoderError> push(std::span<const std::uint8_t> datagram);

  // Fills all of out; returns true when every block that went into it was
  // silent. Every failure (codec, pipeline, converter, or "pipeline processing
  // failed to finish!" after 100 held-back blocks in a row) is Other; the
  // output may then be partly written.
  Result<bool, DecoderError> pop(std::span<float> out);

  // Bit (channel mod 64) for each stored position.
  std::uint64_t active_channels() const;

  weft_common::api::PeerId peer_id() const { return peer_id_; }
  std::uint32_t stream_id() const { return stream_id_; }
  // The positions of the last media or audio datagram, in its order.
  std::span<const weft_common::position::Position> positions() const { return positions_.span(); }
  bool is_silent() const { return !codec_->jitter_buffer().in_spurt(); }
  std::uint32_t sample_rate() const { return egress_->sample_rate(); }
  bool stereo() const { return egress_->stereo(); }
  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  const opus::AudioDecoder& codec() const { return *codec_; }

  // {"sample_rate", "stereo", "decoder", "pipeline"}
  nlohmann::json dump() const;

 private:
  Decoder(std::uint32_t sample_rate, bool stereo, opus::AudioDecoder codec);

  std::unique_ptr<opus::AudioDecoder> codec_;
  std::unique_ptr<resampler::EgressResampler> egress_;
  std::shared_ptr<Pipeline> pipeline_;
  weft_common::api::PeerId peer_id_ = 0;
  std::uint32_t stream_id_ = 0;
  weft_common::datagram::PositionList positions_;
};

}  // namespace vesk::audio::pipeline::decoder
