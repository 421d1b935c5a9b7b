/*
 * Checks the packed configuration word and its JSON form, the effect's dump and empty-slot
 * handling inside a pipeline, its error texts, the refusal of a playback rate the resampler cannot
 * convert, the logging and pass-through of halves the module refuses, and echo cancellation
 * measured end to end. The logging test installs a sink and removes it before its checks; the echo
 * test needs more than ten seconds of synthesized speech.
 */
#include "audio/apm.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "log.hpp"
#include "speech.hpp"

namespace vesk::audio::apm {
namespace {

namespace t = vesk::audio::testing;
using apm_binding::config::GainControllerVersion;
using apm_binding::config::NoiseSuppressionLevel;
using apm_binding::config::VoiceActivityDetectionMode;

// Packs the bytes little-endian: bytes[0] becomes bits 0 to 7 of the word and bytes[7] bits 56 to
// 63, so 00 00 00 00 00 02 FF 02 gives 0x02FF020000000000.
BasicConfig from_bytes(std::array<uint8_t, 8> bytes) {
  BasicConfig c;
  for (int i = 0; i < 8; ++i) c.word |= uint64_t{bytes[i]} << (8 * i);
  return c;
}

TEST(BasicConfig, JsonForm) {
  const BasicConfig off = from_bytes({0, 0, 0, 0, 0, 2, 0xFF, 0xFF});
  // Absent optional settings come out as JSON null, and the keys come out sorted.
  EXPECT_EQ(off.to_json().dump(),
            R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,)"
            R"("gain_controller_version":null,"high_pass_filter_enabled":false,)"
            R"("noise_suppression_level":null,"pre_amplifier_enabled":false,)"
            R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})");

  const BasicConfig v1_high = from_bytes({1, 0, 1, 1, 0, 0, 2, 2});
  const nlohmann::json j = v1_high.to_json();
  EXPECT_EQ(j["gain_controller_version"], "V1");
  EXPECT_EQ(j["noise_suppression_level"], "High");
  EXPECT_EQ(j["voice_activity_detection_mode"], "Aggressive");
  EXPECT_EQ(j["capture_level_adjustment_enabled"], true);
  EXPECT_EQ(j["echo_canceller_enabled"], true);
  EXPECT_EQ(j["high_pass_filter_enabled"], false);

  // Only bit 0 of a flag byte counts; byte 5 reads 2 as none, else bit 0.
  EXPECT_FALSE(from_bytes({2, 0, 0, 0, 0, 2, 0, 0}).capture_level_adjustment_enabled());
  EXPECT_EQ(from_bytes({0, 0, 0, 0, 0, 3, 0, 0}).gain_controller_version(), GainControllerVersion::V2);
  EXPECT_EQ(from_bytes({0, 0, 0, 0, 0, 4, 0, 0}).gain_controller_version(), GainControllerVersion::V1);

  // The noise-suppression preset packs to 00 00 00 00 00 02 FF 02.
  EXPECT_EQ(BasicConfig::pack(false, false, false, false, false, std::nullopt, std::nullopt,
                              NoiseSuppressionLevel::High)
                .word,
            0x02FF020000000000ull);
}

TEST(Apm, DumpConfigAndEmptySlot) {
  pipeline::Pipeline p;
  const BasicConfig word = BasicConfig::pack(false, true, false, true, false,
                                             GainControllerVersion::V2,
                                             VoiceActivityDetectionMode::Normal,
                                             NoiseSuppressionLevel::Moderate);
  // The playback format given here, 44100 Hz mono, is what dump reports, not the engine's 48 kHz
  // stereo.
  auto id = pipeline::insert_apm(p, 0, 44100, false, word);
  ASSERT_TRUE(id);
  nlohmann::json dump = p.dump()[0];
  EXPECT_EQ(dump["type"], "apm");
  EXPECT_EQ(dump["sample_rate"], 44100);
  EXPECT_EQ(dump["stereo"], false);
  EXPECT_EQ(dump["config"], word.to_json());

  std::optional<Block> slot;
  // An empty slot is a successful step that leaves the slot empty.
  ASSERT_TRUE(p.process(slot));
  EXPECT_FALSE(slot);

  const BasicConfig off = from_bytes({0, 0, 0, 0, 0, 2, 0xFF, 0xFF});
  ASSERT_TRUE(p.update_effect(*id, [&](pipeline::Effect& e) {
    ASSERT_EQ(e.type(), pipeline::EffectType::Apm);
    static_cast<Apm&>(e).set_config(off);
  }));
  EXPECT_EQ(p.dump()[0]["config"], off.to_json());

  // Everything off: a block passes (nearly) unchanged, its silent flag kept.
  slot = Block{};
  // A 0.2-amplitude sine over the interleaved index, so left and right samples differ slightly.
  for (size_t i = 0; i < block::kSamples; ++i) slot->samples[i] = 0.2f * std::sin(0.01f * i);
  slot->silent = true;
  const Block in = *slot;
  ASSERT_TRUE(p.process(slot));
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->silent);
  // The odd stride of 97 alternates between left and right samples, and the 1e-4 tolerance allows
  // the small changes that remain.
  for (size_t i = 0; i < block::kSamples; i += 97) EXPECT_NEAR(slot->samples[i], in.samples[i], 1e-4f);
}

TEST(Apm, ErrorTexts) {
  EXPECT_EQ((Error{Error::Kind::InitializationFailed, {2}}).text(),
            "failed to initialize apm (Creation failed)");
  EXPECT_EQ(Error{}.text(), "unknown apm error");
}

TEST(Apm, RefusesAPlaybackRateTheResamplerCannotConvert) {
  pipeline::Pipeline p;
  const BasicConfig word = BasicConfig::pack(false, false, false, true, false, GainControllerVersion::V1,
                                             VoiceActivityDetectionMode::Normal, NoiseSuppressionLevel::Low);
  auto id = pipeline::insert_apm(p, 0, 100, false, word);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "sample rate 100 Hz is not supported; must be in range 188..=12288000");
  // A refused effect is never inserted; the lower bound quoted in the message, 188, is then
  // accepted, even in stereo.
  EXPECT_EQ(p.len(), 0u);
  EXPECT_TRUE(pipeline::insert_apm(p, 0, 188, true, word));
}

// A half the module refuses keeps its samples and is logged; here the module
// refuses every capture frame (gain control in adaptive analog mode without
// its analog controller, and no microphone level given).
TEST(Apm, FailedHalfKeepsItsInput) {
  namespace log = weft_common::log;
  std::vector<std::string> warnings;
  // Only WARN records of the effect's target are kept; the sink captures warnings by reference, so
  // it is removed before the vector is checked.
  log::set_sink([&](const log::Record& r) {
    if (r.target == "vesk::audio::apm" && r.level == log::Level::Warn)
      warnings.emplace_back(r.message);
  });
  auto apm = Apm::create(48000, true, BasicConfig::pack(false, false, false, true, false,
                                                        std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(apm);
  apm_bridge* bridge = (*apm)->binding().bridge();
  // The applied bridge config is edited and set directly, bypassing set_config and the packed
  // word.
  apm_bridge_config c = (*apm)->binding().applied_config();
  c.gain_controller1.enabled = true;
  c.gain_controller1.mode = 0;  // adaptive analog
  c.gain_controller1.analog_gain_controller.enabled = false;
  apm_bridge_set_config(bridge, &c);
  std::optional<Block> slot = Block{};
  for (size_t i = 0; i < block::kSamples; ++i) slot->samples[i] = 0.001f * static_cast<float>(i % 100);
  const Block in = *slot;
  (*apm)->process(slot);
  log::set_sink(nullptr);
  EXPECT_EQ(slot->samples, in.samples);
  const std::string expected =
      "processing capture stream failed; ApmBindingError { code: 11, text: \"The parameter on "
      "the stream is not set\" }";
  // Two identical warnings, one per 10 ms half, show that the second half is still tried after the
  // first fails.
  EXPECT_EQ(warnings, (std::vector<std::string>{expected, expected}));
}

// The far end fed as mono playback in uneven chunks through the effect's own
// resampler; the capture carries its echo 120 ms later.
TEST(Apm, PlaybackFeedCancelsEcho) {
  const std::vector<float> speech = t::long_speech();
  ASSERT_GT(speech.size(), 48000u * 10) << "espeak-ng and sox are needed";
  // 48 frames per millisecond at 48 kHz, so 5760 frames of delay.
  constexpr size_t kDelay = 48 * 120;
  std::vector<float> far(speech.size());
  for (size_t i = 0; i < far.size(); ++i) far[i] = 0.5f * speech[i];
  // What reaches the module as far end: mono spread at -3 dB to both channels.
  std::vector<float> echo(far.size(), 0.0f);
  // Starting at kDelay + 480 keeps both taps in range; the second tap lags the first by 480
  // frames, another 10 ms.
  for (size_t i = kDelay + 480; i < far.size(); ++i)
    echo[i] = 0.7071f * (0.4f * far[i - kDelay] + 0.15f * far[i - kDelay - 480]);

  auto apm = Apm::create(48000, false, BasicConfig::pack(false, true, false, true, false,
                                                         std::nullopt, std::nullopt,
                                                         NoiseSuppressionLevel::Moderate));
  ASSERT_TRUE(apm);
  size_t fed = 0;
  double in_power = 0, out_power = 0;
  for (size_t at = 0; at + block::kFrames <= far.size(); at += block::kFrames) {
    // Feeds in chunks of at most 1000 samples until the playback covers this block's end, so the
    // far end is never behind the capture; 1000 is not a multiple of 960, so the resampler carries
    // remainders between feeds.
    while (fed < at + block::kFrames) {
      const size_t n = std::min<size_t>(1000, far.size() - fed);
      (*apm)->feed_playback(std::span(far).subspan(fed, n), 120);
      fed += n;
    }
    Block b;
    // The mono echo is copied to both channels of the capture block.
    for (size_t i = 0; i < block::kFrames; ++i) b.samples[2 * i] = b.samples[2 * i + 1] = echo[at + i];
    std::optional<Block> slot = b;
    (*apm)->process(slot);
    // Power is summed only from 5 s on, that is 240000 frames or 250 blocks.
    if (at >= 5 * 48000) {
      in_power += t::mean_square(b.samples);
      out_power += t::mean_square(slot->samples);
    }
  }
  // An ERLE of 20 dB means the summed output power is at most one hundredth of the input power.
  const double erle = 10 * std::log10(in_power / out_power);
  EXPECT_GE(erle, 20.0);
  std::printf("ERLE through the effect: %.1f dB\n", erle);
}

}  // namespace
}  // namespace vesk::audio::apm
