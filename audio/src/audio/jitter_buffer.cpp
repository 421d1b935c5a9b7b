#include "audio/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::audio::jitter {

namespace {

// Differences of wrapping 32-bit time points, read as signed.
std::int32_t wrapping_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// Sequence numbers missing between two played packets; a difference that
// does not fit 32 signed bits counts nothing.
std::uint32_t missing_between(std::int32_t last, std::int32_t next) {
  std::int64_t gap = std::int64_t{next} - last;
  if (gap < std::numeric_limits<std::int32_t>::min() || gap > std::numeric_limits<std::int32_t>::max()) return 0;
  gap -= 1;
  if (gap < std::numeric_limits<std::int32_t>::min()) return 0;
  return gap > 0 ? static_cast<std::uint32_t>(gap) : 0;
}

}  // namespace

nlohmann::json JitterCounters::to_json() const {
  return {
      {"packets_seen", packets_seen},
      {"packets_invalid", packets_invalid},
      {"packets_too_late", packets_too_late},
      {"packets_too_early", packets_too_early},
      {"packets_repeated", packets_repeated},
      {"packets_dropped", packets_dropped},
      {"packets_processed", packets_processed},
      {"packets_lost", packets_lost},
      {"rewinds", rewinds},
      {"audio_voice", audio_voice},
      {"audio_voice_accelerated", audio_voice_accelerated},
      {"audio_silence", audio_silence},
      {"audio_silence_accelerated", audio_silence_accelerated},
      {"audio_lost", audio_lost},
      {"audio_lost_fec", audio_lost_fec},
  };
}

JitterBuffer::JitterBuffer(std::unique_ptr<JitterLogger> log) : log_(std::move(log)) {}

std::int64_t JitterBuffer::target_depth() const {
  // x = ceil(max(0, hint_seconds x 1800 x 0.1)) as a saturating i32 (NaN gives 0).
  const double hint = std::chrono::duration<double>(rtt_hint_).count();
  const double raw = std::ceil(std::max(0.0, hint * 1800.0 * 0.1));
  std::int64_t x = 0;
  if (raw >= 2147483647.0) {
    x = std::numeric_limits<std::int32_t>::max();
  } else if (raw > 0) {
    x = static_cast<std::int64_t>(raw);
  }
  return (x + 2 * kTicksPerFrame) / kTicksPerFrame;
}

void JitterBuffer::drop_front(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) slot(i).filled = false;
  head_ = (head_ + n) % kMaxSlots;
  len_ -= n;
}

void JitterBuffer::prepend_empty(std::size_t n) {
  head_ = (head_ + kMaxSlots - n % kMaxSlots) % kMaxSlots;
  len_ += n;
  for (std::size_t i = 0; i < n; ++i) slot(i).filled = false;
}

void JitterBuffer::place(std::size_t index, const JitterEntry& entry) {
  while (len_ <= index) slot(len_++).filled = false;
  Slot& s = slot(index);
  s.filled = true;
  s.sequence_number = entry.sequence_number;
  s.time_point = static_cast<std::uint32_t>(entry.time_point);
  s.is_end_of_spurt = entry.is_end_of_spurt;
  s.payload.assign(entry.payload.begin(), entry.payload.end());
}

void JitterBuffer::push(const JitterEntry& entry) {
  ++counters_.packets_seen;
  rtt_hint_ = entry.full_rtt_hint;
  if (log_) log_->push(entry);

  const std::int64_t k = target_depth();
  const auto t = static_cast<std::uint32_t>(entry.time_point);
  if (len_ == 0 && silence_timer_ >= kSilenceTicks) {
    // Idle: anchor the buffer so that this packet plays after k steps. The
    // old clock's time points mean nothing on the new one (a restarted
    // sender may be behind it), so forget them.
    base_ = t - static_cast<std::uint32_t>(k * kTicksPerFrame);
    last_played_.reset();
    last_drop_.reset();
  }
  const std::int32_t d = wrapping_diff(t, base_);
  if (d % kTicksPerFrame != 0) {
    ++counters_.packets_invalid;
    return;
  }
  const std::int64_t q = d / kTicksPerFrame;

  std::size_t index = 0;
  if (d <= 0) {
    // Compared as a wrapping difference: the clock starts at a random value and
    // wraps every 13.25 hours, and a plain comparison would replay a late
    // packet from before the wrap.
    const bool too_deep = static_cast<std::int64_t>(len_) - q + 1 > static_cast<std::int64_t>(kMaxSlots);
    const bool played = last_played_ && wrapping_diff(t, *last_played_) <= 0;
    if (too_deep || played) {
      ++counters_.packets_too_late;
      return;
    }
    const auto n = static_cast<std::size_t>(1 - q);
    prepend_empty(n);
    base_ -= static_cast<std::uint32_t>(n) * kTicksPerFrame;
    ++counters_.rewinds;
    index = 0;
  } else if (q > static_cast<std::int64_t>(kMaxSlots)) {
    const auto n = static_cast<std::size_t>(q - static_cast<std::int64_t>(kMaxSlots));
    const std::size_t m = std::min(len_, n);
    counters_.packets_dropped += static_cast<std::uint32_t>(m);
    drop_front(m);
    std::size_t e = 0;
    while (len_ > 0 && !slot(0).filled) {
      drop_front(1);
      ++e;
    }
    base_ += static_cast<std::uint32_t>(n + e) * kTicksPerFrame;
    ++counters_.packets_too_early;
    index = kMaxSlots - 1 - e;
  } else {
    const auto g = static_cast<std::size_t>(q - 1);
    if (g < len_ && slot(g).filled) {
      ++counters_.packets_repeated;
      return;
    }
    index = g;
  }
  place(index, entry);
}

JitterPop JitterBuffer::pop() {
  const std::int64_t k = target_depth();
  const auto length = static_cast<std::int64_t>(len_);
  JitterPop out;

  // Shorten a buffer that has grown too deep, by at most one slot per step.
  if (length > k + 3 && !slot(0).filled) {
    drop_front(1);
    base_ += kTicksPerFrame;
    ++counters_.audio_silence_accelerated;
  } else if (length > k + 5 && slot(0).filled &&
             (!last_drop_ || wrapping_diff(base_, *last_drop_) >= 5 * kTicksPerFrame)) {
    drop_front(1);
    base_ += kTicksPerFrame;
    last_drop_ = base_;
    ++counters_.audio_voice_accelerated;
    out.dropped_voiced = true;
  }

  base_ += kTicksPerFrame;
  if (log_) log_->pop(static_cast<std::int32_t>(base_));

  if (len_ > 0 && slot(0).filled) {
    Slot& s = slot(0);
    // The slot's bytes stay untouched until a later push reuses it.
    drop_front(1);
    silence_timer_ = 0;
    in_spurt_ = !s.is_end_of_spurt;
    ++counters_.packets_processed;
    if (last_sequence_) counters_.packets_lost += missing_between(*last_sequence_, s.sequence_number);
    last_played_ = s.time_point;
    last_sequence_ = s.sequence_number;
    ++counters_.audio_voice;
    out.kind = JitterPop::Kind::Packet;
    out.payload = s.payload;
    return out;
  }
  if (len_ > 0) drop_front(1);

  // Saturates: any value past the limit means the same, and hours of silence
  // must not overflow it.
  silence_timer_ = std::min(silence_timer_, std::numeric_limits<std::int32_t>::max() - kTicksPerFrame) + kTicksPerFrame;
  if (silence_timer_ > kSilenceTicks) in_spurt_ = false;
  if (in_spurt_) {
    if (len_ > 0 && slot(0).filled) {
      out.payload = slot(0).payload;
      ++counters_.audio_lost_fec;
    }
    ++counters_.audio_lost;
    out.kind = JitterPop::Kind::Lost;
    out.dropped_voiced = false;
    return out;
  }
  ++counters_.audio_silence;
  out.kind = JitterPop::Kind::Silence;
  out.dropped_voiced = false;
  return out;
}

}  // namespace vesk::audio::jitter
