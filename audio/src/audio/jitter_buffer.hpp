// Turns the irregular arrival of one remote stream's Opus packets into a
// regular playout of one frame per 20 ms step.
//
// A queue of at most 100 frame slots on the media clock (1800 ticks a frame):
// slot i belongs to time point base + (i + 1) x 1800. push files a packet into
// its slot, or counts and drops it (malformed, too late, repeated); a packet
// too far ahead pushes the queue forward. pop takes the front slot and tells
// the decoder to decode a packet, conceal a loss (with the next packet's
// payload for forward error correction when it is queued) or play silence;
// it re-anchors after silence and shrinks a queue that has grown too deep.
// All time point arithmetic wraps at 2^32.
//
// Single-threaded: used by its decoder on the decoder's thread. Never fails.
// Allocation-free once every slot has held a payload of the sizes seen.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/jitter_entry.hpp"
#include "audio/jitter_log.hpp"

namespace vesk::audio::jitter {

struct JitterCounters {
  std::uint32_t packets_seen = 0;               // every push
  std::uint32_t packets_invalid = 0;            // time point off the frame grid
  std::uint32_t packets_too_late = 0;           // already played or too far back
  std::uint32_t packets_too_early = 0;          // forced the buffer forward
  std::uint32_t packets_repeated = 0;           // slot already filled
  std::uint32_t packets_dropped = 0;            // slots discarded for a too-early packet
  std::uint32_t packets_processed = 0;          // frames returned as packets
  std::uint32_t packets_lost = 0;               // sequence gaps between returned packets
  std::uint32_t rewinds = 0;                    // pushes that extended the buffer backwards
  std::uint32_t audio_voice = 0;                // steps that returned a packet
  std::uint32_t audio_voice_accelerated = 0;    // filled slots dropped to shorten the buffer
  std::uint32_t audio_silence = 0;              // steps that returned silence
  std::uint32_t audio_silence_accelerated = 0;  // empty slots skipped to shorten the buffer
  std::uint32_t audio_lost = 0;                 // steps that returned a loss
  std::uint32_t audio_lost_fec = 0;             // losses with the next packet's payload

  // An object with the fifteen counters under their names.
  nlohmann::json to_json() const;
  friend bool operator==(const JitterCounters&, const JitterCounters&) = default;
};

// The outcome of one playout step.
struct JitterPop {
  enum class Kind : std::uint8_t { Packet, Silence, Lost };
  Kind kind = Kind::Silence;
  // Packet: the frame to decode. Lost: the following frame's payload when it
  // is queued (it stays queued), else empty. Valid until the next push or pop.
  std::span<const std::uint8_t> payload;
  // Packet: a voiced frame was dropped in this step to shorten the buffer.
  bool dropped_voiced = false;
};

class JitterBuffer {
 public:
  static constexpr std::size_t kMaxSlots = 100;
  static constexpr std::int32_t kTicksPerFrame = 1800;
  // Ten frames without a packet end a talk spurt and let the next packet re-anchor.
  static constexpr std::int32_t kSilenceTicks = 18000;

  // log: optional recorder of every push and step (see jitter_log.hpp).
  explicit JitterBuffer(std::unique_ptr<JitterLogger> log = nullptr);

  // Files one received frame; the payload is copied into the buffer.
  void push(const JitterEntry& entry);
  // One playout step.
  JitterPop pop();

  const JitterCounters& counters() const { return counters_; }
  // Time point of the last slot taken by pop (0 before the first).
  std::int32_t base() const { return static_cast<std::int32_t>(base_); }
  std::optional<std::int32_t> last_sequence() const { return last_sequence_; }
  bool in_spurt() const { return in_spurt_; }
  std::size_t queued_slots() const { return len_; }
  const JitterLogger* log() const { return log_.get(); }

 private:
  struct Slot {
    bool filled = false;
    std::int32_t sequence_number = 0;
    std::uint32_t time_point = 0;
    bool is_end_of_spurt = false;
    std::vector<std::uint8_t> payload;  // keeps its capacity for the next frame
  };

  // Target depth in frames for the current round-trip hint (2 for 100 ms).
  std::int64_t target_depth() const;

  Slot& slot(std::size_t i) { return ring_[(head_ + i) % kMaxSlots]; }
  void drop_front(std::size_t n);
  void prepend_empty(std::size_t n);
  void place(std::size_t index, const JitterEntry& entry);

  std::unique_ptr<JitterLogger> log_;
  std::array<Slot, kMaxSlots> ring_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  std::optional<std::uint32_t> last_played_;
  std::optional<std::int32_t> last_sequence_;
  std::optional<std::uint32_t> last_drop_;
  std::chrono::nanoseconds rtt_hint_ = std::chrono::milliseconds(100);
  JitterCounters counters_;
  std::uint32_t base_ = 0;
  std::int32_t silence_timer_ = kSilenceTicks;
  bool in_spurt_ = false;
};

}  // namespace vesk::audio::jitter
