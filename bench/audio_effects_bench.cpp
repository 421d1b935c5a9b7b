// Cost of the audio effects as a real-time factor per stream (processing time
// / audio time) over 20 s of speech: the APM effect (echo cancellation, noise
// suppression, gain control and high-pass filter on 48 kHz stereo, with the
// playback feed), the voice detector alone (two 10 ms frames per block) and the
// voice activity effect. The baseline, measured in the same run, is a plain
// gain over the same blocks (the floor any effect pays for touching the
// audio). Heap allocations are counted per block after a warm-up.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "alloc_counter.hpp"
#include "audio/apm.hpp"
#include "audio/vad.hpp"
#include "command_line.hpp"
#include "speech.hpp"
#include "voice_detector/vad.hpp"

namespace {

using namespace vesk::audio;
using block::Block;
namespace t = vesk::audio::testing;

constexpr int kWarmupBlocks = 100;
constexpr double kBlockSeconds = 0.02;

struct Measure {
  double rtf = 0;
  double allocations_per_block = 0;
};

// Runs step(i) for every block index (twice over the input), timing and
// counting allocations after the warm-up blocks.
template <class Step>
Measure measure(std::size_t blocks, Step&& step) {
  for (int i = 0; i < kWarmupBlocks; ++i) step(i % blocks);
  const std::size_t runs = 2 * blocks;
  const std::size_t allocations = ravo_bench::allocations();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < runs; ++i) step(i % blocks);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds / (runs * kBlockSeconds),
          static_cast<double>(ravo_bench::allocations() - allocations) / static_cast<double>(runs)};
}

void report(const char* name, const Measure& m, const Measure& baseline, double target) {
  std::printf("%-26s rtf %.5f  (%7.1fx baseline)  allocations/block %.3f", name, m.rtf,
              m.rtf / baseline.rtf, m.allocations_per_block);
  if (target > 0) std::printf("  target <= %.3f %s", target, m.rtf <= target ? "ok" : "MISSED");
  std::printf("\n");
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_audio_effects\n"
    "\n"
    "Cost of the audio effects as a real-time factor per stream over 20 s of\n"
    "speech: the APM effect, the voice detector alone and the voice activity\n"
    "effect, against a plain gain over the same blocks, and the heap\n"
    "allocations per block. Needs espeak-ng and sox.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine(argc, argv, kUsage).end();
  const std::vector<float> speech = t::long_speech();
  if (speech.size() < 48000 * 5) {
    std::fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  // Near end: speech with a little noise; far end: the same speech, reversed
  // in time so the two differ, for the echo canceller's playback feed.
  std::vector<Block> capture, playback;
  const std::vector<float> noise = t::white_noise(speech.size(), 0.003f, 11);
  for (std::size_t at = 0; at + block::kFrames <= speech.size(); at += block::kFrames) {
    Block c, p;
    for (std::size_t i = 0; i < block::kFrames; ++i) {
      const float near = 0.5f * speech[at + i] + noise[at + i];
      const float far = 0.5f * speech[speech.size() - 1 - at - i];
      c.samples[2 * i] = near;
      c.samples[2 * i + 1] = 0.9f * near;
      p.samples[2 * i] = far;
      p.samples[2 * i + 1] = far;
    }
    capture.push_back(c);
    playback.push_back(p);
  }
  const std::size_t blocks = capture.size();
  std::printf("audio effects, %zu blocks of 20 ms (%.1f s), each run twice after %d warm-up blocks\n",
              blocks, blocks * kBlockSeconds, kWarmupBlocks);

  std::optional<Block> slot;
  const Measure baseline = measure(blocks, [&](std::size_t i) {
    slot = capture[i];
    for (float& x : slot->samples) x *= 0.5f;
  });
  report("baseline (plain gain)", baseline, baseline, 0);

  using apm_binding::config::BasicConfig;
  using apm_binding::config::GainControllerVersion;
  using apm_binding::config::NoiseSuppressionLevel;
  auto apm = apm::Apm::create(48000, true,
                              BasicConfig::pack(false, true, false, true, false,
                                                GainControllerVersion::V1, std::nullopt,
                                                NoiseSuppressionLevel::High));
  if (!apm) return 1;
  const Measure apm_cost = measure(blocks, [&](std::size_t i) {
    (*apm)->feed_playback(playback[i].samples, 40);
    slot = capture[i];
    (*apm)->process(slot);
  });
  report("apm (aec+ns+agc+hpf)", apm_cost, baseline, 0.04);

  voice_detector::vad::VadState detector;
  float mono[block::kFrames];
  volatile float sink = 0;
  const Measure detector_cost = measure(blocks, [&](std::size_t i) {
    const Block& b = capture[i];
    for (std::size_t k = 0; k < block::kFrames; ++k)
      mono[k] = (b.samples[2 * k] + b.samples[2 * k + 1]) * 0.5f * 32768.0f;
    sink = sink + detector.process_frame(std::span<const float>(mono, 480));
    sink = sink + detector.process_frame(std::span<const float>(mono + 480, 480));
  });
  report("voice detector", detector_cost, baseline, 0.015);

  vad::VadProcessor vad({vad::SensitivityRange{0.9f, 0.8f}, std::nullopt});
  const Measure vad_cost = measure(blocks, [&](std::size_t i) {
    slot = capture[i];
    vad.process(slot);
  });
  report("voice activity effect", vad_cost, baseline, 0);
  return 0;
}
