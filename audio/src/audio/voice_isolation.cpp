#include "audio/voice_isolation.hpp"

#include <cmath>
#include <mutex>
#include <utility>

#include "fork.hpp"
#include "log.hpp"

namespace vesk::audio::voice_isolation {

namespace {

namespace log = weft_common::log;
namespace se = speech_enhancement;

constexpr std::string_view kLogTarget = "vesk::audio::voice_isolation";

// The shared model, held weakly: processors hold it strongly. The mutex
// serialises lookup, loading and copying across the process. A fork() while
// another thread loads or copies would leave the child the mutex locked by a
// thread it does not have, and its next creation waiting for ever, so fork()
// holds it (the load needs no lock of the caller's, so it ends).
std::mutex template_mutex;
std::weak_ptr<TemplateModel> template_model;  // guarded by template_mutex
testing::ArchiveSource archive_source;        // guarded by template_mutex
[[maybe_unused]] const bool template_mutex_held = (weft_common::fork::hold_across_fork(template_mutex), true);

// With template_mutex held.
Result<std::shared_ptr<TemplateModel>, Error> shared_model() {
  if (auto model = template_model.lock()) return model;

  auto archive = archive_source ? archive_source() : se::SpeechModelArchive::default_archive();
  if (!archive) return Err(Error{Error::Kind::InitializationFailed, archive.error().text()});
  // The enhancer's defaults are this effect's settings: one channel, no
  // post-filter, limit 100 dB, thresholds -10/30/20 dB, mean mask reduction.
  auto enhancer = se::SpeechEnhancer::create(std::move(*archive), se::EnhancerSettings{});
  if (!enhancer) return Err(Error{Error::Kind::InitializationFailed, enhancer.error().text()});
  if (enhancer->hop_size() != kHopSize) {
    return Err(Error{Error::Kind::UnexpectedFrameSize, {}, enhancer->hop_size()});
  }
  auto model = std::make_shared<TemplateModel>(std::move(*enhancer));
  template_model = model;
  return model;
}

}  // namespace

std::string Error::text() const {
  if (kind == Kind::UnexpectedFrameSize) {
    return "voice isolation model expects " + std::to_string(frame_size) +
           " samples per frame, pipeline delivers " + std::to_string(kHopSize);
  }
  return "failed to initialize voice isolation (" + cause + ")";
}

std::string Error::debug() const {
  if (kind == Kind::UnexpectedFrameSize) return "UnexpectedFrameSize(" + std::to_string(frame_size) + ")";
  return "InitializationFailed(" + cause + ")";
}

se::SpeechEnhancer TemplateModel::copy() const { return enhancer_; }

Result<std::unique_ptr<VoiceIsolationProcessor>, Error> VoiceIsolationProcessor::create(
    bool enabled, float attenuation_limit_db) {
  std::unique_lock lock(template_mutex);
  auto model = shared_model();
  if (!model) return Err(std::move(model).error());
  se::SpeechEnhancer enhancer = (*model)->copy();
  lock.unlock();
  enhancer.set_atten_lim(attenuation_limit_db);
  return std::unique_ptr<VoiceIsolationProcessor>(
      new VoiceIsolationProcessor(std::move(*model), std::move(enhancer), enabled, attenuation_limit_db));
}

VoiceIsolationProcessor::VoiceIsolationProcessor(std::shared_ptr<TemplateModel> model,
                                                 se::SpeechEnhancer enhancer, bool enabled,
                                                 float attenuation_limit_db)
    : model_(std::move(model)),
      enhancer_(std::move(enhancer)),
      attenuation_limit_db_(attenuation_limit_db),
      enabled_(enabled) {}

void VoiceIsolationProcessor::set_config(bool enabled, float attenuation_limit_db) {
  if (enabled && !enabled_) {
    if (auto reset = enhancer_.reset(); reset) {
      failed_ = false;
    } else {
      log::write(kLogTarget, log::Level::Warn, "voice isolation reset failed, passing audio through; ",
                 reset.error().message());
      failed_ = true;
    }
  }
  enhancer_.set_atten_lim(attenuation_limit_db);
  attenuation_limit_db_ = attenuation_limit_db;
  enabled_ = enabled;
}

void VoiceIsolationProcessor::process_block(Block& block) {
  if (!enabled_ || failed_) return;
  for (std::size_t hop = 0; hop < 2; ++hop) {
    float* frames = block.samples.data() + hop * kHopSize * block::kChannels;
    for (std::size_t i = 0; i < kHopSize; ++i) {
      // (L + R) / √2: a centred source keeps its level through the round trip.
      input_[i] = (frames[2 * i] * 1.4142135f + frames[2 * i + 1] * 1.4142135f) * 0.5f;
    }
    auto r = enhancer_.process(input_, output_);
    if (r && hops_before_failure_ && (*hops_before_failure_)-- == 0) r = se::fail("injected failure");
    if (!r) {
      log::write(kLogTarget, log::Level::Warn, "voice isolation failed, passing audio through; ",
                 r.error().message());
      failed_ = true;
      return;
    }
    for (std::size_t i = 0; i < kHopSize; ++i) {
      frames[2 * i] = frames[2 * i + 1] = output_[i] * 0.70710677f;
    }
  }
}

void VoiceIsolationProcessor::process(std::optional<Block>& slot) {
  if (slot) process_block(*slot);
}

nlohmann::json VoiceIsolationProcessor::dump() const {
  nlohmann::json limit = nullptr;
  if (std::isfinite(attenuation_limit_db_)) limit = attenuation_limit_db_;
  return {{"type", "vi"}, {"enabled", enabled_}, {"attenuation_limit_db", limit}, {"failed", failed_}};
}

void testing::set_archive_source(ArchiveSource source) {
  std::lock_guard lock(template_mutex);
  archive_source = std::move(source);
}

void testing::fail_hop_after(VoiceIsolationProcessor& processor, std::size_t hops) {
  processor.hops_before_failure_ = hops;
}

}  // namespace vesk::audio::voice_isolation

namespace vesk::audio::pipeline {

Result<EffectId, PipelineError> insert_vi(Pipeline& pipeline, std::size_t index, bool enabled,
                                          float attenuation_limit_db) {
  auto effect = voice_isolation::VoiceIsolationProcessor::create(enabled, attenuation_limit_db);
  if (!effect) return Err(PipelineError::voice_isolation_failed(effect.error().text()));
  return pipeline.insert(index, std::move(*effect));
}

}  // namespace vesk::audio::pipeline
