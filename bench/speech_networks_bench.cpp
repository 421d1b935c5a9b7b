// Per-frame cost of the speech enhancer's three networks run by our runtime
// from the stored archive: every frame runs enc, then erb_dec and df_dec on its
// outputs (the enhancer's most expensive case). Inputs are seeded random
// features. Prints one JSON line: microseconds per frame of each network and
// in all, and heap allocations per frame after a warm-up. One thread.
// speech_networks_bench.py runs it beside onnxruntime and prints the ratios.
//
//   bench_speech_networks [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "command_line.hpp"
#include "speech_enhancement/archive.hpp"
#include "speech_enhancement/network.hpp"

namespace se = speech_enhancement;

namespace {

using Clock = std::chrono::steady_clock;

struct Net {
  se::nn::NetworkState state;
  std::vector<std::vector<float>> outputs;
  double seconds = 0;

  explicit Net(std::shared_ptr<const se::nn::Network> network) : state(network) {
    for (const auto& info : network->outputs()) outputs.emplace_back(info.size);
  }
  std::vector<float>& out(std::size_t i) { return outputs[i]; }

  void run(std::initializer_list<const std::vector<float>*> inputs) {
    std::span<const float> in[8];
    std::span<float> out_spans[8];
    std::size_t n = 0;
    for (const auto* v : inputs) in[n++] = *v;
    for (std::size_t i = 0; i < outputs.size(); ++i) out_spans[i] = outputs[i];
    const auto start = Clock::now();
    auto r = state.run(std::span(in, n), std::span(out_spans, outputs.size()));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      std::exit(1);
    }
  }
};

}  // namespace

constexpr char kUsage[] =
    "usage: bench_speech_networks [FRAMES]\n"
    "\n"
    "Per-frame cost of the speech enhancer's three networks run by our runtime\n"
    "over FRAMES (default 1000) seeded random frames; one JSON line.\n"
    "bench/speech_networks_bench.py runs it beside onnxruntime.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine line(argc, argv, kUsage);
  const int frames = line.more() ? line.whole("FRAMES") : 1000;
  line.end();
  constexpr int kWarmup = 50;
  auto archive = se::SpeechModelArchive::default_archive();
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().text().c_str());
    return 1;
  }
  auto load = [](const std::vector<std::uint8_t>& image) {
    auto network = se::nn::Network::load(image);
    if (!network) {
      std::fprintf(stderr, "%s\n", network.error().text().c_str());
      std::exit(1);
    }
    return *network;
  };
  Net enc(load(archive->enc)), erb_dec(load(archive->erb_dec)), df_dec(load(archive->df_dec));

  // Features as the enhancer makes them: normalised ERB levels, unit-normalised spectra.
  std::mt19937 rng(20240519);
  std::uniform_real_distribution<float> erb_level(-1.2f, 0.6f);
  std::normal_distribution<float> spectrum(0.0f, 1.0f);
  const int total = frames + kWarmup;
  std::vector<std::vector<float>> feat_erb(total, std::vector<float>(32));
  std::vector<std::vector<float>> feat_spec(total, std::vector<float>(192));
  for (int t = 0; t < total; ++t) {
    for (auto& v : feat_erb[t]) v = erb_level(rng);
    for (auto& v : feat_spec[t]) v = spectrum(rng);
  }

  std::size_t allocations = 0;
  for (int t = 0; t < total; ++t) {
    if (t == kWarmup) {
      enc.seconds = erb_dec.seconds = df_dec.seconds = 0;
      allocations = ravo_bench::allocations();
    }
    enc.run({&feat_erb[t], &feat_spec[t]});
    // enc gives e0, e1, e2, e3, emb, c0, lsnr.
    erb_dec.run({&enc.out(4), &enc.out(3), &enc.out(2), &enc.out(1), &enc.out(0)});
    df_dec.run({&enc.out(4), &enc.out(5)});
  }
  allocations = ravo_bench::allocations() - allocations;
  const double us = 1e6 / frames;
  std::printf(
      "{\"frames\": %d, \"enc_us\": %.2f, \"erb_dec_us\": %.2f, \"df_dec_us\": %.2f, "
      "\"total_us\": %.2f, \"allocations_per_frame\": %.3f}\n",
      frames, enc.seconds * us, erb_dec.seconds * us, df_dec.seconds * us,
      (enc.seconds + erb_dec.seconds + df_dec.seconds) * us,
      static_cast<double>(allocations) / frames);
  return 0;
}
