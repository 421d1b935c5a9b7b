/*
 * Runs Encoder against a hand-advanced clock (now), a random source that makes the codec's
 * starting timestamp and sequence number 1000, and a Script effect put at the front of the
 * pipeline to choose which blocks are voiced, silent or held back. drain pops until pop returns
 * nothing, checks the session prefix, and parses each datagram. Timestamps in these tests advance
 * by 1800 for each block that is not held back.
 */
#include "audio/pipeline/encoder.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.hpp"

namespace vesk::audio::pipeline::encoder {
namespace {

using namespace std::chrono;
using weft_common::datagram::Datagram;
using weft_common::position::Position;

// Marks blocks silent by a script ('v' voiced, 's' silent, 'h' held back),
// one letter per block, then repeats the last letter.
class Script : public effect::CustomEffect {
 public:
  explicit Script(std::string script) : script_(std::move(script)) {}
  void process(std::optional<block::Block>& slot) override {
    if (!slot) return;
    // The index is clamped to the script's last letter, so a short script repeats its final
    // verdict. make() skips inserting a Script when the script is empty.
    char c = script_[std::min(n_++, script_.size() - 1)];
    // Emptying the slot means held back: the pipeline yields nothing, so pop takes the next block.
    if (c == 'h') slot.reset();
    else slot->silent = c == 's';
  }
  nlohmann::json dump() const override { return {{"type", "script"}}; }

 private:
  std::string script_;
  std::size_t n_ = 0;
};

// Every draw gives 1000 (little-endian).
class Thousand : public weft_common::random::RandomSource {
 public:
  bool try_fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(1000u >> (8 * (i % 4)));
    return true;
  }
};

struct EncoderTest : ::testing::Test {
  Thousand random;
  // A fixed start time. The encoders' clock lambda reads this field, so tests move time by
  // changing it.
  steady_clock::time_point now = steady_clock::time_point(hours(1));
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(2048);

  Encoder make(std::optional<nanoseconds> interval = {}, std::string script = "") {
    EncoderSettings s;
    s.position_update_interval = interval;
    auto enc = Encoder::create(s, 42, [this] { return now; }, random);
    EXPECT_TRUE(enc.has_value());
    if (!script.empty()) (void)enc->pipeline()->insert(0, std::make_unique<Script>(script));
    return std::move(*enc);
  }
  static void push_blocks(Encoder& enc, int n) {
    // 960 samples per block at the default 48 kHz mono, so n blocks come out. The sine keeps the
    // signal non-zero.
    std::vector<float> samples(960 * static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    enc.push(samples);
  }
  // Pops until nothing comes; returns the parsed datagrams.
  std::vector<Datagram> drain(Encoder& enc) {
    std::vector<Datagram> got;
    for (;;) {
      auto r = enc.pop(out);
      EXPECT_TRUE(r.has_value()) << r.error().text();
      if (!r.has_value() || !*r) return got;
      EXPECT_EQ(out[0], 0) << "session prefix";
      // Skips the prefix byte; the body is the returned length minus one.
      auto parsed = Datagram::parse(std::span<const std::uint8_t>(out).subspan(1, **r - 1));
      EXPECT_TRUE(parsed.has_value());
      got.push_back(*parsed);
      // Payload views point into the encoder; keep only the metadata.
      if (auto* a = std::get_if<Datagram::Audio>(&got.back().value)) a->content.payload = {};
    }
  }
  static const weft_common::datagram::audio::AudioContent* audio(const Datagram& d) {
    auto* a = std::get_if<Datagram::Audio>(&d.value);
    return a ? &a->content : nullptr;
  }
};

TEST_F(EncoderTest, EveryBlockIsVoicedWithoutEffects) {
  Encoder enc = make();
  push_blocks(enc, 3);
  auto got = drain(enc);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto* a = audio(got[i]);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->flag);
    // Time passes before each encode, so the i-th packet has timestamp 1000 + 1800·(i+1) and
    // sequence number 1000 + i.
    EXPECT_EQ(a->timestamp, 1000u + 1800u * (i + 1));
    EXPECT_EQ(a->sequence_number, 1000u + i);
    auto* h = std::get_if<Datagram::Audio>(&got[i].value);
    EXPECT_EQ(h->header.peer_id, 42u);
    ASSERT_EQ(h->header.positions.size(), 1u);
    EXPECT_EQ(h->header.positions[0], Position::origin(0));
  }
  EXPECT_FALSE(enc.is_silent());
}

TEST_F(EncoderTest, SilenceGoesOutOnceAtTheEndOfASpurt) {
  // Trace: v → 2800, v → 4600, the first s → 6400 with the flag set, the second s is skipped but
  // its time passes (8200), v → 10000. That gives four packets, so the last has sequence number
  // 1003.
  Encoder enc = make({}, "vvssv");
  push_blocks(enc, 5);
  auto got = drain(enc);
  ASSERT_EQ(got.size(), 4u);
  const std::uint32_t t = 1000;
  EXPECT_EQ(audio(got[0])->timestamp, t + 1800);
  EXPECT_EQ(audio(got[1])->timestamp, t + 3600);
  EXPECT_EQ(audio(got[2])->timestamp, t + 5400);
  EXPECT_TRUE(audio(got[2])->flag);
  EXPECT_EQ(audio(got[3])->timestamp, t + 9000);
  EXPECT_FALSE(audio(got[3])->flag);
  EXPECT_EQ(audio(got[3])->sequence_number, 1003u);
}

TEST_F(EncoderTest, SilenceFromTheStartSendsOnlyDuePositionUpdates) {
  Encoder quiet = make({}, "s");
  push_blocks(quiet, 4);
  EXPECT_TRUE(drain(quiet).empty());
  EXPECT_TRUE(quiet.is_silent());

  // The update due at creation goes out as a media-only datagram; the second silent block sends
  // nothing because the next tick is 1 s away.
  Encoder timed = make(seconds(1), "s");
  now += milliseconds(1);
  push_blocks(timed, 2);
  auto got = drain(timed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Datagram::Media>(got[0].value));
}

TEST_F(EncoderTest, HeldBackBlocksSendNothingAndStopTheClock) {
  Encoder enc = make({}, "h");
  push_blocks(enc, 3);
  EXPECT_TRUE(drain(enc).empty());
  // Held-back blocks never advance the timestamp, yet the queue still empties.
  EXPECT_EQ(enc.codec().timestamp(), 1000u);
  EXPECT_EQ(enc.queued_blocks(), 0u);
}

TEST_F(EncoderTest, PositionChangesForceOneDatagramOnceBlocksAreQueued) {
  Encoder enc = make({}, "s");
  ASSERT_TRUE(enc.set_position(*Position::make(3, 1.0f, 2.0f, 3.0f)).has_value());
  // Nothing queued: nothing goes out, the update waits.
  EXPECT_TRUE(drain(enc).empty());
  push_blocks(enc, 1);
  auto got = drain(enc);
  ASSERT_EQ(got.size(), 1u);
  auto* media = std::get_if<Datagram::Media>(&got[0].value);
  ASSERT_NE(media, nullptr);
  ASSERT_EQ(media->header.positions.size(), 2u);
  EXPECT_EQ(media->header.positions[1].channel, 3);

  // Channel 40 is not in the list, but clear_position still forces one datagram.
  enc.clear_position(40);  // absent: still forces an update
  push_blocks(enc, 1);
  EXPECT_EQ(drain(enc).size(), 1u);
  enc.clear_position(0);
  push_blocks(enc, 1);
  got = drain(enc);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(std::get<Datagram::Media>(got[0].value).header.positions.size(), 1u);
  // No change since the last pop, so a silent block sends nothing.
  push_blocks(enc, 1);
  EXPECT_TRUE(drain(enc).empty());
}

TEST_F(EncoderTest, PositionsStaySortedAndStopAtTwelve) {
  Encoder enc = make();
  // Together with the initial channel 0, these eleven fill the list to twelve.
  for (int c : {11, 5, 1, 9, 3, 7, 2, 10, 4, 8, 6}) {
    ASSERT_TRUE(enc.set_position(*Position::make(static_cast<std::uint8_t>(c), 0, 0, 0)).has_value());
  }
  auto limit = enc.set_position(*Position::make(12, 0, 0, 0));
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(limit.error().text(), "position limit reached (12)");
  // Replacing an existing channel still works when the list is full.
  ASSERT_TRUE(enc.set_position(*Position::make(5, 1.5f, 0, 0)).has_value());
  auto ps = enc.positions();
  ASSERT_EQ(ps.size(), 12u);
  for (std::size_t i = 0; i < ps.size(); ++i) EXPECT_EQ(ps[i].channel, i);
  EXPECT_EQ(ps[5].x.bits, 24);
}

TEST_F(EncoderTest, IntervalCatchesUpFromNowNotThePast) {
  Encoder enc = make(seconds(1), "s");
  now += milliseconds(1);
  push_blocks(enc, 1);
  // Trace with interval 1 s: the first pop sends and sets the next tick to T+1 s. At T+3.501 s the
  // next tick becomes T+4.501 s, so at T+4.5 s nothing is due and at T+4.502 s an update goes out.
  ASSERT_EQ(drain(enc).size(), 1u);  // due at creation
  now += milliseconds(3500);
  push_blocks(enc, 1);
  ASSERT_EQ(drain(enc).size(), 1u);
  now += milliseconds(999);
  push_blocks(enc, 1);
  EXPECT_TRUE(drain(enc).empty());
  now += milliseconds(2);
  push_blocks(enc, 1);
  EXPECT_EQ(drain(enc).size(), 1u);
}

TEST_F(EncoderTest, HugeIntervalDoesNotOverflowTheClock) {
  // T+nanoseconds::max saturates at the clock's end, so a year later nothing is due.
  Encoder enc = make(nanoseconds::max(), "s");
  now += milliseconds(1);
  push_blocks(enc, 1);
  EXPECT_EQ(drain(enc).size(), 1u);
  now += hours(24 * 365);
  push_blocks(enc, 1);
  EXPECT_TRUE(drain(enc).empty());
}

TEST_F(EncoderTest, TooSmallOutputLosesThePacket) {
  Encoder enc = make();
  push_blocks(enc, 2);
  // An empty buffer fails with write_zero. The next pop takes the second block and fails because
  // eight bytes are too few; both blocks are consumed.
  auto r = enc.pop({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to encode packet; failed to write whole buffer");
  std::uint8_t tiny[8];
  r = enc.pop(tiny);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EncoderError::Kind::Other);
  EXPECT_EQ(enc.queued_blocks(), 0u);
}

TEST_F(EncoderTest, TakesExactlyTheRatesTheResamplerConverts) {
  EncoderSettings s;
  // The rejected rates lie just outside the accepted edges of 188 and 12,288,000.
  for (std::uint32_t rate : {0u, 187u, 12'288'001u}) {
    s.sample_rate = rate;
    auto enc = Encoder::create(s, 42, [this] { return now; }, random);
    ASSERT_FALSE(enc.has_value()) << rate;
    EXPECT_EQ(enc.error().kind, EncoderError::Kind::SampleRate);
    EXPECT_EQ(enc.error().text(), resampler::unsupported_rate_text(rate));
  }
  for (std::uint32_t rate : {188u, 12'288'000u}) {
    s.sample_rate = rate;
    auto enc = Encoder::create(s, 42, [this] { return now; }, random);
    ASSERT_TRUE(enc.has_value()) << rate;
    // More than 100 ms of input, so at least one full block is queued.
    enc->push(std::vector<float>(rate / 10 + 1000, 0.25f));
    EXPECT_FALSE(drain(*enc).empty()) << rate;
  }
}

TEST_F(EncoderTest, QueueKeepsTenSecondsAndWarns) {
  std::vector<std::string> warnings;
  weft_common::log::set_sink(
      [&](const weft_common::log::Record& r) {
        if (r.level == weft_common::log::Level::Warn) warnings.emplace_back(r.message);
      },
      weft_common::log::Level::Warn);
  Encoder enc = make();
  // 600 blocks with no pop in between: 100 are dropped, and the single overflow episode logs one
  // warning.
  push_blocks(enc, 600);
  weft_common::log::set_sink({});
  EXPECT_EQ(enc.queued_blocks(), Encoder::kMaxQueuedBlocks);
  EXPECT_EQ(enc.dump()["queue"]["size"], 500 * 1920);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(EncoderTest, DumpShowsSettingsQueueCodecAndPipeline) {
  Encoder enc = make({}, "v");
  push_blocks(enc, 1);
  const auto d = enc.dump();
  EXPECT_EQ(d["sample_rate"], 48000);
  EXPECT_EQ(d["stereo"], false);
  EXPECT_EQ(d["queue"]["entries"], 1);
  EXPECT_EQ(d["encoder"]["opus"]["bitrate"], "Bits(32000)");
  EXPECT_EQ(d["pipeline"], nlohmann::json::parse(R"([{"type":"script"}])"));
}

}  // namespace
}  // namespace vesk::audio::pipeline::encoder
