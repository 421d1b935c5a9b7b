/*
 * Tests AudioEncoder and AudioDecoder against libopus used directly. The encoder tests check the
 * random start values, the sequence wrap, the codec settings that dump reports, refused settings,
 * and the clipping of very loud blocks. The decoder tests push packets into the jitter buffer and
 * compare each pop, sample for sample, with a reference libopus decoder driven by hand. Fixed
 * makes the encoder's random draws predictable, tone builds stereo sine blocks, and entry turns an
 * EncodedPacket into a jitter entry.
 */
#include "audio/opus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

namespace vesk::audio::opus {
namespace {

// Block index holds part of one continuous 0.3-amplitude sine at 48 kHz, with the same value on
// both channels. Time runs from index * kFrames + i, so tone(0) then tone(1) joins without a phase
// jump.
Block tone(int index, float freq = 440.0f) {
  Block b;
  for (std::size_t i = 0; i < block::kFrames; ++i) {
    float v = 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * freq *
                              static_cast<float>(index * block::kFrames + i) / 48000.0f);
    b.samples[2 * i] = v;
    b.samples[2 * i + 1] = v;
  }
  return b;
}

// Hands out the given 32-bit values, little-endian, one per draw.
class Fixed : public weft_common::random::RandomSource {
 public:
  explicit Fixed(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  // Each call uses up one value, and at() throws once the values run out. The value's four
  // little-endian bytes repeat over the span, so 0x80000000 fills 00 00 00 80.
  bool try_fill(std::span<std::uint8_t> out) override {
    const std::uint32_t v = values_.at(next_++);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i % 4)));
    return true;
  }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t next_ = 0;
};

// Uses the system random source, so the two encoders differ only with overwhelming probability,
// since two 32-bit draws can collide.
TEST(AudioEncoder, StartsAtUnrelatedRandomValues) {
  auto a = AudioEncoder::create({});
  auto b = AudioEncoder::create({});
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->timestamp(), b->timestamp());
  EXPECT_NE(a->sequence_number(), b->sequence_number());
  EXPECT_TRUE(a->is_silent());
}

TEST(AudioEncoder, SequenceRisesByOneAndWraps) {
  // The timestamp is drawn first, so 5000 becomes the timestamp and 0xffffffff the sequence
  // number. The second encode shows the wrap to 0, after which the encoder holds 1.
  Fixed random({5000, 0xffffffffu});
  auto enc = AudioEncoder::create({}, random);
  ASSERT_TRUE(enc.has_value());
  Block silence;
  // A block flagged silent goes out with end_of_spurt set; the tone that follows does not.
  silence.silent = true;
  auto first = enc->encode(silence);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence_number, 0xffffffffu);
  EXPECT_EQ(first->timestamp, 5000u);
  EXPECT_TRUE(first->end_of_spurt);
  EXPECT_GT(first->payload.size(), 0u);
  EXPECT_LE(first->payload.size(), AudioEncoder::kMaxPacket);
  auto second = enc->encode(tone(0));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sequence_number, 0u);
  EXPECT_EQ(second->timestamp, 5000u);  // advancing is the pipeline's job
  EXPECT_FALSE(second->end_of_spurt);
  EXPECT_EQ(enc->sequence_number(), 1u);
}

TEST(AudioEncoder, ConfiguresTheCodecAndDumpsIt) {
  // The timestamp 0x80000000 shows up in dump as the signed -2147483648, just like the sequence
  // number.
  Fixed random({0x80000000u, 7});
  auto enc = AudioEncoder::create({10, 24000, true}, random);
  ASSERT_TRUE(enc.has_value());
  const nlohmann::json d = enc->dump();
  EXPECT_EQ(d["timestamp"], -2147483648LL);
  EXPECT_EQ(d["sequence_number"], 7);
  EXPECT_EQ(d["is_silent"], true);
  const auto& o = d["opus"];
  // dump reports the bitrate as a string; vbr false reflects the constant-bitrate setting.
  EXPECT_EQ(o["bitrate"], "Bits(24000)");
  EXPECT_EQ(o["signal"], "Voice");
  EXPECT_EQ(o["vbr"], false);
  EXPECT_EQ(o["vbr_constraint"], false);
  EXPECT_EQ(o["packet_loss_perc"], 10);
  EXPECT_EQ(o["sample_rate"], 48000);
  // Codecs that refuse FEC mode 2 are configured with mode 1.
  EXPECT_TRUE(o["inband_fec"] == 1 || o["inband_fec"] == 2);
  EXPECT_TRUE(o["lookahead"].is_number());

  // Only the signal is checked here: application_voip false is reported as "Music", and 0 percent
  // loss with 128000 bit/s is accepted.
  auto music = AudioEncoder::create({0, 128000, false});
  ASSERT_TRUE(music.has_value());
  EXPECT_EQ(music->dump()["opus"]["signal"], "Music");
}

TEST(AudioEncoder, RefusedSettingsAreCodecErrors) {
  // Each refused setting comes back from create as the failing opus_encoder_ctl call and its
  // OPUS_BAD_ARG code, not as an exception.
  auto bad_rate = AudioEncoder::create({15, -5, true});
  ASSERT_FALSE(bad_rate.has_value());
  EXPECT_EQ(bad_rate.error().text(), "opus_encoder_ctl: invalid argument");
  auto bad_loss = AudioEncoder::create({101, 32000, true});
  ASSERT_FALSE(bad_loss.has_value());
  EXPECT_EQ(bad_loss.error().code, OPUS_BAD_ARG);
  // libopus reads these two as its automatic and maximum settings; a bitrate
  // is a plain bit count (callers passing 32-bit unsigned values reach them).
  for (std::int32_t special : {OPUS_AUTO, OPUS_BITRATE_MAX}) {
    // Both special values are reported exactly like an out-of-range bitrate.
    auto refused = AudioEncoder::create({15, special, true});
    ASSERT_FALSE(refused.has_value()) << special;
    EXPECT_EQ(refused.error().text(), "opus_encoder_ctl: invalid argument");
  }
}

// Far beyond full scale (samples at 16-bit PCM scale, or an effect's
// runaway gain) a block is heard as the codec's clipped full scale: the same
// packets as the tone clipped at +-2, where libopus on its own sends silence.
class LoudBlocks : public ::testing::TestWithParam<float> {};

// Two encoders built from the same draws start in the same state. The loud block and its clamp to
// +-2 must therefore give byte-identical packets. A separate libopus decoder then checks that what
// comes out reaches a peak above 0.9 rather than silence.
TEST_P(LoudBlocks, AreClippedNotSilenced) {
  const float amplitude = GetParam();
  Fixed random_loud({1, 2});
  Fixed random_clipped({1, 2});
  auto loud = AudioEncoder::create({}, random_loud);
  auto clipped = AudioEncoder::create({}, random_clipped);
  ASSERT_TRUE(loud.has_value() && clipped.has_value());
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  ASSERT_NE(dec, nullptr);
  std::array<float, block::kSamples> heard{};
  float peak = 0.0f;
  for (int i = 0; i < 5; ++i) {
    Block louder = tone(i);
    Block reference = louder;
    for (std::size_t s = 0; s < block::kSamples; ++s) {
      const float v = louder.samples[s];
      // Rescales the 0.3-amplitude tone to the parameter's amplitude. Zero stays zero because 0
      // times infinity is NaN in the infinity case.
      louder.samples[s] = v == 0.0f ? 0.0f : v / 0.3f * amplitude;  // no 0 x inf
      // The block the encoder should effectively see after its own clip at kClip.
      reference.samples[s] = std::clamp(louder.samples[s], -2.0f, 2.0f);
    }
    auto a = loud->encode(louder);
    ASSERT_TRUE(a.has_value());
    const std::vector<std::uint8_t> got(a->payload.begin(), a->payload.end());
    auto b = clipped->encode(reference);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(got, std::vector<std::uint8_t>(b->payload.begin(), b->payload.end())) << "block " << i;
    // Decoding every block in turn on one decoder keeps its state continuous.
    ASSERT_EQ(opus_decode_float(dec, got.data(), static_cast<opus_int32>(got.size()), heard.data(), 960, 0), 960);
    for (float v : heard) peak = std::max(peak, std::abs(v));
  }
  opus_decoder_destroy(dec);
  EXPECT_GT(peak, 0.9f);
}

// 2000 is well above the RMS of about 720 at which libopus clears a frame. 1e30 squares to
// infinity in float, and infinity itself is the extreme case.
INSTANTIATE_TEST_SUITE_P(AudioEncoder, LoudBlocks,
                         ::testing::Values(2000.0f, 1e30f, std::numeric_limits<float>::infinity()));

// Stream id 0, with the unsigned sequence number and timestamp reinterpreted as signed 32-bit. The
// final 100 ms matches what Decoder::push passes.
jitter::JitterEntry entry(const EncodedPacket& p) {
  return {0, static_cast<std::int32_t>(p.sequence_number), static_cast<std::int32_t>(p.timestamp), p.payload,
          p.end_of_spurt, std::chrono::milliseconds(100)};
}

// Popping from an empty buffer overwrites the whole block, including the 1.0 at sample 3, and
// counts one audio_silence step. The sequence number dumps as null because no packet has arrived.
TEST(AudioDecoder, FreshDecoderPlaysSilence) {
  auto dec = AudioDecoder::create();
  ASSERT_TRUE(dec.has_value());
  Block out;
  out.samples[3] = 1.0f;
  ASSERT_TRUE(dec->pop(out).has_value());
  EXPECT_TRUE(out.silent);
  EXPECT_EQ(out.samples[3], 0.0f);
  const nlohmann::json d = dec->dump();
  EXPECT_TRUE(d["sequence_number"].is_null());
  EXPECT_EQ(d["is_silent"], true);
  EXPECT_EQ(d["jitter_buffer"]["audio_silence"], 1);
  EXPECT_EQ(d["opus"]["sample_rate"], 48000);
}

// A lost frame is rebuilt from the next packet's redundancy data and that
// packet is then decoded at its own step: sample for sample what libopus
// gives when driven by hand the same way.
TEST(AudioDecoder, LossUsesTheNextPacketsFecThenDecodesIt) {
  // Sets a 30 percent expected loss, which the FEC is tuned for. Frame 3 is later rebuilt from
  // packet 4's FEC data.
  auto enc = AudioEncoder::create({30, 32000, true});
  ASSERT_TRUE(enc.has_value());
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<EncodedPacket> meta;
  for (int i = 0; i < 6; ++i) {
    // Does the encoder pipeline's part by hand, so each packet's timestamp is one block after the
    // previous one.
    enc->set_silent(false);
    enc->advance_timestamp();
    auto p = enc->encode(tone(i, 300.0f + 50.0f * i));
    ASSERT_TRUE(p.has_value());
    packets.emplace_back(p->payload.begin(), p->payload.end());
    meta.push_back(*p);
    // The payload points into the encoder's buffer and would be stale after the next encode, so
    // the bytes were copied into packets and meta keeps only the numbers.
    meta.back().payload = {};
  }
  auto dec = AudioDecoder::create();
  ASSERT_TRUE(dec.has_value());
  int error = 0;
  OpusDecoder* ref = opus_decoder_create(48000, 2, &error);
  ASSERT_NE(ref, nullptr);
  std::array<float, block::kSamples> want{};
  Block out;
  // Packets arrive one per step; frame 3 never does. Step s plays frame s - 1.
  for (int step = 0; step <= 6; ++step) {
    // Step 3 skips packet 3. Step 6 pushes nothing and only drains frame 5.
    if (step < 6 && step != 3) {
      EncodedPacket p = meta[step];
      p.payload = packets[step];
      dec->jitter_buffer().push(entry(p));
    }
    ASSERT_TRUE(dec->pop(out).has_value());
    if (step == 0) {
      EXPECT_TRUE(out.silent);
      continue;
    }
    const int frame = step - 1;
    EXPECT_FALSE(out.silent);
    // For frame 3 the reference decodes packet 4 with decode_fec = 1, which is the FEC rebuild;
    // packet 4 is then decoded normally at the next step. Since ref follows the same calls, the
    // samples and the final range must match exactly.
    const auto& src = frame == 3 ? packets[4] : packets[frame];
    ASSERT_EQ(opus_decode_float(ref, src.data(), static_cast<opus_int32>(src.size()), want.data(), 960,
                                frame == 3 ? 1 : 0),
              960);
    ASSERT_EQ(out.samples, want) << "frame " << frame;
    opus_uint32 range = 0;
    opus_decoder_ctl(ref, OPUS_GET_FINAL_RANGE(&range));
    EXPECT_EQ(dec->final_range(), range) << "frame " << frame;
  }
  opus_decoder_destroy(ref);
  const nlohmann::json d = dec->dump();
  // Exactly one loss is counted, and it was rebuilt from FEC rather than concealed. The last
  // sequence number dumps as signed.
  EXPECT_EQ(d["jitter_buffer"]["audio_lost_fec"], 1);
  EXPECT_EQ(d["jitter_buffer"]["packets_lost"], 1);
  EXPECT_EQ(d["sequence_number"], static_cast<std::int32_t>(meta[5].sequence_number));
  EXPECT_EQ(d["is_silent"], false);
}

// The tone packet opens a spurt. The first two pops cover the one-step delay and the packet
// itself, so the third finds nothing queued.
TEST(AudioDecoder, ConcealsALossWithoutAFollowingPacket) {
  auto enc = AudioEncoder::create({});
  auto dec = AudioDecoder::create();
  ASSERT_TRUE(enc.has_value() && dec.has_value());
  auto p = enc->encode(tone(0));
  ASSERT_TRUE(p.has_value());
  dec->jitter_buffer().push(entry(*p));
  Block out;
  ASSERT_TRUE(dec->pop(out).has_value());
  ASSERT_TRUE(dec->pop(out).has_value());
  ASSERT_TRUE(dec->pop(out).has_value());  // nothing queued, inside the spurt: concealment
  EXPECT_FALSE(out.silent);
  EXPECT_EQ(dec->dump()["jitter_buffer"]["audio_lost"], 1);
}

TEST(AudioDecoder, MalformedPacketIsACodecError) {
  auto dec = AudioDecoder::create();
  ASSERT_TRUE(dec.has_value());
  const std::uint8_t junk[] = {0xff, 0xff, 0xff};  // code 3 with an impossible frame count
  // Sequence number 1 and timestamp 3600. The first pop is the delay step, and the second decodes
  // the junk.
  dec->jitter_buffer().push({0, 1, 3600, junk, false, std::chrono::milliseconds(100)});
  Block out;
  ASSERT_TRUE(dec->pop(out).has_value());
  auto r = dec->pop(out);
  ASSERT_FALSE(r.has_value());
  // rfind(..., 0) == 0 is a prefix check; everything after the prefix is libopus's description.
  EXPECT_EQ(r.error().text().rfind("opus_decode_float: ", 0), 0u);
}

}  // namespace
}  // namespace vesk::audio::opus
