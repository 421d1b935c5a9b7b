// One received frame as the jitter buffer and its log see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace vesk::audio::jitter {

struct JitterEntry {
  std::uint32_t ssrc_id = 0;                 // stream id; datagrams carry none, so 0
  std::int32_t sequence_number = 0;          // the sender's packet counter, wrapping
  std::int32_t time_point = 0;               // media timestamp in ticks, wrapping
  std::span<const std::uint8_t> payload;     // one Opus packet, borrowed for the call
  bool is_end_of_spurt = false;              // first silent frame after speech
  std::chrono::nanoseconds full_rtt_hint = std::chrono::milliseconds(100);
};

}  // namespace vesk::audio::jitter
