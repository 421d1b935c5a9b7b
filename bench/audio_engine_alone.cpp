// The C++ half of bench/audio_python_bench.py: the engine's encoder and
// decoder on their own, timed per 20 ms block exactly as the script times
// RavoEncoder and RavoDecoder on the same samples.
//
//   bench_audio_engine_alone SAMPLES   (raw f32 mono at 48 kHz)
//
// Encoder: default settings (48 kHz mono voice, 32 kb/s); one pass to warm
// up, then a timed pass of push(20 ms) + pop until nothing is left. Decoder:
// a fresh decoder warmed up on the first pass's datagrams, then another fresh
// one timed on them, push(one datagram) + pop(960 samples) per block. Prints
// one JSON line with the seconds per block of each.
#include <chrono>
#include <cstdio>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"
#include "command_line.hpp"

namespace {

using namespace vesk::audio::pipeline;
constexpr std::size_t kBlock = 960;

template <class Pass>
double seconds_of(Pass&& pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_audio_engine_alone SAMPLES\n"
    "\n"
    "The engine's encoder and decoder on their own, per 20 ms block, over\n"
    "SAMPLES (raw f32 mono at 48 kHz); one JSON line. bench/audio_python_bench.py\n"
    "runs it.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine line(argc, argv, kUsage);
  const std::string path = line.value("SAMPLES");
  line.end();
  const std::vector<float> samples = line.samples(path, kBlock, "block");
  const std::size_t blocks = samples.size() / kBlock;

  auto encoder = encoder::Encoder::create({}, 0);
  if (!encoder.has_value()) return 1;
  std::vector<std::uint8_t> out(2048);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < blocks; ++i) {
    encoder->push(std::span(samples).subspan(i * kBlock, kBlock));
    while (auto n = *encoder->pop(out)) datagrams.emplace_back(out.begin(), out.begin() + static_cast<long>(*n));
  }
  std::size_t sent = 0;
  const double encoding = seconds_of([&] {
    for (std::size_t i = 0; i < blocks; ++i) {
      encoder->push(std::span(samples).subspan(i * kBlock, kBlock));
      while (*encoder->pop(out)) ++sent;
    }
  });

  std::vector<float> playback(kBlock);
  auto play = [&](decoder::Decoder& d) {
    for (const auto& datagram : datagrams) {
      if (!d.push(datagram).has_value() || !d.pop(playback).has_value()) std::abort();
    }
  };
  auto warm = decoder::Decoder::create(48000, false, nullptr);
  auto timed = decoder::Decoder::create(48000, false, nullptr);
  if (!warm.has_value() || !timed.has_value()) return 1;
  play(*warm);
  const double decoding = seconds_of([&] { play(*timed); });

  std::printf("{\"encoder\": %.9f, \"decoder\": %.9f, \"blocks\": %zu, \"datagrams\": %zu}\n",
              encoding / static_cast<double>(blocks), decoding / static_cast<double>(datagrams.size()), blocks,
              sent);
  return 0;
}
