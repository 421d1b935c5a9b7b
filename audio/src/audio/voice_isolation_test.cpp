/*
 * Tests the voice isolation effect: model sharing and reloading, creation on several threads and
 * across fork(), failed archives, the mono mix, reset on enabling, pass-through after a failed
 * hop, the sign of the limit, and the SNR gain on noisy speech. CountingSource swaps the
 * process-wide archive source for one that counts loads and lets a test change the archive between
 * creations. make, blocks_of, run and same build processors, split a mono signal into stereo
 * blocks, process them in place and compare samples exactly. speech_blocks synthesises the speech
 * once and speech_part cuts ranges of blocks from it.
 */
#include "audio/voice_isolation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "edited_archive.hpp"
#include "log.hpp"
#include "speech.hpp"

namespace vesk::audio::voice_isolation {
namespace {

namespace t = vesk::audio::testing;
namespace se = speech_enhancement;
namespace log = weft_common::log;
using pipeline::Pipeline;

// Counts the model loads of the tests that set it, from the stored archive
// unless a test hands out another one.
struct CountingSource {
  // Raised once per call of the installed source, which happens only when no live processor holds
  // the shared model.
  int loads = 0;
  std::function<se::Result<se::SpeechModelArchive>()> archive = [] {
    return se::SpeechModelArchive::default_archive();
  };

  // The installed function captures this, so a CountingSource must stay where it was built while
  // it is installed.
  CountingSource() {
    testing::set_archive_source([this] {
      ++loads;
      return archive();
    });
  }
  // An empty function restores the stored archive, so later tests load normally.
  ~CountingSource() { testing::set_archive_source(nullptr); }
};

// Throws instead of returning the error, so threads and initialisers can use it directly; 100 dB
// is the default limit.
std::unique_ptr<VoiceIsolationProcessor> make(bool enabled = true, float limit = 100.0f) {
  auto p = VoiceIsolationProcessor::create(enabled, limit);
  if (!p) throw std::runtime_error(p.error().text());
  return std::move(*p);
}

// Stereo blocks of a mono signal, the right channel at 0.8 of the left.
std::vector<Block> blocks_of(const std::vector<float>& mono) {
  std::vector<Block> out;
  for (std::size_t at = 0; at + block::kFrames <= mono.size(); at += block::kFrames) {
    Block b;
    for (std::size_t i = 0; i < block::kFrames; ++i) {
      b.samples[2 * i] = mono[at + i];
      b.samples[2 * i + 1] = 0.8f * mono[at + i];
    }
    out.push_back(b);
  }
  return out;
}

// Takes the blocks by value and returns the processed copies, so the caller's input stays intact
// for comparison.
std::vector<Block> run(VoiceIsolationProcessor& p, std::vector<Block> blocks) {
  for (Block& b : blocks) p.process_block(b);
  return blocks;
}

// Blocks of speech in a little white noise: audio the effect changes without
// muting it. Made once per test program.
const std::vector<Block>& speech_blocks() {
  // Built on first use by a function-local static.
  static const std::vector<Block> blocks = [] {
    std::vector<float> s = t::speech("Seven people waited outside the station.");
    const std::vector<float> n = t::white_noise(s.size(), 0.01f, 9);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] += n[i];
    return blocks_of(s);
  }();
  return blocks;
}

// Blocks [from, to) of the speech.
std::vector<Block> speech_part(std::size_t from, std::size_t to) {
  const std::vector<Block>& all = speech_blocks();
  // Too little synthesised speech fails the test with this message instead of reading past the
  // end.
  if (all.size() < to) throw std::runtime_error("espeak-ng and sox are needed");
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Exact float equality on every sample; a different block count is never equal.
bool same(const std::vector<Block>& a, const std::vector<Block>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].samples != b[i].samples) return false;
  }
  return true;
}

TEST(VoiceIsolation, LoadsTheModelOnceWhileProcessorsExist) {
  CountingSource source;
  {
    auto a = make();
    auto b = make(false, 20.0f);
    // Two live processors with different settings share one load.
    EXPECT_EQ(source.loads, 1);
  }
  // a and b are gone, so the weak model expired and c loads again; d then shares c's model.
  auto c = make();
  EXPECT_EQ(source.loads, 2);
  auto d = make();
  EXPECT_EQ(source.loads, 2);
}

TEST(VoiceIsolation, CreationsOnSeveralThreadsShareOneLoad) {
  CountingSource source;
  std::vector<std::unique_ptr<VoiceIsolationProcessor>> made(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot; one load runs under the model lock while the others wait
  // and then find the model.
  for (auto& p : made) threads.emplace_back([&p] { p = make(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(source.loads, 1);
  for (const auto& p : made) EXPECT_TRUE(p);
}

// The child of a fork() taken while another thread loads the model has only
// the forking thread; had it inherited the model's lock held, its own load
// would wait for ever.
TEST(VoiceIsolation, AForkDuringALoadLeavesTheChildAbleToLoad) {
  using namespace std::chrono_literals;
  CountingSource source;
  std::atomic<bool> entered{false};
  std::promise<void> loading;
  // The first load signals and then sleeps 200 ms inside shared_model, so the fork below lands
  // while the model lock is held.
  source.archive = [&] {
    if (!entered.exchange(true)) {
      loading.set_value();
      std::this_thread::sleep_for(200ms);
    }
    return se::SpeechModelArchive::default_archive();
  };
  std::thread loader([] { make(); });
  loading.get_future().wait();
  const pid_t child = fork();
  // _exit skips the test framework's exit handlers in the child; exit code 0 means the child could
  // create a processor.
  if (child == 0) _exit(VoiceIsolationProcessor::create(true, 100.0f) ? 0 : 1);
  loader.join();
  ASSERT_GT(child, 0);

  int status = 0;
  pid_t done = 0;
  // Polls for up to 30 s (300 × 100 ms); WNOHANG returns 0 while the child still runs.
  for (int i = 0; i < 300 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(100ms);
  // A hung child is killed and reaped, so done stays 0 and the expectation below reports the hang.
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_EQ(done, child) << "the child's load waited for a lock no thread of it holds";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(VoiceIsolation, ArchivesThatFailInsertNothing) {
  CountingSource source;
  struct Case {
    const char* what;
    std::function<se::Result<se::SpeechModelArchive>()> archive;
    std::string error;  // the start of the pipeline's text
  };
  const std::vector<std::uint8_t> garbage(64, 0x42);
  const Case cases[] = {
      {"not an archive", [&] { return se::SpeechModelArchive::from_bytes(garbage); },
       "failed to initialize voice isolation (Could not extract models from tar file."},
      {"old model",
       [] {
         return se::Result<se::SpeechModelArchive>(se::testing::edited_archive([](std::string& text) {
           se::testing::replace(text, "model = deepfilternet3", "model = deepfilternet2");
         }));
       },
       "failed to initialize voice isolation (DeepFilterNet2 models are deprecated. Please use version v0.3.1 for "
       "these models)"},
      {"other hop size",
       [] {
         return se::Result<se::SpeechModelArchive>(se::testing::edited_archive(
             [](std::string& text) { se::testing::replace(text, "hop_size = 480", "hop_size = 240"); }));
       },
       "voice isolation model expects 240 samples per frame, pipeline delivers 480"},
  };
  Pipeline p;
  int loads = 0;
  for (const Case& c : cases) {
    source.archive = c.archive;
    auto id = pipeline::insert_vi(p, 0, true, 100.0f);
    ASSERT_FALSE(id) << c.what;
    // rfind at position 0 is 0 only when the text starts with the expected prefix.
    EXPECT_EQ(id.error().text().rfind(c.error, 0), 0u) << c.what << ": " << id.error().text();
    EXPECT_EQ(p.len(), 0u) << c.what;
    // A failed creation stores no model, so each case loads again: loads go 1, 2, 3.
    EXPECT_EQ(source.loads, ++loads) << c.what;  // a failed load is tried again next time
  }
  // The source still serves the 240-hop archive, so this load fails the same way.
  auto direct = VoiceIsolationProcessor::create(true, 100.0f);  // the last case again
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().debug(), "UnexpectedFrameSize(240)");

  source.archive = [] { return se::SpeechModelArchive::default_archive(); };
  ASSERT_TRUE(pipeline::insert_vi(p, 0, true, 100.0f));
  EXPECT_EQ(p.len(), 1u);
}

// L = R = 0.5 enters the enhancer as 0.70710677 and comes back as
// output × 0.70710677 on both channels.
TEST(VoiceIsolation, MixesToMonoAndBack) {
  auto p = make();
  // A fresh enhancer with default settings is fed the same mono hops in lockstep and gives the
  // expected output: (0.5 × 1.4142135 + 0.5 × 1.4142135) × 0.5 = 0.70710677.
  auto enhancer = se::SpeechEnhancer::create(se::testing::stored_archive(), {});
  ASSERT_TRUE(enhancer);
  Block block;
  std::vector<float> in(kHopSize, 0.70710677f), out(kHopSize);
  // Three blocks are six hops, past the three-hop delay, so real output is checked, not just the
  // start.
  for (int n = 0; n < 3; ++n) {
    block.samples.fill(0.5f);
    p->process_block(block);
    for (std::size_t hop = 0; hop < 2; ++hop) {
      ASSERT_TRUE(enhancer->process(in, out));
      for (std::size_t i = 0; i < kHopSize; ++i) {
        const std::size_t frame = hop * kHopSize + i;
        ASSERT_EQ(block.samples[2 * frame], out[i] * 0.70710677f) << n << " " << frame;
        ASSERT_EQ(block.samples[2 * frame + 1], out[i] * 0.70710677f) << n << " " << frame;
      }
    }
  }
}

TEST(VoiceIsolation, DisabledPassesBlocksUntouched) {
  auto p = make(false);
  const std::vector<Block> in = blocks_of(t::white_noise(5 * block::kFrames, 0.1f, 1));
  EXPECT_TRUE(same(run(*p, in), in));
}

TEST(VoiceIsolation, OnlyEnablingADisabledProcessorResetsIt) {
  const std::vector<Block> first = speech_part(10, 30), second = speech_part(30, 50);
  auto fresh = make();
  // from_fresh is what an enhancer with no history makes of the second part.
  const std::vector<Block> from_fresh = run(*fresh, second);

  auto p = make(), q = make();
  run(*p, first);
  run(*q, first);
  p->set_config(true, 100.0f);  // already enabled: no reset
  const std::vector<Block> continued = run(*p, second);
  // q was never reconfigured; p matching it shows set_config on an enabled processor keeps the
  // enhancer's state.
  EXPECT_TRUE(same(continued, run(*q, second)));
  // Differing from the fresh run shows the first part's state still affects the second.
  EXPECT_FALSE(same(continued, from_fresh));

  p->set_config(false, 100.0f);
  p->set_config(true, 100.0f);  // disabled to enabled: reset
  // The reset brings the enhancer back to a fresh state, so it matches from_fresh.
  EXPECT_TRUE(same(run(*p, second), from_fresh));
}

TEST(VoiceIsolation, AFailedHopPassesAudioThroughUntilReenabled) {
  std::vector<std::string> warnings;
  log::set_sink([&](const log::Record& r) {
    if (r.target == "vesk::audio::voice_isolation" && r.level == log::Level::Warn) warnings.emplace_back(r.message);
  });
  const std::vector<Block> in = speech_part(20, 23);
  auto reference = make();
  const std::vector<Block> enhanced = run(*reference, in);

  auto p = make();
  // The counter is checked before it is decremented: 1 passes the first hop and leaves 0, so the
  // second hop fails.
  testing::fail_hop_after(*p, 1);  // the second hop of the first block fails
  const std::vector<Block> out = run(*p, in);
  log::set_sink(nullptr);
  EXPECT_TRUE(p->failed());
  EXPECT_EQ(warnings, std::vector<std::string>{"voice isolation failed, passing audio through; injected failure"});
  // Half of a block's interleaved samples are the first hop's frames.
  const std::size_t half = block::kSamples / 2;
  EXPECT_TRUE(std::equal(out[0].samples.begin(), out[0].samples.begin() + half, enhanced[0].samples.begin()));
  EXPECT_TRUE(std::equal(out[0].samples.begin() + half, out[0].samples.end(), in[0].samples.begin() + half));
  EXPECT_EQ(out[1].samples, in[1].samples);
  EXPECT_EQ(out[2].samples, in[2].samples);
  EXPECT_EQ(p->dump()["failed"], true);

  // Only a change from disabled to enabled resets, so neither this nor disabling clears the
  // failure.
  p->set_config(true, 100.0f);  // still enabled: stays failed
  EXPECT_TRUE(p->failed());
  p->set_config(false, 100.0f);
  EXPECT_TRUE(p->failed());
  p->set_config(true, 100.0f);
  EXPECT_FALSE(p->failed());
  // The reset makes p fresh again, so it reproduces the reference run.
  EXPECT_TRUE(same(run(*p, in), enhanced));
}

TEST(VoiceIsolation, KeepsTheSignOfTheLimitButUsesItsSize) {
  Pipeline pipeline;
  auto id = pipeline::insert_vi(pipeline, 0, true, -12.0f);
  ASSERT_TRUE(id);
  // The limit is stored and dumped with its sign; a non-finite limit dumps as null.
  EXPECT_EQ(pipeline.dump().dump(), R"([{"attenuation_limit_db":-12.0,"enabled":true,"failed":false,"type":"vi"}])");
  ASSERT_TRUE(pipeline.update_effect(*id, [](pipeline::effect::Effect& e) {
    static_cast<VoiceIsolationProcessor&>(e).set_config(false, NAN);
  }));
  EXPECT_EQ(pipeline.dump().dump(), R"([{"attenuation_limit_db":null,"enabled":false,"failed":false,"type":"vi"}])");

  const std::vector<Block> in = speech_part(20, 30);
  auto negative = make(true, -12.0f), positive = make(true, 12.0f), unlimited = make(true, 100.0f);
  const std::vector<Block> limited = run(*negative, in);
  // A limit of -12 and one of 12 give identical output, while 100 gives different output.
  EXPECT_TRUE(same(limited, run(*positive, in)));
  EXPECT_FALSE(same(limited, run(*unlimited, in)));
}

// SNR of y against the clean signal s after the best gain: noise and
// distortion both count against it.
double snr_db(const std::vector<float>& s, const std::vector<float>& y) {
  double sy = 0, ss = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    sy += double(s[i]) * y[i];
    ss += double(s[i]) * s[i];
  }
  // a is the least-squares gain of s onto y, so a level change alone does not count as error.
  const double a = sy / ss;
  double signal = 0, error = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    signal += a * s[i] * a * s[i];
    error += (y[i] - a * s[i]) * (y[i] - a * s[i]);
  }
  return 10.0 * std::log10(signal / error);
}

// Speech in white and in brown noise at 5 dB SNR through a pipeline with the
// effect: at least 6 dB better.
TEST(VoiceIsolation, ImprovesTheSnrOfSpeechInNoise) {
  std::vector<float> speech = t::speech("We talk about the weather and the plans for tomorrow morning.");
  ASSERT_GT(speech.size(), 48000u) << "espeak-ng and sox are needed";
  // Cut to whole blocks so the block loop below never reads past the end.
  speech.resize(speech.size() / block::kFrames * block::kFrames);
  // Noise at this RMS has one 10^0.5 of the speech power, a 5 dB SNR.
  const float rms = static_cast<float>(std::sqrt(t::mean_square(speech) / std::pow(10.0, 0.5)));
  // The effect's delay of three 480-sample hops, 1440 frames.
  const std::size_t delay = 3 * kHopSize;
  struct Noise {
    const char* name;
    std::vector<float> samples;
  };
  for (const Noise& n : {Noise{"white", t::white_noise(speech.size(), rms, 6)},
                         Noise{"brown", t::brown_noise(speech.size(), rms, 7)}}) {
    std::vector<float> noisy(speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i) noisy[i] = speech[i] + n.samples[i];

    Pipeline pipeline;
    ASSERT_TRUE(pipeline::insert_vi(pipeline, 0, true, 100.0f));
    std::vector<float> out;
    for (std::size_t at = 0; at < noisy.size(); at += block::kFrames) {
      std::optional<Block> slot = Block{};
      // Mono on both channels; only the left is read back, since the effect writes the same value
      // to both.
      for (std::size_t i = 0; i < block::kFrames; ++i) slot->samples[2 * i] = slot->samples[2 * i + 1] = noisy[at + i];
      ASSERT_TRUE(pipeline.process(slot));
      for (std::size_t i = 0; i < block::kFrames; ++i) out.push_back(slot->samples[2 * i]);
    }
    // Shifting by the delay aligns the output with the speech it came from; the end of the speech
    // never comes out and is dropped.
    const std::vector<float> clean(speech.begin(), speech.end() - delay);
    const std::vector<float> enhanced(out.begin() + delay, out.end());
    const double before = snr_db(speech, noisy), after = snr_db(clean, enhanced);
    std::printf("%s noise: SNR %.1f dB in, %.1f dB out, improvement %.1f dB\n", n.name, before, after, after - before);
    EXPECT_NEAR(before, 5.0, 0.2) << n.name;
    EXPECT_GE(after - before, 6.0) << n.name;
  }
}

}  // namespace
}  // namespace vesk::audio::voice_isolation
