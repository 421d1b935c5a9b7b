#include "audio/vad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "log.hpp"
#include "speech.hpp"

namespace vesk::audio::vad {
namespace {

namespace t = vesk::audio::testing;

Block filled(float value) {
  Block b;
  b.samples.fill(value);
  return b;
}

// Blocks of a mono signal (both channels the same), with a marker in sample 0
// of the right channel so blocks can be told apart.
std::vector<Block> blocks(const std::vector<float>& mono) {
  std::vector<Block> out;
  for (size_t at = 0; at + block::kFrames <= mono.size(); at += block::kFrames) {
    Block b;
    for (size_t i = 0; i < block::kFrames; ++i) b.samples[2 * i] = b.samples[2 * i + 1] = mono[at + i];
    out.push_back(b);
  }
  return out;
}

std::optional<Block> step(VadProcessor& vad, std::optional<Block> in) {
  vad.process(in);
  return in;
}

const SensitivityRange kGate{-40.0f, -50.0f};
const SensitivityRange kVoice{0.9f, 0.8f};

TEST(VadProcessor, NothingConfiguredPassesEveryBlockAsSpeech) {
  VadProcessor vad({});
  for (int i = 0; i < 5; ++i) {
    auto out = step(vad, filled(i == 2 ? 0.0f : 0.1f));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->silent);
    EXPECT_EQ(vad.dump()["buffer_size"], 0);
  }
  EXPECT_FALSE(step(vad, std::nullopt));
}

TEST(VadProcessor, SilentBlockLevel) {
  EXPECT_NEAR(VadProcessor::level_dbfs(filled(0.0f)), -758.6f, 0.1f);
  EXPECT_NEAR(VadProcessor::level_dbfs(filled(0.1f)), -20.0f, 1e-3f);
}

// Volume gate only: no delay; 15 quiet blocks are tolerated, the 16th ends it.
TEST(VadProcessor, VolumeGateHangover) {
  namespace log = weft_common::log;
  std::vector<std::string> events;
  log::set_sink([&](const log::Record& r) {
    if (r.target == "vesk::audio::vad") events.emplace_back(r.message);
  });
  VadProcessor vad({std::nullopt, kGate});
  auto out = step(vad, filled(0.0f));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->silent);
  out = step(vad, filled(0.1f));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->silent);
  EXPECT_TRUE(vad.active());
  // -45 dB is above the release threshold: it keeps the spurt alive.
  out = step(vad, filled(0.0056f));
  EXPECT_FALSE(out->silent);
  for (int i = 0; i < 15; ++i) {
    out = step(vad, filled(0.0f));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->silent) << i;
  }
  out = step(vad, filled(0.0f));
  EXPECT_TRUE(out->silent);
  EXPECT_FALSE(vad.active());
  // Inactive again: -45 dB no longer reaches the attack threshold.
  out = step(vad, filled(0.0056f));
  EXPECT_TRUE(out->silent);
  log::set_sink(nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "initializing vad; VadProcessorConfig { voice_activity: None, volume_gate: "
                        "Some(SensitivityRange { attack_threshold: -40, release_threshold: -50 }) }",
                        "vad processor state changed to active",
                        "vad processor state changed to inactive"}));
}

// With the speech probability the effect runs two blocks late, and the two
// blocks before an onset go out as speech.
TEST(VadProcessor, VoiceActivityLeadIn) {
  const std::vector<float> speech = t::speech("Good morning everybody, welcome to the meeting.");
  ASSERT_GT(speech.size(), 48000u);
  std::vector<float> signal(48000, 0.0f);  // 1 s of digital silence first
  signal.insert(signal.end(), speech.begin(), speech.end());
  signal.insert(signal.end(), 48000, 0.0f);
  std::vector<Block> in = blocks(signal);
  for (size_t i = 0; i < in.size(); ++i) in[i].samples[1] = 1e-9f * static_cast<float>(i);

  VadProcessor vad({kVoice, std::nullopt});
  EXPECT_FALSE(step(vad, in[0]));
  EXPECT_FALSE(step(vad, in[1]));
  std::optional<size_t> onset;
  for (size_t i = 2; i < in.size(); ++i) {
    auto out = step(vad, in[i]);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples[1], in[i - 2].samples[1]) << "the block from two steps before";
    EXPECT_EQ(vad.dump()["buffer_size"], 2);
    if (!out->silent && !onset) onset = i;
  }
  ASSERT_TRUE(onset);
  // The step that detected the onset released, as speech, the block from two
  // steps before it (checked by the marker above): the lead-in.
  EXPECT_GE(*onset, 50u);
  // After the talk the effect is inactive again and keeps holding two blocks.
  EXPECT_FALSE(vad.active());
  EXPECT_FALSE(step(vad, std::nullopt));
}

// With both criteria a block must pass both.
TEST(VadProcessor, BothCriteriaMustPass) {
  const std::vector<float> speech = t::speech("One two three four five six seven.");
  ASSERT_GT(speech.size(), 48000u);
  std::vector<float> quiet = speech;
  for (float& x : quiet) x *= 0.01f;  // about -45 dBFS at best

  struct Case {
    const char* name;
    std::vector<float> signal;
    VadProcessorConfig config;
    bool expect_active;
  };
  const std::vector<Case> cases = {
      {"speech, both pass", speech, {kVoice, SensitivityRange{-40.0f, -50.0f}}, true},
      {"loud noise, low probability", t::white_noise(96000, 0.3f, 9), {kVoice, kGate}, false},
      {"speech below the gate", quiet, {kVoice, SensitivityRange{-30.0f, -35.0f}}, false},
      {"same speech, no gate", quiet, {kVoice, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    VadProcessor vad(c.config);
    bool ever_active = false;
    for (const Block& b : blocks(c.signal)) {
      step(vad, b);
      ever_active = ever_active || vad.active();
    }
    EXPECT_EQ(ever_active, c.expect_active) << c.name;
  }
}

TEST(VadProcessor, ClearingVoiceActivityDrainsTheQueue) {
  VadProcessor vad({kVoice, std::nullopt});
  EXPECT_FALSE(step(vad, filled(0.0f)));
  EXPECT_FALSE(step(vad, filled(0.0f)));
  vad.set_config({});
  EXPECT_EQ(vad.queued(), 2u);
  EXPECT_TRUE(step(vad, std::nullopt));
  EXPECT_TRUE(step(vad, std::nullopt));
  EXPECT_FALSE(step(vad, std::nullopt));
  // Putting voice activity back fills the hold again before anything leaves.
  vad.set_config({kVoice, std::nullopt});
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(step(vad, filled(0.0f)));
  EXPECT_TRUE(step(vad, filled(0.0f)));
}

TEST(VadProcessor, DumpAndPipelineInsert) {
  pipeline::Pipeline p;
  auto id = pipeline::insert_vad(p, 0, {kVoice, std::nullopt});
  ASSERT_TRUE(id);
  const nlohmann::json dump = p.dump()[0];
  EXPECT_EQ(dump["type"], "vad");
  EXPECT_EQ(dump["volume_gate"], nullptr);
  EXPECT_FLOAT_EQ(dump["voice_activity"]["attack_threshold"].get<float>(), 0.9f);
  EXPECT_FLOAT_EQ(dump["voice_activity"]["release_threshold"].get<float>(), 0.8f);
  EXPECT_EQ(dump["buffer_size"], 0);
  // A held block empties the slot.
  std::optional<Block> slot = filled(0.0f);
  ASSERT_TRUE(p.process(slot));
  EXPECT_FALSE(slot);
  EXPECT_EQ(to_string({kVoice, std::nullopt}),
            "VadProcessorConfig { voice_activity: Some(SensitivityRange { attack_threshold: 0.9, "
            "release_threshold: 0.8 }), volume_gate: None }");
}

}  // namespace
}  // namespace vesk::audio::vad
