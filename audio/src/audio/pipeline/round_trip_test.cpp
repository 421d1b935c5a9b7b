// End to end: speech through our encoder, a lossy reordering network and our
// decoder; and our packets checked by independent decoders (libopus's own
// final range, ffmpeg's native Opus decoder reading them from an Ogg file).
#include <algorithm>
#include <cmath>
#include <ostream>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio/pipeline/decoder.hpp"
#include "audio/pipeline/encoder.hpp"
#include "audio/testing/measure.hpp"
#include "speech.hpp"

namespace vesk::audio::pipeline {
namespace {

using weft_common::datagram::Datagram;

const char* kText =
    "The quick brown fox jumps over the lazy dog. Seven hundred people waited in the long queue "
    "outside the station, and the blue folder stayed on the table.";

// Speech at 16 kHz mono: espeak-ng, resampled by sox.
std::vector<float> speech_16k() {
  auto at48 = testing::speech(kText);
  EXPECT_GT(at48.size(), 48000u * 3) << "espeak-ng and sox are needed";
  return testing::sox_convert(at48, 48000, 1, 16000, 1);
}

// Envelope correlation at the best alignment: whole 20 ms blocks of lag,
// and the output's windows started 0, 5, 10 or 15 ms late, since the
// codec's and resamplers' delays are no whole number of blocks.
double envelope_match(std::span<const float> in, std::uint32_t in_rate, std::span<const float> out_mono,
                      std::uint32_t out_rate, int max_lag) {
  const auto reference = testing::envelope(in, in_rate);
  double best = -1;
  for (std::size_t quarter = 0; quarter < 4; ++quarter) {
    const auto shifted = out_mono.subspan(std::min(out_mono.size(), quarter * out_rate / 200));
    best = std::max(best, testing::best_correlation(reference, testing::envelope(shifted, out_rate), max_lag));
  }
  return best;
}

std::span<const std::uint8_t> payload_of(const Datagram& d) {
  return std::get<Datagram::Audio>(d.value).content.payload;
}

TEST(RoundTrip, SpeechSurvivesLossAndReordering) {
  const auto input = speech_16k();
  ASSERT_FALSE(input.empty());

  encoder::EncoderSettings settings;
  settings.sample_rate = 16000;
  auto enc = encoder::Encoder::create(settings, 7);
  ASSERT_TRUE(enc.has_value());
  auto dec = decoder::Decoder::create(44100, true, nullptr);
  ASSERT_TRUE(dec.has_value());

  // Capture in 20 ms pushes; each datagram leaves at its block's time.
  struct Flight {
    double arrives_ms;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Flight> network;
  std::mt19937 rng(1213);
  std::uniform_real_distribution<double> uni(0, 1);
  std::vector<std::uint8_t> buffer(2048);
  std::size_t sent = 0, dropped = 0;
  for (std::size_t at = 0, block = 0; at < input.size(); at += 320, ++block) {
    enc->push(std::span(input).subspan(at, std::min<std::size_t>(320, input.size() - at)));
    while (auto len = *enc->pop(buffer)) {
      ++sent;
      if (uni(rng) < 0.10) {
        ++dropped;
        continue;
      }
      // Up to 60 ms of jitter reorders neighbouring packets.
      network.push_back({block * 20.0 + 10 + uni(rng) * 60, {buffer.begin(), buffer.begin() + *len}});
    }
  }
  std::stable_sort(network.begin(), network.end(), [](auto& a, auto& b) { return a.arrives_ms < b.arrives_ms; });
  bool reordered = false;
  for (std::size_t i = 1; i < network.size(); ++i) {
    auto ts = [](const Flight& f) {
      auto d = Datagram::parse(std::span(f.bytes).subspan(1));
      return std::get<Datagram::Audio>(d->value).content.timestamp;
    };
    reordered = reordered || static_cast<std::int32_t>(ts(network[i]) - ts(network[i - 1])) < 0;
  }
  EXPECT_TRUE(reordered);
  EXPECT_GT(dropped, sent / 20);

  // Playback at 44.1 kHz stereo, 20 ms per step.
  std::vector<float> output;
  std::vector<float> step(882 * 2);
  std::size_t next = 0;
  const double end_ms = input.size() / 16.0 + 500;
  for (double now = 0; now < end_ms; now += 20) {
    for (; next < network.size() && network[next].arrives_ms <= now; ++next) {
      ASSERT_TRUE(dec->push(network[next].bytes).has_value());
    }
    ASSERT_TRUE(dec->pop(step).has_value());
    output.insert(output.end(), step.begin(), step.end());
  }

  const double r = envelope_match(input, 16000, testing::channel(output, 2, 0), 44100, 20);
  RecordProperty("envelope_correlation", std::to_string(r));
  EXPECT_GE(r, 0.9);
  const auto jb = dec->dump()["decoder"]["jitter_buffer"];
  EXPECT_GT(jb["audio_lost"].get<int>(), 0);
  EXPECT_GT(jb["audio_lost_fec"].get<int>(), 0);
}

// --- Ogg encapsulation of Opus packets ----------------------------------------

std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xff];
  return crc;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One packet per page.
void ogg_page(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet, std::uint8_t flags,
              std::uint64_t granule, std::uint32_t sequence) {
  std::vector<std::uint8_t> page = {'O', 'g', 'g', 'S', 0, flags};
  put_le(page, granule, 8);
  put_le(page, 0x5653454b, 4);  // stream serial
  put_le(page, sequence, 4);
  put_le(page, 0, 4);  // CRC, filled below
  std::vector<std::uint8_t> lacing(packet.size() / 255, 255);
  lacing.push_back(static_cast<std::uint8_t>(packet.size() % 255));
  page.push_back(static_cast<std::uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), packet.begin(), packet.end());
  const std::uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  out.insert(out.end(), page.begin(), page.end());
}

std::vector<std::uint8_t> ogg_opus(const std::vector<std::vector<std::uint8_t>>& packets, std::uint16_t pre_skip) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
  put_le(head, pre_skip, 2);
  put_le(head, 48000, 4);
  put_le(head, 0, 2);  // output gain
  head.push_back(0);   // channel mapping family 0: mono or stereo
  ogg_page(out, head, 0x02, 0, 0);
  const std::string vendor = "vesk";
  std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(tags, vendor.size(), 4);
  tags.insert(tags.end(), vendor.begin(), vendor.end());
  put_le(tags, 0, 4);
  ogg_page(out, tags, 0, 0, 1);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ogg_page(out, packets[i], i + 1 == packets.size() ? 0x04 : 0, 960 * (i + 1), static_cast<std::uint32_t>(i + 2));
  }
  return out;
}

struct PeerCase {
  std::string name;
  encoder::EncoderSettings settings;
  // ffmpeg 5.1's native decoder mis-decodes stereo SILK frames that carry
  // in-band FEC (LBRR) data, which libopus writes when packet loss is expected:
  // packets from plain libopus with those settings come out as noise there
  // too. Those streams are checked against libopus only.
  bool ffmpeg = true;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

encoder::EncoderSettings settings_of(bool stereo, bool voip, std::int32_t bitrate, std::int32_t loss) {
  encoder::EncoderSettings s;
  s.sample_rate = 48000;
  s.stereo = stereo;
  s.application_voip = voip;
  s.bitrate = bitrate;
  s.packet_loss_perc = loss;
  return s;
}

struct IndependentPeer : ::testing::TestWithParam<PeerCase> {};

// Our packets, as the encoder puts them into datagrams: libopus's decoder
// ends every packet in the range coder state our encoder ended it in, and
// ffmpeg's own Opus decoder (not libopus) reads them from an Ogg file back to
// the sound that went in.
TEST_P(IndependentPeer, DecodesOurPackets) {
  const PeerCase& c = GetParam();
  const auto speech = testing::speech(kText);
  ASSERT_GT(speech.size(), 48000u * 3);
  std::vector<float> input;
  if (c.settings.stereo) {
    for (float v : speech) input.insert(input.end(), {v, 0.5f * v});
  } else {
    input = speech;
  }
  const std::size_t step = c.settings.stereo ? 1920 : 960;

  auto enc = encoder::Encoder::create(c.settings, 7);
  ASSERT_TRUE(enc.has_value());
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint32_t> ranges;
  std::vector<std::uint8_t> buffer(2048);
  for (std::size_t at = 0; at < input.size(); at += step) {
    enc->push(std::span(input).subspan(at, std::min(step, input.size() - at)));
    while (auto len = *enc->pop(buffer)) {
      auto parsed = Datagram::parse(std::span(buffer).subspan(1, *len - 1));
      ASSERT_TRUE(parsed.has_value());
      auto payload = payload_of(*parsed);
      packets.emplace_back(payload.begin(), payload.end());
      ranges.push_back(enc->codec().final_range());
    }
  }
  ASSERT_GT(packets.size(), 150u);

  int error = 0;
  OpusDecoder* ref = opus_decoder_create(48000, 2, &error);
  ASSERT_NE(ref, nullptr);
  std::vector<float> reference;
  std::vector<float> frame(1920);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(opus_decode_float(ref, packets[i].data(), static_cast<opus_int32>(packets[i].size()), frame.data(),
                                960, 0),
              960);
    opus_uint32 range = 0;
    opus_decoder_ctl(ref, OPUS_GET_FINAL_RANGE(&range));
    ASSERT_EQ(range, ranges[i]) << "packet " << i;
    reference.insert(reference.end(), frame.begin(), frame.end());
  }
  opus_decoder_destroy(ref);
  if (!c.ffmpeg) return;

  const int lookahead = enc->codec().dump()["opus"]["lookahead"].get<int>();
  testing::ScratchDir dir("ogg_" + c.name);
  const auto ogg = dir.path() / "ours.opus", raw = dir.path() / "ffmpeg.f32";
  testing::write_file(ogg, ogg_opus(packets, static_cast<std::uint16_t>(lookahead)));
  ASSERT_TRUE(testing::run("ffmpeg -v error -y -c:a opus -i " + ogg.string() + " -f f32le -ac 2 -ar 48000 " +
                           raw.string()));
  const auto decoded = testing::floats_of(testing::read_file(raw));
  ASSERT_GT(decoded.size(), speech.size());

  const double r = envelope_match(speech, 48000, testing::channel(decoded, 2, 0), 48000, 5);
  RecordProperty("envelope_correlation", std::to_string(r));
  EXPECT_GE(r, 0.9);

  // The two decoders roughly agree on the waveform too (ffmpeg has removed
  // the pre-skip); they are not bit-exact on SILK frames.
  double err = 0, sig = 0;
  const std::size_t skip = static_cast<std::size_t>(lookahead) * 2;
  for (std::size_t i = 0; i + skip < reference.size() && i < decoded.size(); ++i) {
    const double d = decoded[i] - reference[i + skip];
    err += d * d;
    sig += double(reference[i + skip]) * reference[i + skip];
  }
  const double snr = 10 * std::log10(sig / std::max(err, 1e-30));
  RecordProperty("ffmpeg_vs_libopus_snr_db", std::to_string(snr));
  EXPECT_GT(snr, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, IndependentPeer,
    ::testing::Values(PeerCase{"voice_mono_default", settings_of(false, true, 32000, 15), false},
                      PeerCase{"voice_mono_no_expected_loss", settings_of(false, true, 32000, 0)},
                      PeerCase{"music_stereo_default", settings_of(true, false, 128000, 15), false},
                      PeerCase{"music_stereo_no_expected_loss", settings_of(true, false, 128000, 0)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::audio::pipeline
