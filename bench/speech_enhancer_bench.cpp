// Cost of the speech enhancer on the stored model: one mono stream on one
// thread, hop by hop, over a file of raw 48 kHz f32 samples (made by
// bench/speech_enhancer_bench.py, which also times onnxruntime on the same
// networks and prints the ratio). Heap allocations are counted per hop after a
// warm-up. Prints one JSON line.
//
//   bench_speech_enhancer INPUT.f32 [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "command_line.hpp"
#include "speech_enhancement/speech_enhancer.hpp"

namespace se = speech_enhancement;

constexpr char kUsage[] =
    "usage: bench_speech_enhancer INPUT.f32 [REPEATS]\n"
    "\n"
    "Cost of the speech enhancer on the stored model, one mono stream on one\n"
    "thread, hop by hop over INPUT.f32 (raw 48 kHz f32 samples), best of\n"
    "REPEATS (default 3) passes; one JSON line. bench/speech_enhancer_bench.py\n"
    "runs it beside onnxruntime.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine line(argc, argv, kUsage);
  const std::string path = line.value("INPUT.f32");
  const int repeats = line.more() ? line.whole("REPEATS") : 3;
  line.end();
  auto archive = se::SpeechModelArchive::default_archive();
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().text().c_str());
    return 1;
  }
  auto enhancer = se::SpeechEnhancer::create(std::move(*archive), {});
  if (!enhancer) {
    std::fprintf(stderr, "%s\n", enhancer.error().text().c_str());
    return 1;
  }
  const std::size_t hop = enhancer->hop_size();
  // No hop to time would give a real-time factor of inf.
  const std::vector<float> input = line.samples(path, hop, "hop");
  const std::size_t hops = input.size() / hop;
  std::vector<float> output(hop);
  std::size_t stage1 = 0, stage2 = 0;
  auto pass = [&](bool count) {
    for (std::size_t h = 0; h < hops; ++h) {
      auto lsnr = enhancer->process(std::span(input).subspan(h * hop, hop), output);
      if (!lsnr) {
        std::fprintf(stderr, "%s\n", lsnr.error().text().c_str());
        std::exit(1);
      }
      if (count) {
        stage1 += *lsnr >= -10.0f && *lsnr <= 30.0f;
        stage2 += *lsnr >= -10.0f && *lsnr <= 20.0f;
      }
    }
  };

  pass(true);  // warm-up, and which stages ran
  double best = 1e30;
  std::size_t allocations = 0;
  for (int r = 0; r < repeats; ++r) {
    if (!enhancer->reset()) return 1;
    const std::size_t before = ravo_bench::allocations();
    const auto start = std::chrono::steady_clock::now();
    pass(false);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    allocations += ravo_bench::allocations() - before;
  }
  const double audio = static_cast<double>(hops * hop) / 48000.0;
  std::printf(
      "{\"hops\": %zu, \"audio_seconds\": %.3f, \"seconds\": %.6f, \"rtf\": %.6f, "
      "\"allocations_per_hop\": %.4f, \"erb_dec_hops\": %zu, \"df_dec_hops\": %zu}\n",
      hops, audio, best, best / audio, static_cast<double>(allocations) / static_cast<double>(hops * repeats),
      stage1, stage2);
}
