/*
 * Tests the ingress resampler, which cuts input at a given rate and channel count into 48 kHz
 * stereo blocks, and the egress resampler, which fills output buffers of a given rate and layout
 * by pulling blocks from a source callback. It also tests the Resampler both of them use. Ingress
 * tests push spans and collect the blocks handed out during each push. Egress tests pass a lambda
 * that fills an optional block slot, then check the buffer contents and how often the source was
 * called. The last two tests run a logarithmic sine sweep through each direction and through sox,
 * and require the difference to stay under -60 dB.
 */
#include "audio/resampler.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/testing/measure.hpp"

namespace vesk::audio::resampler {
namespace {

// Error type for the test sources; ErrorsFromSourceAndUnfinished checks where it lands in the
// egress error variant.
struct NoError {
  std::string text() const { return "source failed"; }
};
using SourceResult = Result<void, NoError>;

// Pushes one span and returns the blocks emitted during that push, in order; an empty result means
// the samples were only buffered.
std::vector<Block> push_all(IngressResampler& in, std::span<const float> samples) {
  std::vector<Block> out;
  in.push(samples, [&](Block&& b) { out.push_back(b); });
  return out;
}

// Ramp signal where sample i is i × step: with the default step, 1920 samples reach 0.1919, well
// inside full scale, and no two samples are equal.
std::vector<float> ramp(std::size_t n, float step = 1e-4f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step;
  return v;
}

TEST(IngressResampler, StereoAt48kIsACopyCutIntoBlocks) {
  // 1920 interleaved samples are 960 stereo frames, one 20 ms block at 48 kHz, so nothing is
  // converted and the block must equal the input bit for bit.
  IngressResampler in(48000, true);
  auto input = ramp(1920);
  auto blocks = push_all(in, input);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), blocks[0].samples.begin()));
  EXPECT_FALSE(blocks[0].silent);

  // In a split push the first 1000 samples stay buffered, and the remaining 920 complete the same
  // block, so partial input is carried between pushes.
  EXPECT_TRUE(push_all(in, std::span(input).first(1000)).empty());
  blocks = push_all(in, std::span(input).subspan(1000));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), blocks[0].samples.begin()));
}

TEST(IngressResampler, MonoIsSpreadToBothChannels) {
  IngressResampler in(48000, false);
  auto input = ramp(960);
  auto blocks = push_all(in, input);
  ASSERT_EQ(blocks.size(), 1u);
  for (std::size_t i = 0; i < 960; ++i) {
    // Mono is copied to both channels scaled by 0.70710677 (1/√2); exact equality requires exactly
    // that float factor.
    ASSERT_EQ(blocks[0].samples[2 * i], input[i] * 0.70710677f);
    ASSERT_EQ(blocks[0].samples[2 * i + 1], input[i] * 0.70710677f);
  }
}

// The converter takes in more than a block's room at once: one long push
// must still give every block it fills, as pushes of 20 ms do.
TEST(IngressResampler, OneLongPushGivesTheBlocksOfShortOnes) {
  // rate / 50 frames is 20 ms (882 at 44.1 kHz, 320 at 16 kHz, 160 at 8 kHz); the input is 30 of
  // those, pushed once whole and once in 30 pieces.
  for (std::uint32_t rate : {44100u, 16000u, 8000u}) {
    for (bool stereo : {false, true}) {
      const std::size_t channels = stereo ? 2 : 1;
      const auto input = ramp(rate / 50 * 30 * channels, 1e-5f);
      IngressResampler whole(rate, stereo);
      IngressResampler pieces(rate, stereo);
      const std::size_t from_whole = push_all(whole, input).size();
      std::size_t from_pieces = 0;
      for (std::size_t at = 0; at < input.size(); at += rate / 50 * channels) {
        from_pieces += push_all(pieces, std::span(input).subspan(at, rate / 50 * channels)).size();
      }
      // 30 × 20 ms would fill 30 blocks; one may still be held by the converter, hence at least
      // 29.
      EXPECT_GE(from_pieces, 29u) << rate << (stereo ? " stereo" : " mono");
      EXPECT_EQ(from_whole, from_pieces) << rate << (stereo ? " stereo" : " mono");
    }
  }
}

TEST(Resampler, RatiosAndConverterPresence) {
  // ratio() is output rate over input rate; equal rates need no converter.
  EXPECT_FALSE(Resampler(48000, 48000, 2).converts());
  Resampler up(16000, 48000, 1);
  EXPECT_TRUE(up.converts());
  EXPECT_DOUBLE_EQ(up.ratio(), 3.0);
  EXPECT_DOUBLE_EQ(Resampler(48000, 16000, 1).ratio(), 1.0 / 3.0);
}

// Odd-length stereo pushes must not swap the channels: left stays positive,
// right negative, whatever the chunking.
TEST(IngressResampler, OddStereoPushesKeepChannelsApart) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    IngressResampler in(rate, true);
    // 4410 stereo frames (0.1 s at 44.1 kHz), left +0.5 and right -0.5.
    std::vector<float> input(2 * 4410);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = i % 2 == 0 ? 0.5f : -0.5f;
    std::vector<Block> blocks;
    std::size_t at = 0;
    // Each size runs while a whole chunk still fits; since 8820 is 1260 × 7, the 7-sample chunks
    // take the whole input, and every second push starts on a right sample.
    for (std::size_t chunk : {7u, 1u, 333u, 1000u, 2u, 9u}) {
      for (; at + chunk <= input.size(); at += chunk) {
        auto got = push_all(in, std::span(input).subspan(at, chunk));
        blocks.insert(blocks.end(), got.begin(), got.end());
      }
    }
    ASSERT_GE(blocks.size(), 3u) << rate;
    // Skip the converter's start-up.
    const Block& b = blocks.back();
    // Every frame of the last block must hold its level within 0.01; swapped channels would put
    // -0.5 on the left.
    for (std::size_t i = 0; i < 960; ++i) {
      ASSERT_NEAR(b.samples[2 * i], 0.5f, 0.01f) << rate << " frame " << i;
      ASSERT_NEAR(b.samples[2 * i + 1], -0.5f, 0.01f) << rate << " frame " << i;
    }
  }
}

TEST(EgressResampler, KeepsThePartlyUsedBlock) {
  // A 1000-sample buffer takes 1000 of the first block's 1920 samples; the second call must use
  // the remaining 920 (1000..1919) before pulling block two, whose first 80 samples (10000..10079)
  // fill the rest.
  EgressResampler out(48000, true);
  std::vector<Block> source(2);
  for (std::size_t i = 0; i < block::kSamples; ++i) {
    source[0].samples[i] = static_cast<float>(i);
    source[1].samples[i] = static_cast<float>(10000 + i);
  }
  // Counts source calls; at() throws if a third block is requested.
  std::size_t next = 0;
  auto from_list = [&](std::optional<Block>& slot) -> SourceResult {
    slot = source.at(next++);
    return {};
  };
  std::vector<float> buffer(1000);
  auto r = out.process(buffer, from_list);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->filled, 1000u);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(buffer[999], 999.0f);
  r = out.process(buffer, from_list);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(buffer[0], 1000.0f);
  EXPECT_EQ(buffer[919], 1919.0f);
  EXPECT_EQ(buffer[920], 10000.0f);
  EXPECT_EQ(buffer[999], 10079.0f);
}

TEST(EgressResampler, SilentOnlyWhenEveryBlockWasSilent) {
  struct Case {
    bool first, second, expect;
  };
  // Silent flags of the two blocks pulled, and whether the output must be reported silent.
  for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    EgressResampler out(48000, false);
    int n = 0;
    auto src = [&](std::optional<Block>& slot) -> SourceResult {
      slot.emplace();
      slot->silent = n++ == 0 ? c.first : c.second;
      return {};
    };
    std::vector<float> buffer(1500);  // one and a half mono blocks
    auto r = out.process(buffer, src);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->silent, c.expect);
  }
}

TEST(EgressResampler, MonoDownmixAndOddStereoTail) {
  EgressResampler mono(48000, false);
  auto one = [](std::optional<Block>& slot) -> SourceResult {
    slot.emplace();
    for (std::size_t i = 0; i < block::kFrames; ++i) {
      slot->samples[2 * i] = 0.25f;
      slot->samples[2 * i + 1] = 0.5f;
    }
    return {};
  };
  std::vector<float> buffer(10);
  ASSERT_TRUE(mono.process(buffer, one).has_value());
  // The mono mix is (l·√2 + r·√2)/2, i.e. (l + r)/√2: 0.25 and 0.5 give about 0.530.
  EXPECT_EQ(buffer[3], (0.25f * 1.4142135f + 0.5f * 1.4142135f) * 0.5f);

  EgressResampler stereo(48000, true);
  // Seven samples hold three whole frames; prefilling with 9.0 shows that the last sample is
  // really written.
  std::vector<float> odd(7, 9.0f);
  ASSERT_TRUE(stereo.process(odd, one).has_value());
  EXPECT_EQ(odd[4], 0.25f);
  EXPECT_EQ(odd[5], 0.5f);
  // The seventh sample, half a frame, is written as zero instead of taking a left sample.
  EXPECT_EQ(odd[6], 0.0f);
  // The next call starts on a left sample again.
  ASSERT_TRUE(stereo.process(odd, one).has_value());
  EXPECT_EQ(odd[0], 0.25f);
}

TEST(EgressResampler, ErrorsFromSourceAndUnfinished) {
  EgressResampler out(48000, true);
  int calls = 0;
  // This source succeeds but never fills the slot: process gives up after 100 calls with its own
  // error, variant index 0.
  auto never = [&](std::optional<Block>&) -> SourceResult {
    ++calls;
    return {};
  };
  std::vector<float> buffer(4);
  auto r = out.process(buffer, never);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls, 100);
  ASSERT_EQ(r.error().index(), 0u);
  EXPECT_EQ(std::get<0>(r.error()).text(), "pipeline processing failed to finish!");

  // A source error is passed through as variant index 1, with the source's own error type.
  auto failing = [](std::optional<Block>&) -> SourceResult { return Err(NoError{}); };
  r = out.process(buffer, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().index(), 1u);
}

// Rates libsamplerate refuses take the error path: no blocks in, an error out.
TEST(Resampler, RefusedRatiosFailEveryConversion) {
  // 0 Hz, 100 Hz (below the 188 Hz minimum) and 14.4 MHz (above the 12.288 MHz maximum).
  for (std::uint32_t rate : {0u, 100u, 48000u * 300u}) {
    IngressResampler in(rate, false);
    auto input = ramp(48000);
    EXPECT_TRUE(push_all(in, input).empty()) << rate;

    // Egress reports the refused rate as a Converter error in variant 0, with a non-empty message.
    EgressResampler out(rate, true);
    auto one = [](std::optional<Block>& slot) -> SourceResult {
      slot.emplace();
      return {};
    };
    std::vector<float> buffer(64);
    auto r = out.process(buffer, one);
    ASSERT_FALSE(r.has_value()) << rate;
    ASSERT_EQ(r.error().index(), 0u);
    EXPECT_EQ(std::get<0>(r.error()).kind, ResamplerError::Kind::Converter);
    EXPECT_FALSE(std::get<0>(r.error()).text().empty());
  }
}

// The supported range is exactly the rates that convert, both ways.
TEST(Resampler, SupportedRatesAreTheConvertibleOnes) {
  EXPECT_EQ(unsupported_rate_text(100), "sample rate 100 Hz is not supported; must be in range 188..=12288000");
  for (std::uint32_t rate : {kMinSampleRate - 1, kMinSampleRate, kMaxSampleRate, kMaxSampleRate + 1}) {
    IngressResampler in(rate, false);
    // rate / 10 + 1000 samples is at least 0.1 s of input, e.g. 1018 samples at 187 Hz; a
    // supported rate must turn it into at least one block.
    auto input = ramp(rate / 10 + 1000);
    EXPECT_EQ(!push_all(in, input).empty(), is_supported_rate(rate)) << rate;

    EgressResampler out(rate, true);
    auto one = [](std::optional<Block>& slot) -> SourceResult {
      slot.emplace();
      return {};
    };
    std::vector<float> buffer(64);
    EXPECT_EQ(out.process(buffer, one).has_value(), is_supported_rate(rate)) << rate;
  }
}

// --- against sox -----------------------------------------------------------

std::vector<float> log_sweep(std::uint32_t rate, double seconds, double f0, double f1) {
  // With k = ln(f1/f0), the phase's derivative over 2π is f0·exp(k·t/seconds), so the frequency
  // rises exponentially from f0 at t = 0 to f1 at t = seconds, at amplitude 0.5.
  std::size_t n = static_cast<std::size_t>(rate * seconds);
  std::vector<float> v(n);
  double k = std::log(f1 / f0);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double phase = 2 * M_PI * f0 * seconds / k * (std::exp(t / seconds * k) - 1);
    v[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  return v;
}

// Error of ours against the reference, in dB relative to the reference,
// after finding the delay between them (the converters' latencies differ).
double error_db(const std::vector<float>& ours, const std::vector<float>& ref, std::size_t skip) {
  // Tries each lag from -300 to 300, skipping skip samples at both ends of ref, and drops a lag
  // that needs samples outside ours; if none fits, 1e300 is returned. -60 dB means the error
  // energy is a millionth of the reference's.
  double best = 1e300;
  for (int lag = -300; lag <= 300; ++lag) {
    double err = 0, sig = 0;
    for (std::size_t i = skip; i + skip < ref.size(); ++i) {
      long j = static_cast<long>(i) + lag;
      if (j < 0 || static_cast<std::size_t>(j) >= ours.size()) {
        err = 1e300;
        break;
      }
      double d = ours[j] - ref[i];
      err += d * d;
      sig += double(ref[i]) * ref[i];
    }
    if (err < 1e300) best = std::min(best, 10 * std::log10(err / sig));
  }
  return best;
}

TEST(ResamplerVsSox, IngressSweep44100ToBlocks) {
  auto sweep = log_sweep(44100, 1.0, 50, 15000);
  IngressResampler in(44100, false);
  std::vector<float> ours;
  // 441 samples are 10 ms at 44.1 kHz; dividing the left channel by 0.70710677 undoes the mono
  // spreading so it compares with sox's mono output.
  for (std::size_t at = 0; at < sweep.size(); at += 441) {
    for (const Block& b : push_all(in, std::span(sweep).subspan(at, std::min<std::size_t>(441, sweep.size() - at)))) {
      for (std::size_t i = 0; i < block::kFrames; ++i) ours.push_back(b.samples[2 * i] / 0.70710677f);
    }
  }
  auto ref = testing::sox_convert(sweep, 44100, 1, 48000, 1);
  ASSERT_GT(ours.size(), 40000u);
  const double db = error_db(ours, ref, 2000);
  RecordProperty("error_db", std::to_string(db));
  EXPECT_LT(db, -60.0);
}

TEST(ResamplerVsSox, EgressSweepTo16kMono) {
  auto sweep = log_sweep(48000, 1.0, 50, 6000);
  EgressResampler out(16000, false);
  std::size_t next = 0;
  auto src = [&](std::optional<Block>& slot) -> SourceResult {
    slot.emplace();
    // next carries the sweep position across calls; each block takes up to 960 frames, and after
    // the sweep ends the block stays as emplace() built it.
    for (std::size_t i = 0; i < block::kFrames && next < sweep.size(); ++i, ++next) {
      // Downmix gives (l + r) x 0.7071; feed both channels at x / sqrt(2).
      slot->samples[2 * i] = slot->samples[2 * i + 1] = sweep[next] * 0.70710677f;
    }
    return {};
  };
  // 16000 - 320 output samples at 16 kHz, pulled in 10 ms calls of 160 samples.
  std::vector<float> ours(16000 - 320);
  for (std::size_t at = 0; at < ours.size(); at += 160) {
    ASSERT_TRUE(out.process(std::span(ours).subspan(at, 160), src).has_value());
  }
  auto ref = testing::sox_convert(sweep, 48000, 1, 16000, 1);
  const double db = error_db(ours, ref, 700);
  RecordProperty("error_db", std::to_string(db));
  EXPECT_LT(db, -60.0);
}

}  // namespace
}  // namespace vesk::audio::resampler
