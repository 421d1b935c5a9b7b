/*
 * Turns caller samples into datagrams for one sender. push hands samples to the ingress resampler,
 * and each complete block goes through enqueue into a bounded ring queue. pop drains that queue
 * through the shared effect pipeline and the codec until one packet comes out. It then uses the
 * position timer or the force flag to decide whether a datagram is written. set_position and
 * clear_position keep the channel-sorted position list that every header carries, and they raise
 * the force flag only when no update interval is set. create checks the input rate and builds the
 * codec before it calls the private constructor.
 */
#include "audio/pipeline/encoder.hpp"

#include <algorithm>

#include "log.hpp"

namespace vesk::audio::pipeline::encoder {

namespace {
constexpr std::string_view kTarget = "vesk::audio::pipeline::encoder";

// t + d, held at the clock's end instead of overflowing (an interval of
// centuries is legal and means "practically never").
std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point t, std::chrono::nanoseconds d) {
  using tp = std::chrono::steady_clock::time_point;
  // The clock's remaining headroom from t. If d reaches or passes it, the result sticks at max().
  // Example: with t at one hour and d = nanoseconds::max(), the sum would overflow, so max() is
  // returned.
  const auto room = tp::max() - t;
  return d >= room ? tp::max() : t + std::chrono::duration_cast<tp::duration>(d);
}
}  // namespace

std::string EncoderError::text() const {
  switch (kind) {
    case Kind::Pipeline: return pipeline.text();
    case Kind::Opus: return opus.text();
    case Kind::Other: return "failed to encode packet; " + cause;
    case Kind::PositionLimitReached: return "position limit reached (" + std::to_string(count) + ")";
    case Kind::SampleRate: return resampler::unsupported_rate_text(sample_rate);
  }
  // Reached only for a kind value outside the enum; it falls back to the Other wording.
  return "failed to encode packet; " + cause;
}

void Encoder::BlockQueue::push(const block::Block& block) {
  // Grows only when the ring is full at its current capacity. Capacity doubles from a floor of 4
  // and is capped at kMaxQueuedBlocks: 4, 8, 16 … 256, then 500. enqueue drops a block at 500, so
  // the ring never needs to grow past that.
  if (size_ == ring_.size()) {
    // Grow (warm-up only): unroll the ring into a larger one.
    std::vector<block::Block> bigger(std::min(kMaxQueuedBlocks, std::max<std::size_t>(4, ring_.size() * 2)));
    // Copies in age order starting at head_, so the oldest block lands at index 0 and head_ can
    // reset.
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
  }
  // The tail slot sits size_ places after head_, wrapping around the capacity.
  ring_[(head_ + size_) % ring_.size()] = block;
  ++size_;
}

void Encoder::BlockQueue::pop_into(std::optional<block::Block>& slot) {
  // Precondition: the queue is not empty; pop checks this before each call.
  slot = ring_[head_];
  drop_oldest();
}

void Encoder::BlockQueue::drop_oldest() {
  // Precondition: size_ > 0. Advancing head_ modulo capacity discards the oldest block without
  // moving any others.
  head_ = (head_ + 1) % ring_.size();
  --size_;
}

Encoder::Encoder(const EncoderSettings& settings, weft_common::api::PeerId peer_id, Clock clock,
                 opus::AudioEncoder codec)
    : ingress_(settings.sample_rate, settings.stereo),
      clock_(std::move(clock)),
      interval_(settings.position_update_interval),
      codec_(std::make_unique<opus::AudioEncoder>(std::move(codec))),
      pipeline_(std::make_shared<Pipeline>()),
      peer_id_(peer_id) {
  // Every encoder starts with channel 0 at the origin, so headers carry a position even before any
  // set_position call.
  positions_.push_back(weft_common::position::Position::origin(0));
  // A timed encoder is due immediately, but pop compares with a strict <, so the first update goes
  // out only once the clock has moved past creation.
  if (interval_) next_update_ = clock_();
}

Result<Encoder, EncoderError> Encoder::create(const EncoderSettings& settings, weft_common::api::PeerId peer_id,
                                              Clock clock, weft_common::random::RandomSource& random) {
  // The rate is checked before the codec is built, so an unsupported rate reports SampleRate and
  // never an Opus error.
  if (!resampler::is_supported_rate(settings.sample_rate)) {
    EncoderError e;
    e.kind = EncoderError::Kind::SampleRate;
    e.sample_rate = settings.sample_rate;
    return Err(std::move(e));
  }
  auto codec = opus::AudioEncoder::create(
      {settings.packet_loss_perc, settings.bitrate, settings.application_voip}, random);
  if (!codec) {
    EncoderError e;
    e.kind = EncoderError::Kind::Opus;
    e.opus = codec.error();
    return Err(std::move(e));
  }
  return Encoder(settings, peer_id, std::move(clock), std::move(*codec));
}

void Encoder::enqueue(const block::Block& block) {
  if (queue_.full()) {
    queue_.drop_oldest();
    // overflowing_ stays set until pop next finds queued blocks, so one overflow episode logs
    // exactly one warning however many blocks it drops.
    if (!overflowing_) {
      overflowing_ = true;
      weft_common::log::write(kTarget, weft_common::log::Level::Warn,
                              "encoder queue holds 10 s of audio; dropping the oldest blocks until it is popped");
    }
  }
  queue_.push(block);
}

void Encoder::push(std::span<const float> samples) {
  ingress_.push(samples, [this](block::Block&& block) { enqueue(block); });
}

Result<std::optional<std::size_t>, EncoderError> Encoder::pop(std::span<std::uint8_t> out) {
  using namespace weft_common::datagram;
  // With nothing queued, pop returns nothing even if a forced or due position update is pending;
  // that update waits until a block is queued.
  if (queue_.empty()) return std::optional<std::size_t>{};
  overflowing_ = false;

  std::optional<opus::EncodedPacket> audio;
  // Takes blocks until one produces a packet. Blocks that are held back, or silent blocks while
  // the codec is already silent, are consumed and produce nothing.
  while (!queue_.empty()) {
    queue_.pop_into(slot_);
    if (auto r = pipeline_->process(slot_); !r.has_value()) {
      EncoderError e;
      e.kind = EncoderError::Kind::Pipeline;
      e.pipeline = r.error();
      return Err(std::move(e));
    }
    if (!slot_) continue;  // held back or dropped by an effect: no time passes
    codec_->advance_timestamp();
    if (slot_->silent) {
      // Leading silence and the silence after an end-of-spurt packet are not
      // sent, but their time passes, so the receiver sees the gap.
      if (codec_->is_silent()) continue;
      // The first silent block after voice is still encoded, with the codec switched to silent;
      // its end_of_spurt value becomes the datagram's flag.
      codec_->set_silent(true);
    } else {
      codec_->set_silent(false);
    }
    auto encoded = codec_->encode(*slot_);
    if (!encoded) {
      EncoderError e;
      e.kind = EncoderError::Kind::Opus;
      e.opus = encoded.error();
      return Err(std::move(e));
    }
    audio = *encoded;
    break;
  }

  const auto now = clock_();
  bool send = false;
  // Timer example, interval 1 s, next_update_ = T: at now = T+3.5 s, the first step gives T+1 s,
  // which is still behind now. The second step rebases to now+1 s = T+4.5 s, so one update covers
  // the missed ticks.
  if (next_update_ && *next_update_ < now) {
    next_update_ = later(*next_update_, *interval_);
    if (*next_update_ < now) next_update_ = later(now, *interval_);
    send = true;
  } else {
    // Without a due timer, a datagram goes out only for an audio packet or a forced position
    // change. force_ is cleared either way, so a force is used up by any pop that gets past an
    // empty queue.
    send = audio.has_value() || force_;
  }
  force_ = false;
  if (!send) return std::optional<std::size_t>{};

  MediaHeader header{peer_id_, positions_};
  Datagram datagram;
  if (audio) {
    weft_common::datagram::audio::AudioContent content;
    content.payload = audio->payload;
    content.sequence_number = audio->sequence_number;
    content.timestamp = audio->timestamp;
    content.flag = audio->end_of_spurt;
    datagram.value = Datagram::Audio{header, content};
  } else {
    datagram.value = Datagram::Media{header};
  }
  // The body is written after the reserved prefix byte. An empty out becomes a write_zero error,
  // so out[0] is never touched when there is no room.
  std::span<std::uint8_t> body = out.empty() ? out : out.subspan(1);
  weft_common::codec::SpanSink sink(body);
  auto written = out.empty() ? Result<void, SerializationError>(Err(SerializationError::write_zero()))
                             : datagram.serialize(sink);
  // On failure, the block that was encoded and the cleared force_ are both gone already, so that
  // packet and that update are lost.
  if (!written) {
    EncoderError e;
    e.kind = EncoderError::Kind::Other;
    e.cause = std::string(written.error().text());
    return Err(std::move(e));
  }
  out[0] = SESSION_PREFIX;
  // The returned length includes the prefix byte.
  return std::optional<std::size_t>{1 + sink.written()};
}

Result<void, EncoderError> Encoder::set_position(const weft_common::position::Position& position) {
  auto by_channel = [](const weft_common::position::Position& p, weft_common::channel::Channel c) {
    return p.channel < c;
  };
  // positions_ is kept sorted by channel, so a binary search finds either the existing entry or
  // the insertion point.
  auto* at = std::lower_bound(positions_.begin(), positions_.end(), position.channel, by_channel);
  if (at != positions_.end() && at->channel == position.channel) {
    *at = position;
  } else if (positions_.full()) {
    EncoderError e;
    e.kind = EncoderError::Kind::PositionLimitReached;
    e.count = weft_common::position::MAX_DATAGRAM_POSITIONS;
    return Err(std::move(e));
  } else {
    // Example: channels [0,3,7], adding 5. The insertion index is 2; push_back gives [0,3,7,5],
    // and rotating the tail gives [0,3,5,7].
    const auto index = at - positions_.begin();
    positions_.push_back(position);
    std::rotate(positions_.begin() + index, positions_.end() - 1, positions_.end());
  }
  // With a timer set, the change waits for the next tick or the next audio datagram instead.
  if (!interval_) force_ = true;
  return {};
}

void Encoder::clear_position(weft_common::channel::Channel channel) {
  // Rebuilds the list without the channel; order is kept because the source is already sorted. An
  // absent channel still forces an update.
  weft_common::datagram::PositionList kept;
  for (const auto& p : positions_) {
    if (p.channel != channel) kept.push_back(p);
  }
  positions_ = kept;
  if (!interval_) force_ = true;
}

// queue.size counts samples: queued blocks times block::kSamples.
nlohmann::json Encoder::dump() const {
  return {
      {"sample_rate", ingress_.sample_rate()},
      {"stereo", ingress_.stereo()},
      {"queue", {{"entries", queue_.size()}, {"size", queue_.size() * block::kSamples}}},
      {"encoder", codec_->dump()},
      {"pipeline", pipeline_->dump()},
  };
}

}  // namespace vesk::audio::pipeline::encoder
