/*
 * Exposes the engine's effect pipeline to Python through RavoPipeline. Each method turns its
 * arguments into engine values, runs one engine call on the shared Pipeline, and converts a failed
 * result into a Python exception. Plain results go through value_or_raise. Edits to one kind of
 * effect go through update_typed, which checks the effect's type inside update_effect before
 * casting to the concrete processor. python_class builds the Python type and the RavoEffectType
 * enum once each, binding method names, argument names and docstrings.
 */
#include "pipeline.hpp"

#include "audio/apm.hpp"
#include "audio/vad.hpp"
#include "audio/voice_isolation.hpp"

namespace ravo_voice::pipeline {

using vesk::audio::pipeline::Effect;
using vesk::audio::pipeline::EffectId;
using vesk::audio::pipeline::EffectType;

// get_effect_type casts the engine's type straight into RavoEffectType, so these checks fail the
// build if the engine's numbering drifts. The hand-written enum list in python_class below is not
// covered by them and must be kept in step.
static_assert(static_cast<int>(RavoEffectType::Vad) == static_cast<int>(EffectType::Vad));
static_assert(static_cast<int>(RavoEffectType::Apm) == static_cast<int>(EffectType::Apm));
static_assert(static_cast<int>(RavoEffectType::Vi) == static_cast<int>(EffectType::Vi));
static_assert(static_cast<int>(RavoEffectType::Custom) == static_cast<int>(EffectType::Custom));

namespace {

// Returns the value of an engine result or throws the Python exception made from its error. With T
// void it only checks, which is how remove_effect and move_effect use it. The result is taken by
// value, so callers move it in.
template <class T>
T value_or_raise(vesk::audio::Result<T, PipelineError> result) {
  if (!result.has_value()) throw to_py_err(result.error());
  // The return is dropped at compile time for void, where there is no value to take out.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs `edit` on the effect under `effect_id` when it is a `Kind` (of type
// `required`), under the pipeline lock; "effect is not of type {}" when not.
template <class Kind, class Edit>
void update_typed(Pipeline& pipeline, std::uint32_t effect_id, EffectType required, Edit&& edit) {
  // update_effect runs the closure on the effect under the pipeline lock and hands back what it
  // returned. So found keeps two failures apart: an error when the id is unknown or the lock is
  // poisoned, and false when the type check refused the edit.
  auto found = pipeline.update_effect(EffectId{effect_id}, [&](Effect& effect) {
    // The check must come first: a static_cast to a Kind the effect is not is undefined behaviour,
    // so an edit never runs on the wrong processor.
    if (effect.type() != required) return false;
    edit(static_cast<Kind&>(effect));
    return true;
  });
  if (!found.has_value()) throw to_py_err(found.error());
  if (!*found) {
    throw error::new_python_exception("effect is not of type " +
                                      std::string(vesk::audio::pipeline::effect::effect_type_name(required)));
  }
}

}  // namespace

// engine_config() yields the engine's VAD settings. The new EffectId is handed to Python as its
// raw number, which the other methods take back as effect_id.
std::uint32_t RavoPipeline::insert_vad(std::size_t index, const RavoVadConfig& config) const {
  return value_or_raise(vesk::audio::pipeline::insert_vad(*pipeline_, index, config.engine_config())).value;
}

std::uint32_t RavoPipeline::insert_apm(std::size_t index, SampleRate playback_sample_rate, bool playback_stereo,
                                       const RavoApmConfig& config) const {
  // The sample rate is passed as plain hertz and the config in its packed form. The playback rate
  // and layout fixed here are what update_apm_playback's samples must follow.
  return value_or_raise(vesk::audio::pipeline::insert_apm(*pipeline_, index, playback_sample_rate.hz,
                                                          playback_stereo, config.packed()))
      .value;
}

std::uint32_t RavoPipeline::insert_vi(std::size_t index, ViSettings config) const {
  // The immediately invoked lambda limits the released interpreter lock to the engine call. The
  // destructor of unlocked takes the lock back before value_or_raise may build a Python exception,
  // which needs it.
  auto inserted = [&] {
    // Lets go of the interpreter lock while its object is in use: loading
    // the model touches no Python object, this handle is only ever borrowed
    // shared (every method is const), and the config was copied out.
    kit::GilReleased unlocked;
    return vesk::audio::pipeline::insert_vi(*pipeline_, index, config.enabled, config.attenuation_limit_db);
  }();
  return value_or_raise(std::move(inserted)).value;
}

// samples arrives as an owned vector, and the edit captures it and delay_ms by reference. This
// holds because update_typed runs the edit before it returns.
void RavoPipeline::update_apm_playback(std::uint32_t effect_id, std::vector<float> samples,
                                       std::uint64_t delay_ms) const {
  update_typed<vesk::audio::apm::Apm>(*pipeline_, effect_id, EffectType::Apm,
                                      [&](vesk::audio::apm::Apm& apm) { apm.feed_playback(samples, delay_ms); });
}

// The VAD settings are converted inside the edit, so the conversion happens while the pipeline
// lock is held.
void RavoPipeline::set_vad_config(std::uint32_t effect_id, const RavoVadConfig& config) const {
  update_typed<vesk::audio::vad::VadProcessor>(
      *pipeline_, effect_id, EffectType::Vad,
      [&](vesk::audio::vad::VadProcessor& vad) { vad.set_config(config.engine_config()); });
}

void RavoPipeline::set_apm_config(std::uint32_t effect_id, const RavoApmConfig& config) const {
  update_typed<vesk::audio::apm::Apm>(*pipeline_, effect_id, EffectType::Apm,
                                      [&](vesk::audio::apm::Apm& apm) { apm.set_config(config.packed()); });
}

// A type mismatch, such as passing an APM id here, raises before any setting changes, because the
// edit is never called.
void RavoPipeline::set_vi_config(std::uint32_t effect_id, const RavoViConfig& config) const {
  update_typed<vesk::audio::voice_isolation::VoiceIsolationProcessor>(
      *pipeline_, effect_id, EffectType::Vi,
      [&](vesk::audio::voice_isolation::VoiceIsolationProcessor& vi) {
        vi.set_config(config.enabled(), config.attenuation_limit_db());
      });
}

// Reads the type through update_effect. The closure changes nothing, and its return value becomes
// the result.
RavoEffectType RavoPipeline::get_effect_type(std::uint32_t effect_id) const {
  auto type = pipeline_->update_effect(EffectId{effect_id}, [](Effect& effect) { return effect.type(); });
  // The cast is sound only because of the static_asserts at the top, which keep the engine's
  // values one to one with RavoEffectType.
  return static_cast<RavoEffectType>(value_or_raise(std::move(type)));
}

void RavoPipeline::remove_effect(std::uint32_t effect_id) const { value_or_raise(pipeline_->remove(EffectId{effect_id})); }

// An index the pipeline refuses raises with the pipeline's own text, such as its out-of-bounds
// message.
void RavoPipeline::move_effect(std::uint32_t effect_id, std::size_t new_index) const {
  value_or_raise(pipeline_->move(EffectId{effect_id}, new_index));
}

// The reverse of get_effect_index: for an effect at index i, get_effect_index of its id gives i
// back, as long as the chain is unchanged between the calls.
std::uint32_t RavoPipeline::get_effect_id(std::size_t index) const {
  return value_or_raise(pipeline_->get_id(index)).value;
}

std::size_t RavoPipeline::get_effect_index(std::uint32_t effect_id) const {
  return value_or_raise(pipeline_->get_index(EffectId{effect_id}));
}

// The engine's dump is a JSON value; its own dump() writes it out as the text Python receives.
std::string RavoPipeline::dump() const { return pipeline_->dump().dump(); }

namespace {

constexpr const char* kPipelineDoc = R"(RAVO audio processing pipeline.

The pipeline manages a chain of audio effects that process audio samples.
Effects can include VAD (voice activity detection), APM (audio processing module),
VI (voice isolation) and custom effects.

Example:
    ```python
    from ravo_voice import RavoEncoder, RavoAudioEncoderConfig, RavoVadConfig

    encoder = RavoEncoder(RavoAudioEncoderConfig())
    pipeline = encoder.pipeline

    # Add VAD effect
    vad_id = pipeline.insert_vad(0, RavoVadConfig())

    # Get effect count
    print(f"Pipeline has {pipeline.effect_count} effects")
    ```)";

// The first line is CPython's text signature, ended by "--" and a blank line. Python takes it as
// the method's signature and keeps the rest as the docstring; every method doc below follows this
// form.
constexpr const char* kInsertVadDoc = R"(insert_vad($self, index, config)
--

Insert a VAD effect at the specified index.

Args:
    index: Position to insert the effect
    config: VAD configuration

Returns:
    The effect ID for the inserted effect)";

constexpr const char* kInsertApmDoc = R"(insert_apm($self, index, playback_sample_rate, playback_stereo, config)
--

Insert an APM effect at the specified index.

Args:
    index: Position to insert the effect
    playback_sample_rate: Sample rate of playback audio for echo cancellation
    playback_stereo: Whether playback audio is stereo
    config: APM configuration

Returns:
    The effect ID for the inserted effect)";

constexpr const char* kInsertViDoc = R"(insert_vi($self, index, config)
--

Insert a Voice Isolation effect at the specified index.

Args:
    index: Position to insert the effect
    config: Voice isolation configuration

Returns:
    The effect ID for the inserted effect)";

constexpr const char* kUpdateApmPlaybackDoc = R"(update_apm_playback($self, effect_id, samples, delay_ms)
--

Feed playback audio into an APM effect for echo cancellation.

Call this with the audio that is being played back on the local device, so the echo
canceller knows what to subtract from the captured signal.

Args:
    effect_id: ID of the APM effect
    samples: Interleaved playback samples in the sample rate and layout given to insert_apm()
    delay_ms: Estimated delay between playback and capture in milliseconds)";

constexpr const char* kSetVadConfigDoc = R"(set_vad_config($self, effect_id, config)
--

Replace the configuration of a VAD effect.)";

constexpr const char* kSetApmConfigDoc = R"(set_apm_config($self, effect_id, config)
--

Replace the configuration of an APM effect.)";

constexpr const char* kSetViConfigDoc = R"(set_vi_config($self, effect_id, config)
--

Replace the configuration of a Voice Isolation effect.)";

constexpr const char* kGetEffectTypeDoc = R"(get_effect_type($self, effect_id)
--

Get the type of an effect.)";

constexpr const char* kRemoveEffectDoc = R"(remove_effect($self, effect_id)
--

Remove an effect from the pipeline.

Args:
    effect_id: The ID of the effect to remove)";

constexpr const char* kMoveEffectDoc = R"(move_effect($self, effect_id, new_index)
--

Move an effect to a new position in the pipeline.

Args:
    effect_id: The ID of the effect to move
    new_index: The new position for the effect)";

constexpr const char* kGetEffectIdDoc = R"(get_effect_id($self, index)
--

Get the effect ID at a given index.

Args:
    index: The index of the effect

Returns:
    The effect ID at the given index)";

constexpr const char* kGetEffectIndexDoc = R"(get_effect_index($self, effect_id)
--

Get the index of an effect by its ID.

Args:
    effect_id: The ID of the effect

Returns:
    The index of the effect in the pipeline)";

constexpr const char* kDumpDoc = R"(dump($self)
--

Dump the pipeline configuration as a JSON string.

Returns:
    JSON string describing all effects in the pipeline)";

}  // namespace

// Built on the first call and kept for the rest of the process. Each method's argument names
// follow its C++ parameters in order, and effect_count is a property backed by the pipeline's
// len().
const kit::Class& python_class(kit::tag<RavoPipeline>) {
  static const kit::Class cls =
      kit::ClassBuilder<RavoPipeline>("RavoPipeline", kPipelineDoc)
          .property<"effect_count", &RavoPipeline::effect_count>("Get the number of effects in the pipeline.")
          .method<"insert_vad", &RavoPipeline::insert_vad, "index", "config">(kInsertVadDoc)
          .method<"insert_apm", &RavoPipeline::insert_apm, "index", "playback_sample_rate", "playback_stereo",
                  "config">(kInsertApmDoc)
          .method<"insert_vi", &RavoPipeline::insert_vi, "index", "config">(kInsertViDoc)
          .method<"update_apm_playback", &RavoPipeline::update_apm_playback, "effect_id", "samples", "delay_ms">(
              kUpdateApmPlaybackDoc)
          .method<"set_vad_config", &RavoPipeline::set_vad_config, "effect_id", "config">(kSetVadConfigDoc)
          .method<"set_apm_config", &RavoPipeline::set_apm_config, "effect_id", "config">(kSetApmConfigDoc)
          .method<"set_vi_config", &RavoPipeline::set_vi_config, "effect_id", "config">(kSetViConfigDoc)
          .method<"get_effect_type", &RavoPipeline::get_effect_type, "effect_id">(kGetEffectTypeDoc)
          .method<"remove_effect", &RavoPipeline::remove_effect, "effect_id">(kRemoveEffectDoc)
          .method<"move_effect", &RavoPipeline::move_effect, "effect_id", "new_index">(kMoveEffectDoc)
          .method<"get_effect_id", &RavoPipeline::get_effect_id, "index">(kGetEffectIdDoc)
          .method<"get_effect_index", &RavoPipeline::get_effect_index, "effect_id">(kGetEffectIndexDoc)
          .method<"dump", &RavoPipeline::dump>(kDumpDoc)
          .build();
  return cls;
}

const kit::Class& python_class(kit::tag<RavoEffectType>) {
  // These names and values must match RavoEffectType; the static_asserts above tie only the C++
  // enum to the engine, not this list.
  static constexpr kit::EnumMember members[] = {{"Vad", 0}, {"Apm", 1}, {"Vi", 2}, {"Custom", 3}};
  static const kit::Class cls = kit::enum_class("RavoEffectType", "Type of an effect in the pipeline.", members);
  return cls;
}

}  // namespace ravo_voice::pipeline

namespace ravo_voice {

// Every pipeline error becomes the same Python exception kind carrying the error's text, such as
// "effect with id 7 not found".
kit::PyErr to_py_err(const pipeline::PipelineError& e) { return error::new_python_exception(e.text()); }

}  // namespace ravo_voice
