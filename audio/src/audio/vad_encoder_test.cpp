// The encoder with a voice activity effect in its pipeline: nothing goes out
// in silence, each talk spurt starts with the two blocks of lead-in before the
// block that was detected as speech, and ends with one silent packet.
#include <gtest/gtest.h>

#include <vector>

#include "audio/pipeline/encoder.hpp"
#include "audio/vad.hpp"
#include "datagram/datagram.hpp"
#include "speech.hpp"

namespace vesk::audio::vad {
namespace {

namespace t = vesk::audio::testing;
using pipeline::encoder::Encoder;
using weft_common::datagram::Datagram;

// Every draw gives kStart (little-endian), so timestamps count blocks from it.
constexpr uint32_t kStart = 1000;
class StartAt final : public weft_common::random::RandomSource {
 public:
  bool try_fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(kStart >> (8 * (i % 4)));
    return true;
  }
};

struct Sent {
  size_t step;   // push (one block) after which it came out
  size_t block;  // which input block it carries, from its timestamp
  bool end;      // end-of-spurt flag
};

TEST(VadEncoder, TalkSpurtsStartWithLeadIn) {
  const std::vector<float> a = t::speech("Hello, is anybody there?");
  const std::vector<float> b = t::speech("Yes, I can hear you clearly.");
  ASSERT_GT(a.size(), 48000u) << "espeak-ng and sox are needed";
  std::vector<float> signal(48000, 0.0f);
  signal.insert(signal.end(), a.begin(), a.end());
  signal.insert(signal.end(), 48000, 0.0f);
  signal.insert(signal.end(), b.begin(), b.end());
  signal.insert(signal.end(), 48000, 0.0f);

  StartAt random;
  auto encoder = Encoder::create({}, 0, std::chrono::steady_clock::now, random);
  ASSERT_TRUE(encoder.has_value());
  auto id = pipeline::insert_vad(*encoder->pipeline(), 0, {SensitivityRange{0.9f, 0.8f}, {}});
  ASSERT_TRUE(id);

  std::vector<Sent> sent;
  std::vector<bool> active;
  std::vector<uint8_t> out(2048);
  for (size_t step = 0; (step + 1) * block::kFrames <= signal.size(); ++step) {
    encoder->push(std::span(signal).subspan(step * block::kFrames, block::kFrames));
    for (;;) {
      auto r = encoder->pop(out);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      if (!*r) break;
      auto parsed = Datagram::parse(std::span<const uint8_t>(out).subspan(1, **r - 1));
      ASSERT_TRUE(parsed.has_value());
      const auto* audio = std::get_if<Datagram::Audio>(&parsed->value);
      ASSERT_NE(audio, nullptr);
      sent.push_back({step, (audio->content.timestamp - kStart) / block::kTicksPerBlock - 1,
                      audio->content.flag});
    }
    auto is_active = encoder->pipeline()->update_effect(
        *id, [](pipeline::Effect& e) { return static_cast<VadProcessor&>(e).active(); });
    ASSERT_TRUE(is_active);
    active.push_back(*is_active);
  }

  ASSERT_FALSE(sent.empty());
  EXPECT_GE(sent.front().step, 50u) << "nothing in the leading second of silence";
  EXPECT_FALSE(active.back());

  size_t spurts = 0, ends = 0;
  for (const Sent& s : sent) {
    EXPECT_EQ(s.block + 2, s.step) << "each step releases the block from two steps before";
    // Audio goes out while active, and once (flagged) on the step that ends a spurt.
    const bool ending = !active[s.step] && active[s.step - 1];
    EXPECT_TRUE(active[s.step] || ending) << s.step;
    EXPECT_EQ(s.end, ending) << s.step;
    ends += s.end;
  }
  for (size_t k = 1; k < active.size(); ++k) {
    if (!active[k] || active[k - 1]) continue;
    ++spurts;
    // The onset step sends the two blocks before the detected one.
    auto first = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.step == k; });
    ASSERT_NE(first, sent.end()) << k;
    EXPECT_EQ(first->block, k - 2);
    ASSERT_NE(first + 1, sent.end());
    EXPECT_EQ((first + 1)->block, k - 1);
  }
  EXPECT_GE(spurts, 2u);
  EXPECT_EQ(ends, spurts);
}

}  // namespace
}  // namespace vesk::audio::vad
