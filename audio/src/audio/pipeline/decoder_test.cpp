/*
 * Drives Decoder with datagrams built from weft_common types, serialized after the zero prefix
 * byte that push expects. It covers rejected inputs, reports of position changes, a fresh
 * decoder's silence, the bounds of the output rate, a pipeline that holds back every block, and a
 * round trip from the Encoder pipeline with one datagram lost.
 */
#include "audio/pipeline/decoder.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "audio/pipeline/encoder.hpp"

namespace vesk::audio::pipeline::decoder {
namespace {

using weft_common::datagram::Datagram;
using weft_common::datagram::MediaHeader;
using weft_common::position::Position;

// The vector starts with the zero prefix byte, and VecSink appends the serialized datagram after
// it.
std::vector<std::uint8_t> bytes_of(const Datagram& d) {
  std::vector<std::uint8_t> out{0};
  weft_common::codec::VecSink sink(out);
  EXPECT_TRUE(d.serialize(sink).has_value());
  return out;
}

MediaHeader header(std::initializer_list<Position> positions, std::uint32_t peer = 9) {
  MediaHeader h;
  h.peer_id = peer;
  for (const auto& p : positions) h.positions.push_back(p);
  return h;
}

// A null log turns jitter logging off, whatever the environment says.
Decoder make(std::uint32_t rate = 48000, bool stereo = true) {
  auto d = Decoder::create(rate, stereo, nullptr);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

TEST(Decoder, RefusesWhatIsNoMediaDatagram) {
  Decoder dec = make();
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  Datagram socket;
  socket.value = Datagram::Socket{{}, {}};
  // Empty bytes and a prefix of 1 both fail the prefix check before anything is parsed.
  for (const Case& c : {Case{{}, "failed to decode packet; h3 frame id must be zero"},
                        Case{{1, 0, 0x90}, "failed to decode packet; h3 frame id must be zero"},
                        Case{bytes_of(socket), "failed to decode packet; not a media datagram"}}) {
    auto r = dec.push(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A zero prefix followed by bytes the parser rejects. Only the start of the text is fixed, since
  // the rest is the parser's.
  auto garbage = dec.push(std::vector<std::uint8_t>{0, 1, 0xc1});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().text().rfind("failed to decode packet; ", 0), 0u);

  // A newer sender's kind is ignored.
  Datagram media;
  media.value = Datagram::Media{header({Position::origin(2)})};
  // True, because the positions change from the initially empty list.
  ASSERT_TRUE(*dec.push(bytes_of(media)));
  auto unknown = dec.push(std::vector<std::uint8_t>{0, 7});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
  // After the ignored datagram, the peer id and channel 2's bit (0x4) are still those of the media
  // datagram.
  EXPECT_EQ(dec.peer_id(), 9u);
  EXPECT_EQ(dec.active_channels(), 0x4u);
}

TEST(Decoder, ReportsPositionChanges) {
  Decoder dec = make();
  const std::uint8_t payload[] = {0xfc, 0xff, 0xfe};  // a valid Opus packet (comfort silence)
  Datagram a;
  weft_common::datagram::audio::AudioContent content;
  content.payload = payload;
  content.sequence_number = 1;
  content.timestamp = 5400;
  a.value = Datagram::Audio{header({Position::origin(0)}), content};
  // The same datagram pushed twice reports a change only the first time. Both audio packets still
  // enter the jitter buffer, which is why packets_seen is 2 at the end.
  EXPECT_TRUE(*dec.push(bytes_of(a)));
  EXPECT_FALSE(*dec.push(bytes_of(a)));
  Datagram moved;
  moved.value = Datagram::Media{header({*Position::make(1, 0.5f, 0, 0), Position::origin(5)})};
  EXPECT_TRUE(*dec.push(bytes_of(moved)));
  EXPECT_EQ(dec.active_channels(), 0x22u);
  Datagram none;
  none.value = Datagram::Media{header({})};
  // An empty list differs from the previous one, so the push reports a change and clears every
  // bit.
  EXPECT_TRUE(*dec.push(bytes_of(none)));
  EXPECT_TRUE(dec.positions().empty());
  EXPECT_EQ(dec.active_channels(), 0u);
  // Still the stream id of the audio content, which was never set.
  EXPECT_EQ(dec.stream_id(), 0u);
  EXPECT_EQ(dec.dump()["decoder"]["jitter_buffer"]["packets_seen"], 2);
}

TEST(Decoder, FreshDecoderPlaysSilence) {
  Decoder dec = make();
  // 480 floats is less than one 20 ms block at 48 kHz whatever the layout, yet pop fills all of it
  // with zeros.
  std::vector<float> out(480, 1.0f);
  auto r = dec.pop(out);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(dec.is_silent());
  const auto d = dec.dump();
  EXPECT_EQ(d["sample_rate"], 48000);
  EXPECT_EQ(d["stereo"], true);
  EXPECT_EQ(d["pipeline"], nlohmann::json::array());
  EXPECT_TRUE(d["decoder"]["sequence_number"].is_null());
}

TEST(Decoder, TakesExactlyTheRatesTheResamplerConverts) {
  // The rates just outside those accepted below: 187 against 188, and 12,288,001 against
  // 12,288,000, plus 0.
  for (std::uint32_t rate : {0u, 187u, 12'288'001u}) {
    auto dec = Decoder::create(rate, false, nullptr);
    ASSERT_FALSE(dec.has_value()) << rate;
    EXPECT_EQ(dec.error().kind, DecoderError::Kind::SampleRate);
    EXPECT_EQ(dec.error().text(), resampler::unsupported_rate_text(rate));
  }
  for (std::uint32_t rate : {188u, 12'288'000u}) {
    Decoder dec = make(rate, false);
    // rate / 50 floats is 20 ms of mono output.
    std::vector<float> out(rate / 50);
    EXPECT_TRUE(dec.pop(out).has_value()) << rate;
  }
}

class HoldAll : public effect::CustomEffect {
 public:
  // Empties every slot, so no block ever leaves the pipeline.
  void process(std::optional<block::Block>& slot) override { slot.reset(); }
  nlohmann::json dump() const override { return nlohmann::json::object(); }
};

TEST(Decoder, PipelineThatHoldsEverythingFailsAfterAHundredSteps) {
  Decoder dec = make();
  ASSERT_TRUE(dec.pipeline()->insert(0, std::make_unique<HoldAll>()).has_value());
  std::vector<float> out(960);
  auto r = dec.pop(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to decode packet; pipeline processing failed to finish!");
  // Each of the 100 attempts spent one jitter step, and each played silence from the empty buffer.
  EXPECT_EQ(dec.dump()["decoder"]["jitter_buffer"]["audio_silence"], 100);
}

// Our encoder's datagrams play back through the decoder: the timeline,
// the silence flag and the concealment of a lost packet.
TEST(Decoder, PlaysTheEncodersDatagrams) {
  // The 3 given here comes back as the decoder's peer id.
  auto enc = encoder::Encoder::create({}, 3);
  ASSERT_TRUE(enc.has_value());
  Decoder dec = make(16000, false);
  // Ten times 960 samples come out as ten datagrams, so the encoder takes them as ten 20 ms
  // blocks.
  std::vector<float> tone(960 * 10);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(0.06f * static_cast<float>(i));
  enc->push(tone);
  std::vector<std::uint8_t> buffer(2048);
  std::vector<std::vector<std::uint8_t>> datagrams;
  while (auto len = *enc->pop(buffer)) datagrams.emplace_back(buffer.begin(), buffer.begin() + *len);
  ASSERT_EQ(datagrams.size(), 10u);
  // One datagram arrives per 20 ms step; the fifth is lost on the way.
  std::vector<float> out(320);  // 20 ms at 16 kHz
  int voiced = 0;
  // After the ten arrival steps, four more pops drain what is still queued.
  for (std::size_t step = 0; step < 14; ++step) {
    if (step < datagrams.size() && step != 4) {
      ASSERT_TRUE(dec.push(datagrams[step]).has_value());
    }
    auto silent = dec.pop(out);
    ASSERT_TRUE(silent.has_value());
    if (!*silent) ++voiced;
  }
  EXPECT_GE(voiced, 10);
  const auto jb = dec.dump()["decoder"]["jitter_buffer"];
  // Ten datagrams were sent; the nine that arrived were processed and the missing one was counted
  // lost.
  EXPECT_EQ(jb["packets_processed"], 9);
  EXPECT_EQ(jb["packets_lost"], 1);
  EXPECT_EQ(dec.peer_id(), 3u);
}

}  // namespace
}  // namespace vesk::audio::pipeline::decoder
