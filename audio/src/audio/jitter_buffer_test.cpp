#include "audio/jitter_buffer.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::audio::jitter {
namespace {

constexpr std::int32_t F = JitterBuffer::kTicksPerFrame;
using Kind = JitterPop::Kind;

// Time points wrap: build them in unsigned arithmetic.
std::int32_t tp(std::uint32_t base, std::int64_t frames, std::int64_t extra = 0) {
  return static_cast<std::int32_t>(base + static_cast<std::uint32_t>(frames * F + extra));
}

// The payload names its sequence number, so a pop shows which frame came out.
struct Harness {
  JitterBuffer jb;
  std::vector<std::vector<std::uint8_t>> keep;

  void push(std::int32_t time_point, std::int32_t seq, bool eos = false) {
    keep.push_back({static_cast<std::uint8_t>(seq & 0xff), static_cast<std::uint8_t>((seq >> 8) & 0xff)});
    jb.push({0, seq, time_point, keep.back(), eos, std::chrono::milliseconds(100)});
  }
  static int seq_of(const JitterPop& p) { return p.payload.empty() ? -1 : p.payload[0] | (p.payload[1] << 8); }
};

// One operation of a scenario: push (time in frames from T0, plus an offset in
// ticks) or pop (the expected outcome and the frame it carries, -1 for none).
struct Op {
  enum What { Push, Pop } what;
  std::int64_t frames = 0;
  std::int32_t seq = 0;
  bool eos = false;
  std::int64_t extra = 0;
  Kind kind = Kind::Silence;
  int payload_seq = -1;
  bool dropped = false;
};
Op push(std::int64_t frames, std::int32_t seq, bool eos = false, std::int64_t extra = 0) {
  return {Op::Push, frames, seq, eos, extra};
}
Op pop(Kind kind, int payload_seq = -1, bool dropped = false) {
  Op op{Op::Pop};
  op.kind = kind;
  op.payload_seq = payload_seq;
  op.dropped = dropped;
  return op;
}
Op pops(int n, Kind kind) {  // marker: n pops of the same kind, no payload
  Op op = pop(kind);
  op.frames = n;
  op.what = Op::Pop;
  op.seq = -n;  // negative seq marks a repeat count
  return op;
}

struct Scenario {
  std::string name;
  std::uint32_t t0;
  std::vector<Op> ops;
  std::map<std::string, std::uint32_t> counters;  // only these are checked
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

struct JitterScenario : ::testing::TestWithParam<Scenario> {};

TEST_P(JitterScenario, Plays) {
  const Scenario& s = GetParam();
  Harness h;
  int step = 0;
  for (const Op& op : s.ops) {
    if (op.what == Op::Push) {
      h.push(tp(s.t0, op.frames, op.extra), op.seq, op.eos);
      continue;
    }
    const int repeat = op.seq < 0 ? -op.seq : 1;
    for (int i = 0; i < repeat; ++i, ++step) {
      JitterPop p = h.jb.pop();
      ASSERT_EQ(p.kind, op.kind) << "pop " << step;
      ASSERT_EQ(Harness::seq_of(p), op.payload_seq) << "pop " << step;
      ASSERT_EQ(p.dropped_voiced, op.dropped) << "pop " << step;
    }
  }
  const nlohmann::json got = h.jb.counters().to_json();
  for (const auto& [name, value] : s.counters) EXPECT_EQ(got.at(name), value) << name;
}

const std::uint32_t T0 = 123456u * F;
// Two frames before the signed 32-bit wrap, so the stream crosses it.
const std::uint32_t kNearWrap = 0x7fffffffu - 2 * F + 1;

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, JitterScenario,
    ::testing::Values(
        Scenario{"first_packet_plays_after_one_silent_step",
                 T0,
                 {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), pop(Kind::Lost)},
                 {{"packets_seen", 1}, {"packets_processed", 1}, {"audio_silence", 1}, {"audio_voice", 1},
                  {"audio_lost", 1}}},
        Scenario{"off_grid_packet_is_invalid_and_changes_nothing",
                 T0,
                 {push(0, 1), push(0, 2, false, 900), pop(Kind::Silence), pop(Kind::Packet, 1)},
                 {{"packets_seen", 2}, {"packets_invalid", 1}, {"packets_processed", 1}}},
        Scenario{"late_packet_after_a_loss_rewinds_and_plays",
                 T0,
                 {push(0, 1), push(2, 3), pop(Kind::Silence), pop(Kind::Packet, 1), pop(Kind::Lost, 3), push(1, 2),
                  pop(Kind::Packet, 2), pop(Kind::Packet, 3)},
                 {{"rewinds", 1}, {"audio_lost", 1}, {"audio_lost_fec", 1}, {"packets_processed", 3},
                  {"packets_lost", 0}, {"packets_too_late", 0}}},
        Scenario{"played_packet_again_is_too_late",
                 T0,
                 {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), push(0, 1), pop(Kind::Lost)},
                 {{"packets_too_late", 1}, {"rewinds", 0}}},
        Scenario{"same_packet_twice_is_repeated",
                 T0,
                 {push(0, 1), push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1)},
                 {{"packets_repeated", 1}, {"packets_processed", 1}}},
        // Queue [1, _, 3] with base T0-F; q = 101 drops the front slot, then
        // the empty one behind it; the packet lands in slot 98.
        Scenario{"too_early_packet_moves_the_buffer_forward",
                 T0,
                 {push(0, 1), pop(Kind::Silence), push(2, 3), push(100, 4),
                  // 99 slots queued, front filled: the step drops frame 3 and
                  // finds an empty slot; not in a spurt yet, so silence. Then
                  // each step skips one more empty slot while more than 5 are
                  // queued (46 steps), and 4 plain steps reach frame 4.
                  pop(Kind::Silence), pops(50, Kind::Silence), pop(Kind::Packet, 4)},
                 {{"packets_dropped", 1}, {"packets_too_early", 1}, {"audio_voice_accelerated", 1},
                  {"audio_silence_accelerated", 46}, {"packets_processed", 1}}},
        Scenario{"deep_buffer_drops_a_voiced_frame_then_waits_five_steps",
                 T0,
                 {push(0, 1), pop(Kind::Silence), push(1, 2), push(2, 3), push(3, 4), push(4, 5), push(5, 6),
                  push(6, 7), push(7, 8), push(8, 9),
                  // 9 queued: drop 1, play 2.
                  pop(Kind::Packet, 2, true), push(9, 10), push(10, 11), pop(Kind::Packet, 3), push(11, 12),
                  push(12, 13), pop(Kind::Packet, 4), push(13, 14), pop(Kind::Packet, 5), push(14, 15),
                  pop(Kind::Packet, 6),
                  // Five steps after the drop: the next one.
                  pop(Kind::Packet, 8, true)},
                 {{"audio_voice_accelerated", 2}, {"packets_processed", 6}, {"packets_lost", 1}}},
        Scenario{"end_of_spurt_then_gaps_are_silence",
                 T0,
                 {push(0, 1), push(1, 2, true), pop(Kind::Silence), pop(Kind::Packet, 1), pop(Kind::Packet, 2),
                  pop(Kind::Silence), pop(Kind::Silence)},
                 {{"audio_silence", 3}, {"audio_lost", 0}}},
        Scenario{"sequence_gap_counts_losses",
                 T0,
                 {push(0, 10), push(1, 13), pop(Kind::Silence), pop(Kind::Packet, 10), pop(Kind::Packet, 13)},
                 {{"packets_lost", 2}}},
        Scenario{"backwards_sequence_counts_nothing",
                 T0,
                 {push(0, 13), push(1, 10), pop(Kind::Silence), pop(Kind::Packet, 13), pop(Kind::Packet, 10)},
                 {{"packets_lost", 0}}},
        Scenario{"ten_missing_frames_are_losses_then_silence_then_reanchor",
                 T0,
                 {push(0, 1), pop(Kind::Silence), pop(Kind::Packet, 1), pops(10, Kind::Lost), pop(Kind::Silence),
                  // Far ahead, but the idle buffer re-anchors on it.
                  push(5000, 2), pop(Kind::Silence), pop(Kind::Packet, 2)},
                 {{"audio_lost", 10}, {"packets_too_early", 0}, {"packets_lost", 0}}},
        // The clock wraps every 13.25 hours: a frame played before the signed
        // wrap must still count as played after it.
        Scenario{"played_packet_across_the_wrap_is_too_late",
                 kNearWrap,
                 {push(0, 1), push(1, 2), push(2, 3), pop(Kind::Silence), pop(Kind::Packet, 1), pop(Kind::Packet, 2),
                  pop(Kind::Packet, 3), push(1, 2), pop(Kind::Lost)},
                 {{"packets_too_late", 1}, {"rewinds", 0}, {"packets_processed", 3}}},
        Scenario{"stream_across_the_unsigned_wrap",
                 0xffffffffu - F + 1,
                 {push(0, 1), push(1, 2), push(2, 3), pop(Kind::Silence), pop(Kind::Packet, 1), pop(Kind::Packet, 2),
                  pop(Kind::Packet, 3)},
                 {{"packets_processed", 3}, {"packets_invalid", 0}}}),
    [](const auto& info) { return info.param.name; });

TEST(JitterBuffer, FirstPacketAnchorsTwoFramesAhead) {
  Harness h;
  h.push(tp(T0, 0), 1);
  EXPECT_EQ(h.jb.base(), tp(T0, -2));
  EXPECT_EQ(h.jb.queued_slots(), 2u);
}

// Random timestamps put a restarted sender behind its old clock half the
// time. Re-anchoring on it must also forget the last voiced drop, or the
// buffer could not shrink again for hours.
TEST(JitterBuffer, BackwardRestartThenStallStillDropsVoicedFrames) {
  Harness h;
  std::int32_t seq = 1;
  // A deep buffer drops a voiced frame, plays out and goes idle.
  for (int i = 0; i < 9; ++i) h.push(tp(T0, i), seq++);
  while (h.jb.queued_slots() > 0) h.jb.pop();
  for (int i = 0; i < 11; ++i) h.jb.pop();
  ASSERT_EQ(h.jb.counters().audio_voice_accelerated, 1u);

  // The sender restarts an hour behind; after a stall twenty frames arrive at once.
  const std::uint32_t restart = T0 - 180000u * F;
  for (int i = 0; i < 20; ++i) h.push(tp(restart, i), seq++);
  std::vector<bool> dropped;
  while (h.jb.queued_slots() > 0) {
    JitterPop p = h.jb.pop();
    ASSERT_EQ(p.kind, Kind::Packet);
    dropped.push_back(p.dropped_voiced);
  }
  // The empty front slot is skipped, then a voiced frame is dropped at most
  // once per five steps while more than seven slots are queued.
  std::vector<bool> want(18, false);
  want[1] = want[6] = true;
  EXPECT_EQ(dropped, want);
  EXPECT_EQ(h.jb.counters().audio_voice_accelerated, 3u);
}

// A seeded network: talk spurts with end-of-spurt packets, 10% loss, delay
// jitter, late duplicates and a few off-grid packets, across the signed wrap.
TEST(JitterBuffer, SimulatedNetworkKeepsCountersConsistent) {
  std::mt19937 rng(20261213);
  std::uniform_real_distribution<double> uni(0, 1);
  struct Arrival {
    double at_ms;
    std::int32_t time_point, seq;
    bool eos;
  };
  std::vector<Arrival> arrivals;
  const std::uint32_t t0 = 0x7fffffffu - 500 * F + 1;
  const int frames = 3000;
  std::int32_t seq = 1000;
  int sent = 0, off_grid = 0;
  bool talking = false, was_talking = false;
  int left = 0;
  for (int i = 0; i < frames; ++i) {
    if (left == 0) {
      talking = !talking;
      left = talking ? 20 + static_cast<int>(uni(rng) * 130) : 10 + static_cast<int>(uni(rng) * 90);
    }
    --left;
    // The first silent frame after speech goes out once, as end of spurt.
    const bool eos = !talking && was_talking;
    was_talking = talking;
    if (!talking && !eos) continue;
    const std::int32_t t = tp(t0, i);
    const std::int32_t s = seq++;
    ++sent;
    if (uni(rng) < 0.10) continue;  // lost
    const double delay = 20 + uni(rng) * 60;
    arrivals.push_back({i * 20.0 + delay, t, s, eos});
    if (uni(rng) < 0.03) arrivals.push_back({i * 20.0 + delay + uni(rng) * 200, t, s, eos});
    if (talking && uni(rng) < 0.01) {
      arrivals.push_back({i * 20.0 + delay, tp(t0, i, 900), s, false});
      ++off_grid;
    }
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](auto& a, auto& b) { return a.at_ms < b.at_ms; });

  Harness h;
  std::size_t next = 0;
  std::uint32_t pushed = 0;
  std::vector<std::int32_t> played;
  std::uint32_t pops_done = 0, lost_steps = 0, silent_steps = 0, fec = 0;
  for (double now = 0; now < frames * 20.0 + 1000; now += 20, ++pops_done) {
    while (next < arrivals.size() && arrivals[next].at_ms <= now) {
      const Arrival& a = arrivals[next++];
      // Off-grid packets only while the buffer holds frames, so they cannot
      // re-anchor it on their own grid.
      if ((static_cast<std::uint32_t>(a.time_point) - t0) % F != 0 && h.jb.queued_slots() == 0) {
        --off_grid;
        continue;
      }
      h.push(a.time_point, a.seq, a.eos);
      ++pushed;
    }
    JitterPop p = h.jb.pop();
    if (p.kind == Kind::Packet) played.push_back(Harness::seq_of(p));
    if (p.kind == Kind::Lost) ++lost_steps, fec += p.payload.empty() ? 0 : 1;
    if (p.kind == Kind::Silence) ++silent_steps;
  }

  const JitterCounters& c = h.jb.counters();
  // Nothing is played twice or out of order: sequence numbers only rise
  // (compared in 16 bits, as the payload carries the low bits).
  for (std::size_t i = 1; i < played.size(); ++i) {
    ASSERT_GT(static_cast<std::uint16_t>(played[i] - played[i - 1]), 0) << "replayed at " << i;
    ASSERT_LT(static_cast<std::uint16_t>(played[i] - played[i - 1]), 1000) << "replayed at " << i;
  }
  std::uint32_t gaps = 0;
  for (std::size_t i = 1; i < played.size(); ++i) gaps += static_cast<std::uint16_t>(played[i] - played[i - 1]) - 1;
  EXPECT_EQ(c.packets_lost, gaps);
  EXPECT_EQ(c.audio_voice, played.size());
  EXPECT_EQ(c.packets_processed, played.size());
  EXPECT_EQ(c.audio_voice + c.audio_silence + c.audio_lost, pops_done);
  EXPECT_EQ(c.audio_lost, lost_steps);
  EXPECT_EQ(c.audio_silence, silent_steps);
  EXPECT_EQ(c.audio_lost_fec, fec);
  EXPECT_EQ(c.packets_invalid, static_cast<std::uint32_t>(off_grid));
  EXPECT_EQ(c.packets_seen, pushed);
  EXPECT_GT(c.packets_repeated + c.packets_too_late, 0u);
  // 10% loss and at most 80 ms of delay: about 90% of what was sent plays.
  EXPECT_GT(played.size(), static_cast<std::size_t>(sent * 0.85));
  EXPECT_LE(played.size(), static_cast<std::size_t>(sent));
  EXPECT_LE(h.jb.queued_slots(), JitterBuffer::kMaxSlots);
}

}  // namespace
}  // namespace vesk::audio::jitter
