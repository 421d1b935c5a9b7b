/*
 * Tests ApmBinding and the C bridge against the real WebRTC audio processing library, for both
 * supported library generations. Small tests cover error-code mapping, delay conversion and
 * frame-length rejection; others check that each configuration word reaches the module and reads
 * back unchanged. Signal tests feed generated noise and synthesized speech through the module and
 * measure, in dB, how much noise or echo is removed.
 */
#include "apm_binding/apm_binding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#if VESK_WEBRTC_APM_1
#include <modules/audio_processing/include/audio_processing.h>
#else
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

#include "speech.hpp"

namespace apm_binding {
namespace {

using config::BasicConfig;
using config::GainControllerVersion;
using config::NoiseSuppressionLevel;
using namespace std::chrono_literals;
namespace t = vesk::audio::testing;

constexpr size_t kFrame = ApmBinding::kFrameSamples;

// Packs the word with capture level adjustment, transient suppression, pre-amplifier and the
// seventh argument all off, leaving only the four settings under test.
BasicConfig word(bool hpf, bool aec, std::optional<GainControllerVersion> gc,
                 std::optional<NoiseSuppressionLevel> ns) {
  return BasicConfig::pack(false, hpf, false, aec, false, gc, std::nullopt, ns);
}

const BasicConfig kAllOff = word(false, false, std::nullopt, std::nullopt);

// Copies each mono sample into both channels, so 480 mono samples fill one 960-sample stereo
// frame.
std::vector<float> stereo(std::span<const float> mono) {
  std::vector<float> out(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
  return out;
}

TEST(ApmBindingError, MapsLibraryReturnValues) {
  struct Case {
    int r;
    int code;
    std::string_view text;
  };
  // -14 lies just outside the -13..0 range and 3 is positive, so both fall back to code 1 and its
  // text.
  for (const Case& c : {Case{0, 0, "Ok"}, Case{-9, 9, "Invalid number of channels"},
                        Case{-11, 11, "The parameter on the stream is not set"},
                        Case{-13, 13, "The given stream parameter is invalid"},
                        Case{-14, 1, "The given chunk size is not valid"},
                        Case{3, 1, "The given chunk size is not valid"}}) {
    const ApmBindingError e = ApmBindingError::from_return(c.r);
    EXPECT_EQ(e.code, c.code) << c.r;
    EXPECT_EQ(e.text(), c.text) << c.r;
  }
}

TEST(ApmBinding, DelayConversion) {
  // 1999900 us is 1999.9 ms, truncated to 1999; 2147483648 ms is one above the int32 maximum and
  // so gives 0.
  EXPECT_EQ(ApmBinding::delay_ms(1999900us), 1999);
  EXPECT_EQ(ApmBinding::delay_ms(2500ms), 2500);
  EXPECT_EQ(ApmBinding::delay_ms(2147483647ms), 2147483647);
  EXPECT_EQ(ApmBinding::delay_ms(2147483648ms), 0);
  EXPECT_EQ(ApmBinding::delay_ms(-5ms), 0);
}

TEST(ApmBinding, WrongFrameLengthLeavesSamples) {
  auto binding = ApmBinding::create(word(true, true, GainControllerVersion::V1,
                                         NoiseSuppressionLevel::High));
  ASSERT_TRUE(binding);
  // One short, one long and an empty span; each is refused with code 8 before the bridge is
  // called.
  for (size_t n : {size_t{959}, size_t{961}, size_t{0}}) {
    std::vector<float> x(n, 0.25f);
    EXPECT_EQ(binding->process_stream(x).code, 8);
    EXPECT_EQ(binding->process_reverse_stream(x).code, 8);
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return v == 0.25f; }));
  }
}

// A frame the library refuses comes back untouched with the library's code.
// Both libraries refuse every capture frame of a gain control in adaptive
// analog mode without its own analog controller when no microphone level is
// given, which the bridge never gives.
TEST(ApmBinding, LibraryFailureLeavesSamples) {
  // The word leaves gain control off; the analog mode is then set by editing the applied
  // configuration directly, which flat_config cannot produce.
  auto binding = ApmBinding::create(word(true, true, std::nullopt, NoiseSuppressionLevel::High));
  ASSERT_TRUE(binding);
  apm_bridge_config c = binding->applied_config();
  c.gain_controller1.enabled = true;
  c.gain_controller1.mode = 0;  // adaptive analog
  c.gain_controller1.analog_gain_controller.enabled = false;
  apm_bridge_set_config(binding->bridge(), &c);
  std::vector<float> x(kFrame);
  // A non-constant ramp, so an unchanged buffer shows the module's output was not written back.
  for (size_t i = 0; i < kFrame; ++i) x[i] = 0.01f * static_cast<float>(i % 50);
  const std::vector<float> before = x;
  const ApmBindingError e = binding->process_stream(x);
  // Code 11 is the library's -11, mapped by negation.
  EXPECT_EQ(e.code, 11);
  EXPECT_EQ(x, before);
}

// The word back from a module configuration, as flat_config builds one.
BasicConfig word_of(const apm_bridge_config& c) {
  std::optional<GainControllerVersion> gc;
  // Checked after V1 so that V2 wins when both controllers are on.
  if (c.gain_controller1.enabled) gc = GainControllerVersion::V1;
  if (c.gain_controller2.enabled && c.gain_controller2.adaptive_digital.enabled)
    gc = GainControllerVersion::V2;
  std::optional<NoiseSuppressionLevel> ns;
  if (c.noise_suppression.enabled) ns = static_cast<NoiseSuppressionLevel>(c.noise_suppression.level);
  return BasicConfig::pack(c.capture_level_adjustment.enabled, c.high_pass_filter.enabled,
                           c.transient_suppression.enabled, c.echo_canceller.enabled,
                           c.pre_amplifier.enabled, gc, std::nullopt, ns);
}

// Every word the Python configuration class can produce (bytes 1, 2, 3, 5 and
// 7) and the two flags only the word carries (bytes 0 and 4), applied to one
// running module in turn: the configuration read back from the module gives
// the word again and keeps the binding's settings. On 1.x the read-back comes
// from the library's GetConfig().
TEST(ApmBinding, ConfigurationRoundTripsThroughTheModule) {
  auto binding = ApmBinding::create(kAllOff);
  ASSERT_TRUE(binding);
  const std::optional<GainControllerVersion> gcs[] = {std::nullopt, GainControllerVersion::V1,
                                                      GainControllerVersion::V2};
  const std::optional<NoiseSuppressionLevel> nss[] = {
      std::nullopt, NoiseSuppressionLevel::Low, NoiseSuppressionLevel::Moderate,
      NoiseSuppressionLevel::High, NoiseSuppressionLevel::VeryHigh};
  int words = 0;
  // 32 combinations of the five flags, bit 1 capture level adjustment through bit 16
  // pre-amplifier, times 3 gain choices times 5 suppression choices make the 480 words counted at
  // the end.
  for (unsigned flags = 0; flags < 32; ++flags)
    for (const auto gc : gcs)
      for (const auto ns : nss) {
        const BasicConfig w = BasicConfig::pack(flags & 1, flags & 2, flags & 4, flags & 8,
                                                flags & 16, gc, std::nullopt, ns);
        // One binding takes every word in turn, so this also checks that update_config leaves
        // nothing behind from the previous word.
        binding->update_config(w);
        const apm_bridge_config back = binding->applied_config();
        ASSERT_EQ(word_of(back).word, w.word) << std::hex << w.word;
        // These fields are set by flat_config regardless of the word and must survive every
        // update.
        ASSERT_TRUE(back.pipeline.multi_channel_render && back.pipeline.multi_channel_capture);
        ASSERT_FALSE(back.echo_canceller.mobile_mode || back.echo_canceller.enforce_high_pass_filtering);
        ASSERT_TRUE(back.high_pass_filter.apply_in_full_band);
        ASSERT_EQ(back.pre_amplifier.fixed_gain_factor, 1.0f);
        if (gc == GainControllerVersion::V1) {
          ASSERT_EQ(back.gain_controller1.mode, 1);
          ASSERT_EQ(back.gain_controller1.target_level_dbfs, 16);
          ASSERT_EQ(back.gain_controller1.compression_gain_db, 3);
          ASSERT_TRUE(back.gain_controller1.enable_limiter);
        }
        if (gc == GainControllerVersion::V2) {
          ASSERT_EQ(back.gain_controller2.adaptive_digital.max_gain_change_db_per_second, 6.0f);
          ASSERT_EQ(back.gain_controller2.adaptive_digital.max_output_noise_level_dbfs, -50.0f);
        }
        ++words;
      }
  EXPECT_EQ(words, 480);
}

// How a word reaches the module, and that echo cancellation does not fail
// frames for want of a stream delay, however large the delay. On 0.3 also the
// traps: gain control must not be taken over by the experimental AGC.
TEST(ApmBinding, ConfigurationReachesTheModule) {
  struct Case {
    std::optional<GainControllerVersion> gc;
    bool gc1, gc2;
    int target, compression;
  };
  // The V2 target 5 and compression 15 are the headroom and initial gain as the 0.3 bridge maps
  // them; the no-controller case's zeros are never compared.
  for (const Case& c : {Case{GainControllerVersion::V1, true, false, 16, 3},
                        Case{GainControllerVersion::V2, false, true, 5, 15},
                        Case{std::nullopt, false, false, 0, 0}}) {
    const BasicConfig w = word(true, true, c.gc, NoiseSuppressionLevel::VeryHigh);
    // Starting from all off and then updating tests the update path rather than creation.
    auto binding = ApmBinding::create(kAllOff);
    ASSERT_TRUE(binding);
    binding->update_config(w);
    binding->set_stream_delay(2500ms);  // clamped by the library with a warning
    std::vector<float> x(kFrame);
    // 50 frames are half a second; each frame feeds the far end before the capture, and the sine's
    // phase runs on across frames because the sample index keeps counting.
    for (int frame = 0; frame < 50; ++frame) {
      for (size_t i = 0; i < kFrame; ++i) x[i] = 0.1f * std::sin(0.01f * (frame * kFrame + i));
      // Every frame must succeed even though 2500 ms exceeds what the library accepts.
      ASSERT_EQ(binding->process_reverse_stream(x).code, 0);
      ASSERT_EQ(binding->process_stream(x).code, 0) << "frame " << frame;
    }

    const apm_bridge_config applied = binding->applied_config();
    EXPECT_EQ(applied.gain_controller1.enabled, c.gc1);
    EXPECT_EQ(applied.gain_controller2.enabled, c.gc2);
    EXPECT_EQ(applied.gain_controller2.adaptive_digital.enabled, c.gc2);
    EXPECT_TRUE(applied.echo_canceller.enabled);
    EXPECT_TRUE(applied.pipeline.multi_channel_capture);
    // 3 is VeryHigh as flat_config passes it.
    EXPECT_EQ(applied.noise_suppression.level, 3);

    webrtc::AudioProcessing* m = apm_bridge_module(binding->bridge());
#if VESK_WEBRTC_APM_1
    const webrtc::AudioProcessing::Config lib = m->GetConfig();
    EXPECT_TRUE(lib.echo_canceller.enabled);
    EXPECT_TRUE(lib.high_pass_filter.enabled);
    EXPECT_TRUE(lib.noise_suppression.enabled);
    EXPECT_EQ(lib.noise_suppression.level, webrtc::AudioProcessing::Config::NoiseSuppression::kVeryHigh);
    EXPECT_EQ(lib.gain_controller1.enabled, c.gc1);
    EXPECT_EQ(lib.gain_controller2.enabled, c.gc2);
    EXPECT_EQ(lib.gain_controller2.adaptive_digital.enabled, c.gc2);
    if (c.gc1) {
      EXPECT_EQ(lib.gain_controller1.mode,
                webrtc::AudioProcessing::Config::GainController1::kAdaptiveDigital);
      EXPECT_EQ(lib.gain_controller1.target_level_dbfs, c.target);
      EXPECT_EQ(lib.gain_controller1.compression_gain_db, c.compression);
      EXPECT_TRUE(lib.gain_controller1.enable_limiter);
    }
#else
    EXPECT_TRUE(m->echo_cancellation()->is_enabled());
    EXPECT_TRUE(m->high_pass_filter()->is_enabled());
    EXPECT_TRUE(m->noise_suppression()->is_enabled());
    EXPECT_EQ(m->noise_suppression()->level(), webrtc::NoiseSuppression::kVeryHigh);
    // 0.3 has one gain control, so either version must enable it in adaptive digital mode.
    EXPECT_EQ(m->gain_control()->is_enabled(), c.gc1 || c.gc2);
    if (c.gc1 || c.gc2) {
      EXPECT_EQ(m->gain_control()->mode(), webrtc::GainControl::kAdaptiveDigital);
      EXPECT_EQ(m->gain_control()->target_level_dbfs(), c.target);
      EXPECT_EQ(m->gain_control()->compression_gain_db(), c.compression);
      EXPECT_TRUE(m->gain_control()->is_limiter_enabled());
    }
#endif
  }
}

TEST(ApmBinding, AllOffPassesAudioThrough) {
  auto binding = ApmBinding::create(kAllOff);
  ASSERT_TRUE(binding);
  const apm_bridge_config applied = binding->applied_config();
  EXPECT_FALSE(applied.echo_canceller.enabled);
  EXPECT_FALSE(applied.noise_suppression.enabled);
  EXPECT_FALSE(applied.gain_controller1.enabled || applied.gain_controller2.enabled);
  std::vector<float> x(kFrame), in(kFrame);
  for (size_t i = 0; i < kFrame; ++i) in[i] = x[i] = 0.3f * std::sin(0.05f * i);
  ASSERT_EQ(binding->process_stream(x).code, 0);
  // With every component off the output must match the input within 1e-4.
  for (size_t i = 0; i < kFrame; ++i) ASSERT_NEAR(x[i], in[i], 1e-4f) << i;
}

TEST(ApmBridge, PreAmplifierGainIsApplied) {
  // Uses the bridge directly, because the binding always sets the pre-amplifier factor to 1.0.
  apm_bridge_config c;
  apm_bridge_init_config(nullptr, &c);
  c.pre_amplifier.enabled = true;
  c.pre_amplifier.fixed_gain_factor = 2.0f;
  apm_bridge* b = apm_bridge_create(2, 48000, nullptr, &c);
  ASSERT_NE(b, nullptr);
  // 48000 / 100 gives 480 frames per channel.
  ASSERT_EQ(apm_bridge_frames(b), 480u);
  std::vector<float> left(480, 0.1f), right(480, -0.2f);
  float* planar[2] = {left.data(), right.data()};
  EXPECT_EQ(apm_bridge_process_stream(b, planar), 0);
  // A factor of 2 doubles 0.1 to 0.2 and -0.2 to -0.4; a mid-frame sample is checked.
  EXPECT_NEAR(left[240], 0.2f, 1e-4f);
  EXPECT_NEAR(right[240], -0.4f, 1e-4f);
  apm_bridge_destroy(b);
}

// Noise suppression at High on steady white noise.
TEST(ApmBinding, NoiseSuppressionRemovesWhiteNoise) {
  auto binding = ApmBinding::create(word(false, false, std::nullopt, NoiseSuppressionLevel::High));
  ASSERT_TRUE(binding);
  // Six seconds of mono noise become 576000 interleaved samples, exactly 600 frames, so the loop
  // covers all of it.
  std::vector<float> noise = stereo(t::white_noise(48000 * 6, 0.03f, 7));
  const std::vector<float> input = noise;
  for (size_t at = 0; at + kFrame <= noise.size(); at += kFrame)
    ASSERT_EQ(binding->process_stream(std::span(noise).subspan(at, kFrame)).code, 0);
  // 2 s at 48000 Hz times 2 channels is 192000 interleaved samples skipped while the suppressor
  // adapts.
  const size_t settle = 2 * 48000 * 2;  // judge after 2 s
  // Input power minus output power is the reduction in dB; the test requires at least 15.
  const double reduction = t::power_db(std::span(input).subspan(settle)) -
                           t::power_db(std::span(noise).subspan(settle));
  EXPECT_GE(reduction, 15.0);
  std::printf("noise suppression at High: %.1f dB less white noise\n", reduction);
}

// Far-end speech through a synthetic echo path (a delay and a decaying tail)
// into the capture, with the true delay reported and with a wrong one.
struct EchoCase {
  // The delay handed to set_stream_delay, which may differ from the true 120 ms.
  int reported_delay_ms;
  // The lowest echo return loss enhancement, in dB, accepted for that delay.
  double min_erle_db;
};

class ApmBindingEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(ApmBindingEcho, CancelsEcho) {
  const std::vector<float> speech = t::long_speech();
  // Speech shorter than 10 s means the helper could not synthesize it.
  ASSERT_GT(speech.size(), 48000u * 10) << "espeak-ng and sox are needed";
  constexpr size_t kDelay = 48 * 120;  // true echo delay: 120 ms
  const struct {
    size_t lag;
    float gain;
  } taps[] = {{0, 0.5f}, {96, -0.25f}, {480, 0.12f}, {1440, 0.06f}, {2400, -0.03f}};

  std::vector<float> far(speech.size()), echo(speech.size(), 0.0f);
  for (size_t i = 0; i < speech.size(); ++i) far[i] = 0.5f * speech[i];
  for (size_t i = 0; i < speech.size(); ++i)
    for (const auto& tap : taps)
      if (i >= kDelay + tap.lag) echo[i] += tap.gain * far[i - kDelay - tap.lag];
  // Capture holds only echo with no near-end talker, so any power left after processing is
  // residual echo.
  std::vector<float> far_st = stereo(far), capture = stereo(echo);
  const std::vector<float> echo_st = capture;

  auto binding = ApmBinding::create(word(true, true, std::nullopt, std::nullopt));
  ASSERT_TRUE(binding);
  binding->set_stream_delay(std::chrono::milliseconds(GetParam().reported_delay_ms));
  int failures = 0;
  for (size_t at = 0; at + kFrame <= capture.size(); at += kFrame) {
    failures += !binding->process_reverse_stream(std::span(far_st).subspan(at, kFrame)).ok();
    failures += !binding->process_stream(std::span(capture).subspan(at, kFrame)).ok();
  }
  EXPECT_EQ(failures, 0);

  // 5 s at 48000 Hz in stereo is 480000 interleaved samples skipped during adaptation.
  const size_t settle = 5 * 48000 * 2;  // judge after 5 s of adaptation
  // Rounded down to whole frames, because a tail shorter than a frame is never processed and would
  // otherwise count as uncancelled echo.
  const size_t end = capture.size() / kFrame * kFrame;
  const double erle = t::power_db(std::span(echo_st).subspan(settle, end - settle)) -
                      t::power_db(std::span(capture).subspan(settle, end - settle));
  EXPECT_GE(erle, GetParam().min_erle_db);
  std::printf("reported delay %d ms: ERLE %.1f dB\n", GetParam().reported_delay_ms, erle);
}

// The correct delay must reach 20 dB and a wrong delay of 0 ms at least 15; the name callback
// gives cases such as reported_120ms.
INSTANTIATE_TEST_SUITE_P(Delays, ApmBindingEcho,
                         ::testing::Values(EchoCase{120, 20.0}, EchoCase{0, 15.0}),
                         [](const auto& info) {
                           return "reported_" + std::to_string(info.param.reported_delay_ms) + "ms";
                         });

}  // namespace
}  // namespace apm_binding
