// Cost of the audio engine's two paths per stream, as real-time factors
// (processing time / audio time) over 20 s of speech, against libopus alone
// on the same audio in the same run:
//   encoder: Encoder::push + pop of 48 kHz stereo at 32 kb/s, against
//            opus_encode_float of the same blocks with the same settings;
//   decoder: Decoder::push + pop to 44.1 kHz stereo (datagram parsing, jitter
//            buffer, decoding, pipeline, resampling), against
//            opus_decode_float of the same packets.
// For the decoder it also shows where the time goes: the same path at 48 kHz
// (no converter), and libopus plus libsamplerate's medium-quality sinc
// converter alone, which the 44.1 kHz path is built on.
// Heap allocations are counted per 20 ms block after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include <opus/opus.h>
#include <samplerate.h>

#include "alloc_counter.hpp"
#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"
#include "command_line.hpp"
#include "datagram/datagram.hpp"
#include "speech.hpp"

namespace {

using namespace vesk::audio;
using pipeline::decoder::Decoder;
using pipeline::encoder::Encoder;
using pipeline::encoder::EncoderSettings;

constexpr std::size_t kWarmupBlocks = 250;  // more than the jitter buffer's 100 slots
constexpr int kRounds = 5;                   // best of, alternating ours and the baseline
constexpr double kBlockSeconds = 0.02;

struct Measure {
  double seconds = 1e300;
  double allocations_per_block = 0;
};

// Times one pass of step over all blocks; keeps the fastest pass.
template <class Step>
void time_pass(Measure& m, std::size_t blocks, Step&& step) {
  const std::size_t before = ravo_bench::allocations();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < blocks; ++i) step(i);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.seconds = std::min(m.seconds, seconds);
  m.allocations_per_block = static_cast<double>(ravo_bench::allocations() - before) / static_cast<double>(blocks);
}

void report(const char* name, const Measure& ours, const Measure& base, std::size_t blocks, double target) {
  const double audio = static_cast<double>(blocks) * kBlockSeconds;
  const double ratio = ours.seconds / base.seconds;
  std::printf("%-8s rtf %.5f  libopus alone %.5f  ratio %.3fx (target <= %.1fx %s)  allocations/block %.3f\n", name,
              ours.seconds / audio, base.seconds / audio, ratio, target, ratio <= target ? "ok" : "MISSED",
              ours.allocations_per_block);
}

OpusEncoder* baseline_encoder() {
  int error = 0;
  OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(e, OPUS_SET_VBR(0));
  opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return e;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_audio_codec\n"
    "\n"
    "Cost of the audio engine's encoder and decoder per stream, as real-time\n"
    "factors over 20 s of speech, against libopus alone on the same audio, and\n"
    "the heap allocations per 20 ms block. Needs espeak-ng and sox.\n";

int main(int argc, char** argv) {
  ravo_bench::CommandLine(argc, argv, kUsage).end();
  const std::vector<float> speech = testing::long_speech();
  if (speech.size() < 48000 * 5) {
    std::fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  // 48 kHz stereo: the right channel a little quieter and later than the left.
  std::vector<float> input(speech.size() * 2);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    input[2 * i] = speech[i];
    input[2 * i + 1] = 0.8f * (i >= 48 ? speech[i - 48] : 0.0f);
  }
  const std::size_t blocks = input.size() / block::kSamples;
  auto block_of = [&](std::size_t i) { return std::span(input).subspan((i % blocks) * block::kSamples, block::kSamples); };

  // --- encoder path ---
  EncoderSettings settings;
  settings.stereo = true;
  settings.bitrate = 32000;
  auto encoder = Encoder::create(settings, 1);
  if (!encoder.has_value()) return 1;
  std::vector<std::uint8_t> out(2048);
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < blocks; ++i) {
    encoder->push(block_of(i));
    while (auto n = *encoder->pop(out)) {
      datagrams.emplace_back(out.begin(), out.begin() + static_cast<long>(*n));
      auto parsed = weft_common::datagram::Datagram::parse(std::span(datagrams.back()).subspan(1));
      auto payload = std::get<weft_common::datagram::Datagram::Audio>(parsed->value).content.payload;
      payloads.emplace_back(payload.begin(), payload.end());
    }
  }
  for (std::size_t i = 0; i < kWarmupBlocks; ++i) {
    encoder->push(block_of(i));
    while (*encoder->pop(out)) {
    }
  }
  OpusEncoder* base_enc = baseline_encoder();
  unsigned char packet[1500];
  std::size_t bytes = 0;  // keeps the baseline's results alive
  auto base_encode = [&](std::size_t i) {
    bytes += static_cast<std::size_t>(opus_encode_float(base_enc, block_of(i).data(), 960, packet, 1500));
  };
  for (std::size_t i = 0; i < kWarmupBlocks; ++i) base_encode(i);

  Measure enc_ours, enc_base;
  std::size_t sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    time_pass(enc_base, blocks, base_encode);
    time_pass(enc_ours, blocks, [&](std::size_t i) {
      encoder->push(block_of(i));
      while (*encoder->pop(out)) ++sent;
    });
  }
  opus_encoder_destroy(base_enc);

  // --- decoder path: one datagram in and 20 ms out per step, as in a call ---
  // Time points must keep rising: every pass takes the next packets in order.
  const std::size_t packets = datagrams.size();
  const std::size_t per_pass = (packets - kWarmupBlocks) / kRounds;
  struct DecoderRun {
    Decoder decoder;
    std::vector<float> playback;
    std::size_t next = 0;
  };
  auto make_run = [&](std::uint32_t rate) {
    auto d = Decoder::create(rate, true, nullptr);
    if (!d.has_value()) std::abort();
    return DecoderRun{std::move(*d), std::vector<float>(rate / 50 * 2)};
  };
  auto step_of = [&](DecoderRun& run) {
    return [&](std::size_t) {
      if (!run.decoder.push(datagrams[run.next++ % packets]).has_value()) std::abort();
      if (!run.decoder.pop(run.playback).has_value()) std::abort();
    };
  };
  DecoderRun at44 = make_run(44100), at48 = make_run(48000);
  auto ours44 = step_of(at44), ours48 = step_of(at48);

  int error = 0;
  OpusDecoder* base_dec = opus_decoder_create(48000, 2, &error);
  OpusDecoder* plus_dec = opus_decoder_create(48000, 2, &error);
  SRC_STATE* converter = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
  std::vector<float> pcm(block::kSamples), resampled(2 * 882 + 64);
  std::size_t base_next = 0, plus_next = 0;
  auto base_step = [&](std::size_t) {
    const auto& p = payloads[base_next++ % packets];
    bytes += static_cast<std::size_t>(
        opus_decode_float(base_dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0));
  };
  auto plus_step = [&](std::size_t) {
    const auto& p = payloads[plus_next++ % packets];
    bytes += static_cast<std::size_t>(
        opus_decode_float(plus_dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0));
    SRC_DATA data{};
    data.data_in = pcm.data();
    data.data_out = resampled.data();
    data.input_frames = 960;
    data.output_frames = static_cast<long>(resampled.size() / 2);
    data.src_ratio = 44100.0 / 48000.0;
    bytes += static_cast<std::size_t>(src_process(converter, &data));
  };
  for (std::size_t i = 0; i < kWarmupBlocks; ++i) ours44(i), ours48(i), base_step(i), plus_step(i);

  Measure dec_ours, dec_48, dec_base, dec_plus;
  for (int round = 0; round < kRounds; ++round) {
    time_pass(dec_base, per_pass, base_step);
    time_pass(dec_ours, per_pass, ours44);
    time_pass(dec_48, per_pass, ours48);
    time_pass(dec_plus, per_pass, plus_step);
  }
  opus_decoder_destroy(base_dec);
  opus_decoder_destroy(plus_dec);
  src_delete(converter);
  const auto jb = at44.decoder.dump()["decoder"]["jitter_buffer"];

  std::printf("audio codec paths over %.1f s of 48 kHz stereo speech, best of %d passes\n",
              static_cast<double>(blocks) * kBlockSeconds, kRounds);
  report("encoder", enc_ours, enc_base, blocks, 1.3);
  report("decoder", dec_ours, dec_base, per_pass, 1.5);
  const double audio = static_cast<double>(per_pass) * kBlockSeconds;
  std::printf("  where the decoder's time goes: at 48 kHz (no converter) rtf %.5f = %.3fx libopus, allocations/block %.3f;\n"
              "  libopus + libsamplerate medium sinc to 44.1 kHz alone rtf %.5f = %.3fx libopus; ours / that %.3fx\n",
              dec_48.seconds / audio, dec_48.seconds / dec_base.seconds, dec_48.allocations_per_block,
              dec_plus.seconds / audio, dec_plus.seconds / dec_base.seconds, dec_ours.seconds / dec_plus.seconds);
  std::printf("  decoder played %u packets, %u concealed, %u silent steps (%zu bytes)\n",
              jb["audio_voice"].get<unsigned>(), jb["audio_lost"].get<unsigned>(),
              jb["audio_silence"].get<unsigned>(), bytes);
  return sent > 0 ? 0 : 1;
}
