// The capture end of the engine for one local sender: caller samples in, media
// datagrams out.
//
// push cuts the caller's samples (any rate, mono or stereo) into 20 ms blocks;
// pop runs queued blocks through the effect pipeline, decides which become
// Opus packets (silence goes out once, at the end of each talk spurt) and
// writes one datagram into the caller's buffer: the one-byte session prefix 0,
// then an audio datagram, or a media-only one for a position update. Every
// datagram carries the sender's peer id and its channel positions.
//
// Single-threaded: one owner calls every method (the pipeline it shares has
// its own lock). After warm-up neither push nor pop allocates.
//
// Queue bound: at most ten seconds of blocks (500) wait for pop; a push past
// that drops the oldest block and logs a warning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/peer_id.hpp"
#include "audio/block.hpp"
#include "audio/opus.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/resampler.hpp"
#include "audio/result.hpp"
#include "datagram/datagram.hpp"
#include "position.hpp"

namespace vesk::audio::pipeline::encoder {

struct EncoderSettings {
  std::uint32_t sample_rate = 48000;  // caller's input rate
  bool stereo = false;                // interleaved stereo input, else mono
  bool application_voip = true;       // codec tuned for voice, else general audio
  std::int32_t bitrate = 32000;       // bits per second
  std::int32_t packet_loss_perc = 15;
  // Period of position-only datagrams; absent: positions go out with audio, or
  // once after a change. Must not be negative; huge values mean "never again".
  std::optional<std::chrono::nanoseconds> position_update_interval;
};

struct EncoderError {
  enum class Kind : std::uint8_t {
    Pipeline,              // the pipeline error's own text
    Opus,                  // the codec error's own text
    Other,                 // "failed to encode packet; {cause}"
    PositionLimitReached,  // "position limit reached ({count})"
    SampleRate,            // resampler::unsupported_rate_text(sample_rate)
  };
  Kind kind = Kind::Other;
  PipelineError pipeline;
  opus::CodecError opus;
  std::string cause;
  std::size_t count = 0;
  std::uint32_t sample_rate = 0;

  std::string text() const;
};

class Encoder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxQueuedBlocks = 500;  // ten seconds

  // clock drives the position-update timer; random draws the codec's start values.
  // Fails with SampleRate for an input rate the resampler cannot convert
  // (resampler::is_supported_rate), or with Opus.
  static Result<Encoder, EncoderError> create(const EncoderSettings& settings, weft_common::api::PeerId peer_id,
                                              Clock clock = std::chrono::steady_clock::now,
                                              weft_common::random::RandomSource& random =
                                                  weft_common::random::system_random());

  // Resamples into blocks and queues every complete one.
  void push(std::span<const float> samples);

  // Writes at most one datagram into out and returns its length (prefix byte
  // included), or nothing when nothing is to be sent. Call until it returns
  // nothing. Errors: Pipeline, Opus, and Other when out is too small (the
  // packet is lost). Blocks taken from the queue are not put back on error.
  Result<std::optional<std::size_t>, EncoderError> pop(std::span<std::uint8_t> out);

  // Replaces the channel's position or adds it in channel order; a 13th
  // channel fails with PositionLimitReached and changes nothing.
  Result<void, EncoderError> set_position(const weft_common::position::Position& position);
  // Drops the channel's position, if any.
  void clear_position(weft_common::channel::Channel channel);

  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  std::span<const weft_common::position::Position> positions() const { return positions_.span(); }
  std::uint32_t sample_rate() const { return ingress_.sample_rate(); }
  bool stereo() const { return ingress_.stereo(); }
  bool is_silent() const { return codec_->is_silent(); }
  std::size_t queued_blocks() const { return queue_.size(); }
  const opus::AudioEncoder& codec() const { return *codec_; }

  // {"sample_rate", "stereo", "queue": {"entries", "size"}, "encoder", "pipeline"}
  nlohmann::json dump() const;

 private:
  // FIFO of blocks over a ring that grows to kMaxQueuedBlocks and then stays.
  class BlockQueue {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Ten seconds queued: the caller drops the oldest before pushing.
    bool full() const { return size_ == kMaxQueuedBlocks; }
    void push(const block::Block& block);
    void pop_into(std::optional<block::Block>& slot);
    void drop_oldest();

   private:
    std::vector<block::Block> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  Encoder(const EncoderSettings& settings, weft_common::api::PeerId peer_id, Clock clock,
          opus::AudioEncoder codec);
  void enqueue(const block::Block& block);

  resampler::IngressResampler ingress_;
  BlockQueue queue_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> next_update_;
  std::optional<std::chrono::nanoseconds> interval_;
  std::unique_ptr<opus::AudioEncoder> codec_;
  std::shared_ptr<Pipeline> pipeline_;
  weft_common::api::PeerId peer_id_;
  weft_common::datagram::PositionList positions_;
  bool force_ = false;
  bool overflowing_ = false;  // dropping blocks since the last warning
  std::optional<block::Block> slot_;
};

}  // namespace vesk::audio::pipeline::encoder
