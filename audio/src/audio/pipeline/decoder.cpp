/*
 * Builds a Decoder from an opus AudioDecoder, an EgressResampler and a Pipeline it shares, and
 * maps every failure onto DecoderError. push checks the one-byte prefix, parses the datagram,
 * updates the peer id and positions, and files audio packets in the codec's jitter buffer. pop
 * hands the resampler a callback that decodes one jitter step and runs the block through the
 * pipeline. The resampler calls it as often as needed to fill the caller's buffer.
 */
#include "audio/pipeline/decoder.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

namespace vesk::audio::pipeline::decoder {

DecoderError DecoderError::other(std::string cause) {
  DecoderError e;
  e.kind = Kind::Other;
  e.cause = std::move(cause);
  return e;
}

// Picks the field that matches kind. The final return is reached only for a kind value outside the
// enum.
std::string DecoderError::text() const {
  switch (kind) {
    case Kind::Pipeline: return pipeline.text();
    case Kind::Opus: return opus.text();
    case Kind::Other: return "failed to decode packet; " + cause;
    case Kind::SampleRate: return resampler::unsupported_rate_text(sample_rate);
  }
  return "failed to decode packet; " + cause;
}

Decoder::Decoder(std::uint32_t sample_rate, bool stereo, opus::AudioDecoder codec)
    : codec_(std::make_unique<opus::AudioDecoder>(std::move(codec))),
      egress_(std::make_unique<resampler::EgressResampler>(sample_rate, stereo)),
      pipeline_(std::make_shared<Pipeline>()) {}

Result<Decoder, DecoderError> Decoder::create(std::uint32_t sample_rate, bool stereo,
                                              std::unique_ptr<jitter::JitterLogger> log) {
  // The rate is checked first, so an unsupported rate never builds a codec.
  if (!resampler::is_supported_rate(sample_rate)) {
    DecoderError e;
    e.kind = DecoderError::Kind::SampleRate;
    e.sample_rate = sample_rate;
    return Err(std::move(e));
  }
  auto codec = opus::AudioDecoder::create(std::move(log));
  if (!codec) {
    DecoderError e;
    e.kind = DecoderError::Kind::Opus;
    e.opus = codec.error();
    return Err(std::move(e));
  }
  return Decoder(sample_rate, stereo, std::move(*codec));
}

Result<Decoder, DecoderError> Decoder::create(std::uint32_t sample_rate, bool stereo) {
  // from_environment receives a clock callable and decides from the environment whether a log is
  // kept at all.
  return create(sample_rate, stereo,
                jitter::JitterLogger::from_environment([] { return std::chrono::system_clock::now(); }));
}

Result<bool, DecoderError> Decoder::push(std::span<const std::uint8_t> bytes) {
  using namespace weft_common::datagram;
  // Byte 0 is the session prefix and must be zero. An empty span fails here too, and only the
  // bytes after it go to the parser.
  if (bytes.empty() || bytes[0] != 0) return Err(DecoderError::other("h3 frame id must be zero"));
  auto parsed = Datagram::parse(bytes.subspan(1));
  if (!parsed) return Err(DecoderError::other(std::string(parsed.error().text())));

  const MediaHeader* header = nullptr;
  const weft_common::datagram::audio::AudioContent* content = nullptr;
  // Media brings only a header, and Audio also brings a packet. Any other kind returns before
  // state is touched, so a rejected or ignored datagram leaves positions and peer id as they were.
  if (auto* media = std::get_if<Datagram::Media>(&parsed->value)) {
    header = &media->header;
  } else if (auto* with_audio = std::get_if<Datagram::Audio>(&parsed->value)) {
    header = &with_audio->header;
    content = &with_audio->content;
  } else if (std::holds_alternative<Datagram::Socket>(parsed->value)) {
    return Err(DecoderError::other("not a media datagram"));
  } else {
    return false;  // a newer sender's kind: ignored
  }

  // Compared before positions_ is overwritten. Equal positions give false even when the peer id
  // changes.
  const bool changed = !(header->positions == positions_);
  peer_id_ = header->peer_id;
  positions_ = header->positions;
  // A Media datagram leaves stream_id_ and the jitter buffer untouched.
  if (content) {
    stream_id_ = content->stream_id;
    // The unsigned wire sequence number and timestamp become the signed 32-bit values the jitter
    // entry holds.
    codec_->jitter_buffer().push({stream_id_, static_cast<std::int32_t>(content->sequence_number),
                                  static_cast<std::int32_t>(content->timestamp), content->payload, content->flag,
                                  std::chrono::milliseconds(100)});
  }
  return changed;
}

Result<bool, DecoderError> Decoder::pop(std::span<float> out) {
  // The resampler calls this each time it needs another block. The slot is freshly emplaced,
  // filled by one codec step, then passed through the pipeline, which may leave it empty to hold
  // the block back. On a codec failure the slot is reset so no half-decoded block reaches the
  // resampler.
  auto next_block = [this](std::optional<block::Block>& slot) -> Result<void, DecoderError> {
    slot.emplace();
    if (auto decoded = codec_->pop(*slot); !decoded.has_value()) {
      slot.reset();
      DecoderError e;
      e.kind = DecoderError::Kind::Opus;
      e.opus = decoded.error();
      return Err(std::move(e));
    }
    if (auto processed = pipeline_->process(slot); !processed.has_value()) {
      DecoderError e;
      e.kind = DecoderError::Kind::Pipeline;
      e.pipeline = processed.error();
      return Err(std::move(e));
    }
    return {};
  };
  // Loops over next_block until out is full. filled->silent is true only if every block used was
  // silent.
  auto filled = egress_->process(out, next_block);
  if (!filled) {
    // Every failure of the chain reaches the caller as "failed to decode packet; {cause}".
    return Err(DecoderError::other(std::visit([](const auto& cause) { return cause.text(); }, filled.error())));
  }
  return filled->silent;
}

std::uint64_t Decoder::active_channels() const {
  std::uint64_t mask = 0;
  // Channel numbers fold modulo 64, so channels 0 and 64 share bit 0. Channels 1 and 5 give 0x2 |
  // 0x20 = 0x22.
  for (const auto& p : positions_) mask |= std::uint64_t{1} << (p.channel % 64);
  return mask;
}

nlohmann::json Decoder::dump() const {
  return {
      {"sample_rate", egress_->sample_rate()},
      {"stereo", egress_->stereo()},
      {"decoder", codec_->dump()},
      {"pipeline", pipeline_->dump()},
  };
}

}  // namespace vesk::audio::pipeline::decoder
