/*
 * Tests building a SpeechEnhancer from the stored model archive, refusing edited archives with
 * their exact error texts, and processing audio one 480-sample hop at a time. The helpers chain
 * together: stored() supplies the archive, build_error reduces a create result to "built" or the
 * error text, noise makes seeded Gaussian samples, and run feeds whole hops while collecting each
 * hop's lsnr. The tests cover the attenuation limit, the three-hop delay, the quiet-hop counter,
 * copy and reset behaviour, the clipping warning and wrong hop sizes. The clipping test swaps the
 * global log sink and puts it back afterwards.
 */
#include "speech_enhancement/speech_enhancer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "edited_archive.hpp"
#include "log.hpp"

namespace speech_enhancement {
namespace {

namespace log = weft_common::log;
// Must equal the stored archive's hop_size; every buffer and loop below is sized in whole hops of
// this length.
constexpr std::size_t kHop = 480;

using testing::edited_archive;
using testing::replace;
SpeechModelArchive stored() { return testing::stored_archive(); }

// Collapsing success into the word "built" lets table cases and single checks compare one string
// either way.
std::string build_error(SpeechModelArchive archive, EnhancerSettings settings = {}) {
  auto enhancer = SpeechEnhancer::create(std::move(archive), settings);
  return enhancer ? "built" : enhancer.error().text();
}

// Seeded, so each test sees the same samples on every run.
std::vector<float> noise(std::size_t n, unsigned seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Runs whole hops; returns the output and each hop's lsnr.
std::vector<float> run(SpeechEnhancer& e, const std::vector<float>& in, std::vector<float>* lsnr = nullptr) {
  // A trailing partial hop is never processed, and its output samples stay zero. For example, 1000
  // input samples give hops at 0 and 480, and the last 40 samples are left alone.
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at + kHop <= in.size(); at += kHop) {
    auto r = e.process(std::span(in).subspan(at, kHop), std::span(out).subspan(at, kHop));
    EXPECT_TRUE(r) << r.error().text();
    // Only successful hops add a value, so a failing hop makes the lsnr vector shorter than the
    // hop count.
    if (lsnr && r) lsnr->push_back(*r);
  }
  return out;
}

TEST(SpeechEnhancer, BuildsFromTheStoredArchive) {
  auto e = SpeechEnhancer::create(stored(), {});
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->hop_size(), kHop);
  EXPECT_EQ(e->fft_size(), 960u);
  EXPECT_EQ(e->lookahead(), 2u);
  EXPECT_EQ(e->norm_alpha(), 0.99f);
  EXPECT_FALSE(e->atten_factor());
}

// Both rates here make 100 hops per second (48000/480 and 16000/160); the third argument then sets
// how many nines follow the decimal point, as the expected values show.
TEST(SpeechEnhancer, NormAlphaRoundsToTheFewestDecimalsBelowOne) {
  EXPECT_EQ(calc_norm_alpha(48000, 480, 1.0f), 0.99f);
  EXPECT_EQ(calc_norm_alpha(48000, 480, 10.0f), 0.999f);
  EXPECT_EQ(calc_norm_alpha(48000, 480, 100.0f), 0.9999f);
  EXPECT_EQ(calc_norm_alpha(16000, 160, 0.5f), 0.98f);
}

TEST(SpeechEnhancer, RefusesArchivesItCannotUse) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    std::string error;
    EnhancerSettings settings = {};
  };
  // Each case edits the stored config.ini text and expects the exact error. The "reduce_mask
  // mismatch" case also asks for two channels, so the channel check passes and the reduction check
  // is the one that reports.
  const Case cases[] = {
      {"no [opl]", [](std::string& t) { replace(t, "[opl]", "[other]"); },
       "OPL model archive has no [opl] section in config.ini; re-convert it with df-convert"},
      {"no [df]", [](std::string& t) { replace(t, "[df]", "[dff]"); }, "Missing section [df] in config.ini"},
      {"bad n_ch", [](std::string& t) { replace(t, "n_ch = 1", "n_ch = one"); }, "Invalid unsigned integer 'one' for n_ch"},
      {"reduce_mask 3", [](std::string& t) { replace(t, "reduce_mask = 2", "reduce_mask = 3"); },
       "Invalid reduce_mask in [opl] section"},
      {"two channels", [](std::string& t) { replace(t, "n_ch = 1", "n_ch = 2"); },
       "This OPL archive was pre-compiled for 2 channel(s), but 1 were requested. Re-convert the ONNX "
       "archive with `df-convert --n-ch 1` or load an ONNX archive with the `onnx` feature enabled."},
      {"reduce_mask mismatch", [](std::string& t) { replace(t, "n_ch = 1", "n_ch = 2"); },
       "This OPL archive was pre-compiled with reduce_mask MEAN, but MAX was requested. Re-convert the "
       "ONNX archive with df-convert.",
       EnhancerSettings{.channels = 2, .reduce_mask = MaskReduction::Max}},
      {"deepfilternet2", [](std::string& t) { replace(t, "model = deepfilternet3", "model = deepfilternet2"); },
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models"},
      {"other model", [](std::string& t) { replace(t, "model = deepfilternet3", "model = deepfilternet4"); },
       "Unsupported model type deepfilternet4"},
      {"no hop size", [](std::string& t) { replace(t, "hop_size = 480", "hop = 480"); },
       "Missing key hop_size in section [df] of config.ini"},
      {"hop too long", [](std::string& t) { replace(t, "hop_size = 480", "hop_size = 481"); },
       "Invalid model config: needs 1 <= hop_size <= fft_size / 2 and an even fft_size, got hop_size 481 and "
       "fft_size 960 at sr 48000"},
      {"too few bands", [](std::string& t) { replace(t, "nb_erb = 32", "nb_erb = 16"); },
       "The enc network's input feat_erb holds 32 values per frame, expected 16"},
  };
  for (const Case& c : cases) {
    // c.what names the failing case in the test output.
    EXPECT_EQ(build_error(edited_archive(c.edit), c.settings), c.error) << c.what;
  }

  // Clearing precompiled is refused by itself, with the config left untouched.
  SpeechModelArchive onnx = stored();
  onnx.precompiled = false;
  EXPECT_EQ(build_error(std::move(onnx)),
            "This build only loads pre-compiled OPL model archives; loading ONNX archives needs the `onnx` "
            "feature.");

  SpeechModelArchive broken = stored();
  broken.erb_dec.resize(100);
  const std::string error = build_error(std::move(broken));
  // rfind at position 0 is a starts-with test, so only the start of this message is pinned.
  EXPECT_EQ(error.rfind("Could not load the erb_dec network of an archive compiled with runtime ", 0), 0u) << error;
}

TEST(SpeechEnhancer, DefaultsOfTheOplSection) {
  // Without n_ch and reduce_mask the archive reads as one channel, no reduction,
  // which one channel accepts whatever the settings' reduction.
  SpeechModelArchive archive = edited_archive([](std::string& t) {
    // The newline is removed too, so no blank line is left in the edited text.
    replace(t, "n_ch = 1\n", "");
    replace(t, "reduce_mask = 2\n", "");
  });
  EXPECT_EQ(build_error(std::move(archive), {.reduce_mask = MaskReduction::Max}), "built");
  // The model type is checked after the networks loaded: a broken network
  // speaks first.
  SpeechModelArchive both = edited_archive([](std::string& t) { replace(t, "model = deepfilternet3", "model = deepfilternet2"); });
  // This archive would be refused for its model type, but it reports df_dec instead. That shows
  // network loading comes before the model-type check.
  both.df_dec.clear();
  EXPECT_NE(build_error(std::move(both)).find("df_dec"), std::string::npos);
}

TEST(SpeechEnhancer, AttenuationLimit) {
  auto e = SpeechEnhancer::create(stored(), {});
  ASSERT_TRUE(e);
  // A 20 dB limit gives a factor of 0.1 (10^(-20/20)), and -20 dB gives the same, so the sign is
  // ignored. 100 dB sets no factor, and 0.005 dB is expected to give exactly 1.0.
  e->set_atten_lim(20.0f);
  EXPECT_FLOAT_EQ(*e->atten_factor(), 0.1f);
  e->set_atten_lim(-20.0f);
  EXPECT_FLOAT_EQ(*e->atten_factor(), 0.1f);
  e->set_atten_lim(100.0f);
  EXPECT_FALSE(e->atten_factor());
  e->set_atten_lim(0.005f);
  EXPECT_EQ(*e->atten_factor(), 1.0f);

  // Fully limited: the input comes back undelayed and nothing runs.
  const std::vector<float> in = noise(10 * kHop, 1, 0.1f);
  std::vector<float> lsnr;
  // With a factor of exactly 1, each sample comes back unchanged and every one of the 10 hops
  // reports lsnr 35.
  EXPECT_EQ(run(*e, in, &lsnr), in);
  EXPECT_EQ(lsnr, std::vector<float>(10, 35.0f));
}

// With the enhancement barely allowed, the output is the input three hops
// (conv_lookahead + 1) late.
TEST(SpeechEnhancer, DelaysByThreeHops) {
  // The impulse sits 100 samples into hop 4, so it is expected 100 samples into hop 7 (4 + 3).
  auto e = SpeechEnhancer::create(stored(), {.atten_lim_db = 0.011f});
  ASSERT_TRUE(e);
  std::vector<float> in = noise(12 * kHop, 2, 0.01f);
  in[4 * kHop + 100] = 0.5f;  // an impulse in hop 4
  const std::vector<float> out = run(*e, in);
  // The strict comparison keeps the earliest sample when two are equally loud.
  std::size_t loudest = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::abs(out[i]) > std::abs(out[loudest])) loudest = i;
  }
  EXPECT_EQ(loudest, 7 * kHop + 100);
  EXPECT_NEAR(out[loudest], 0.5f, 0.01f);
}

// The thresholds decide which frames get gains: all of them (min -100, max
// ERB 100) or none (max ERB below any lsnr).
TEST(SpeechEnhancer, QuietHopsSkipEverythingOnlyWithoutGains) {
  struct Case {
    const char* what;
    EnhancerSettings settings;
    std::vector<std::size_t> counter;  // after each quiet hop (raised, then cleared by gains)
    std::vector<bool> silent;
  };
  // With no gains, the counter rises by 2 for each of the first three quiet hops and then by 1.
  // From hop 3 on, each hop returns -15 and zeroes the output.
  const Case cases[] = {
      {"gains", {.min_db_thresh = -100.0f, .max_db_erb_thresh = 100.0f}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {"no gains", {.min_db_thresh = -100.0f, .max_db_erb_thresh = -90.0f}, {2, 4, 6, 7, 8, 9}, {0, 0, 0, 1, 1, 1}},
  };
  const std::vector<float> quiet = noise(kHop, 3, 1e-4f);  // mean square 1e-8
  for (const Case& c : cases) {
    auto e = SpeechEnhancer::create(stored(), c.settings);
    ASSERT_TRUE(e);
    // The output is pre-filled with 1.0, so zeros after a silent hop prove the enhancer wrote
    // them.
    std::vector<float> out(kHop, 1.0f);
    for (std::size_t hop = 0; hop < c.counter.size(); ++hop) {
      auto r = e->process(quiet, out);
      ASSERT_TRUE(r);
      EXPECT_EQ(e->quiet_hops(), c.counter[hop]) << c.what << " " << hop;
      EXPECT_EQ(*r == -15.0f, c.silent[hop]) << c.what << " " << hop;
      if (c.silent[hop]) {
        EXPECT_EQ(out, std::vector<float>(kHop, 0.0f));
      }
    }
    // A hop that is not quiet runs normally again.
    auto r = e->process(noise(kHop, 4, 0.1f), out);
    ASSERT_TRUE(r);
    EXPECT_NE(*r, -15.0f) << c.what;
  }
}

// A voiced sound (harmonics of 150 Hz, swelling 3 times a second) in a
// little noise: the networks find speech in it, so the output is not muted.
std::vector<float> voiced(std::size_t n, unsigned seed) {
  // The signal is noise at rms 0.005 plus 19 harmonics of 150 Hz with amplitudes 1/k. It is scaled
  // by 0.05 and by an envelope that swings between 0 and 1 three times a second.
  std::vector<float> x = noise(n, seed, 0.005f);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    double v = 0;
    for (int k = 1; k < 20; ++k) v += std::sin(2 * std::numbers::pi * 150 * k * t) / k;
    x[i] += static_cast<float>(0.05 * v * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
  }
  return x;
}

TEST(SpeechEnhancer, CopiesAndResetsAreIndependentOfThePast) {
  auto a = SpeechEnhancer::create(stored(), {});
  ASSERT_TRUE(a);
  const std::vector<float> first = voiced(20 * kHop, 5), second = voiced(20 * kHop, 6);
  // fresh is copied before any processing and copy after the first run. Each comparison below
  // checks that identical state plus identical input gives identical output.
  SpeechEnhancer fresh = *a;
  run(*a, first);
  SpeechEnhancer copy = *a;
  const std::vector<float> from_a = run(*a, second);
  EXPECT_EQ(run(copy, second), from_a);

  ASSERT_TRUE(a->reset());
  const std::vector<float> after_reset = run(*a, second);
  EXPECT_EQ(after_reset, run(fresh, second));
  // Without the reset, the state left by first changes the output, so the two results must differ.
  EXPECT_NE(after_reset, from_a);
}

TEST(SpeechEnhancer, WarnsOfClipping) {
  auto e = SpeechEnhancer::create(stored(), {});
  ASSERT_TRUE(e);
  std::vector<std::string> warnings;
  log::set_sink([&](const log::Record& r) {
    if (r.target == kLogTarget && r.level == log::Level::Warn) warnings.emplace_back(r.message);
  });
  // Two hops peak near full scale, one positive and one negative; exactly one warning is expected,
  // with the level printed to three decimals.
  std::vector<float> in(kHop, 0.1f), out(kHop);
  in[7] = 0.9999f;
  ASSERT_TRUE(e->process(in, out));
  in[7] = -0.99995f;
  ASSERT_TRUE(e->process(in, out));
  // Restored before the checks, so later logging cannot reach the captured vector after it goes
  // out of scope.
  log::set_sink(nullptr);
  EXPECT_EQ(warnings, std::vector<std::string>{"Possible clipping detected (1.000)."});
}

TEST(SpeechEnhancer, RefusesHopsOfTheWrongSize) {
  auto e = SpeechEnhancer::create(stored(), {});
  ASSERT_TRUE(e);
  // One sample short on input only; the error reports both lengths.
  std::vector<float> in(kHop - 1), out(kHop);
  auto r = e->process(in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "A hop holds 480 samples (1 channel(s) of 480), got 479 in and 480 out");
}

}  // namespace
}  // namespace speech_enhancement
