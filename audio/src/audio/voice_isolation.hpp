// The voice isolation effect: removes background sound from speech with the
// DeepFilterNet3 speech enhancer, on the mono mix of each 20 ms block (two
// 10 ms hops), written back to both channels. It delays the audio by three
// hops (30 ms) with the stored model.
//
// The networks are loaded once per process from the archive stored in the
// program and shared by every processor that exists at the same time; each
// processor copies the enhancer's run-time state. The shared model is held
// weakly: it is freed with the last processor and loaded again by the next.
//
// Creation may run on any thread, also on several at once: one loads while
// the others wait and then share. A fork() waits for a load or copy in
// progress, so the child never inherits the model's lock held. A processor
// runs under its pipeline's lock. Processing allocates nothing. A
// hop that fails is logged (WARN, target "vesk::audio::voice_isolation") and
// the processor passes audio through unchanged until it is disabled and
// enabled again with a successful reset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/block.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/result.hpp"
#include "speech_enhancement/archive.hpp"
#include "speech_enhancement/speech_enhancer.hpp"

namespace vesk::audio::voice_isolation {

using block::Block;

// The hop the pipeline delivers: half a block.
inline constexpr std::size_t kHopSize = block::kFrames / 2;

struct Error {
  enum class Kind : std::uint8_t { InitializationFailed, UnexpectedFrameSize };
  Kind kind = Kind::InitializationFailed;
  std::string cause;          // InitializationFailed: the enhancer's error with its causes
  std::size_t frame_size = 0;  // UnexpectedFrameSize: the model's hop size

  // "failed to initialize voice isolation ({cause})" or "voice isolation model
  // expects {frame_size} samples per frame, pipeline delivers 480".
  std::string text() const;
  // The variant name with its data in parentheses.
  std::string debug() const;
};

class VoiceIsolationProcessor;

// Where the model comes from: the stored archive, unless a test says
// otherwise. Test-only.
namespace testing {
using ArchiveSource = std::function<speech_enhancement::Result<speech_enhancement::SpeechModelArchive>()>;
// Every later model load takes its archive from `source`; an empty function
// restores the stored archive. Does not touch a model that is loaded.
void set_archive_source(ArchiveSource source);
// The processor's enhancer fails (with "injected failure") on the hop after
// the next `hops` hops it processes.
void fail_hop_after(VoiceIsolationProcessor& processor, std::size_t hops);
}  // namespace testing

// The loaded model: an enhancer that never processes audio; processors copy
// it under the process-wide model lock (voice_isolation.cpp).
class TemplateModel {
 public:
  explicit TemplateModel(speech_enhancement::SpeechEnhancer enhancer) : enhancer_(std::move(enhancer)) {}
  speech_enhancement::SpeechEnhancer copy() const;

 private:
  speech_enhancement::SpeechEnhancer enhancer_;
};

class VoiceIsolationProcessor final : public pipeline::effect::Effect {
 public:
  // Shares the loaded model (loading it when no processor holds it), copies
  // its enhancer and applies the limit. Fails with InitializationFailed when
  // the archive or the enhancer cannot be built, UnexpectedFrameSize when the
  // model does not work on hops of 480 samples.
  static Result<std::unique_ptr<VoiceIsolationProcessor>, Error> create(bool enabled,
                                                                        float attenuation_limit_db);

  // Enabling a disabled processor resets its enhancer first (clearing a
  // failure when that succeeds); the limit applies from the next hop.
  void set_config(bool enabled, float attenuation_limit_db);
  // Both hops of a block in place; a disabled or failed processor leaves the
  // block as it is. The silent flag is untouched.
  void process_block(Block& block);

  bool enabled() const { return enabled_; }
  float attenuation_limit_db() const { return attenuation_limit_db_; }
  bool failed() const { return failed_; }

  pipeline::effect::EffectType type() const noexcept override {
    return pipeline::effect::EffectType::Vi;
  }
  // Processes a block in place; an empty slot stays empty.
  void process(std::optional<Block>& slot) override;
  // {"type": "vi", "enabled", "attenuation_limit_db" (null unless finite), "failed"}.
  nlohmann::json dump() const override;

 private:
  VoiceIsolationProcessor(std::shared_ptr<TemplateModel> model, speech_enhancement::SpeechEnhancer enhancer,
                          bool enabled, float attenuation_limit_db);

  std::shared_ptr<TemplateModel> model_;  // keeps the shared networks loaded
  speech_enhancement::SpeechEnhancer enhancer_;
  float attenuation_limit_db_;
  bool enabled_;
  bool failed_ = false;
  std::array<float, kHopSize> input_{};
  std::array<float, kHopSize> output_{};
  std::optional<std::size_t> hops_before_failure_;  // test-only, see testing::fail_hop_after

  friend void testing::fail_hop_after(VoiceIsolationProcessor&, std::size_t);
};

}  // namespace vesk::audio::voice_isolation

namespace vesk::audio::pipeline {

// Builds a voice isolation processor and inserts it at index (see
// Pipeline::insert); a failed creation gives VoiceIsolationFailed with the
// error's text and inserts nothing.
Result<EffectId, PipelineError> insert_vi(Pipeline& pipeline, std::size_t index, bool enabled,
                                          float attenuation_limit_db);

}  // namespace vesk::audio::pipeline
