#include "audio/resampler.hpp"

#include <algorithm>
#include <new>

#include <samplerate.h>

#include "log.hpp"

namespace vesk::audio::resampler {

namespace {
constexpr std::string_view kTarget = "vesk::audio::resampler";
constexpr float kMonoSpread = 0.70710677f;
}  // namespace

std::string ResamplerError::text() const {
  if (kind == Kind::Unfinished) return "pipeline processing failed to finish!";
  const char* description = src_strerror(code);
  return description ? description : "unknown resampler error";
}

std::string unsupported_rate_text(std::uint32_t rate) {
  return "sample rate " + std::to_string(rate) + " Hz is not supported; must be in range " +
         std::to_string(kMinSampleRate) + "..=" + std::to_string(kMaxSampleRate);
}

void Resampler::Free::operator()(SRC_STATE_tag* state) const { src_delete(state); }

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate, int channels)
    : channels_(channels),
      // A zero rate gives ratio 0, which libsamplerate refuses at every call.
      ratio_(input_rate == 0 ? 0.0 : static_cast<double>(output_rate) / static_cast<double>(input_rate)) {
  if (input_rate == output_rate) return;
  int error = 0;
  state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error));
  if (!state_) throw std::bad_alloc();
}

Result<std::pair<std::size_t, std::size_t>, ResamplerError> Resampler::process(std::span<const float> src,
                                                                               std::span<float> dst) {
  if (!state_) {
    std::size_t n = std::min(src.size(), dst.size());
    std::copy_n(src.data(), n, dst.data());
    return std::pair{n, n};
  }
  const auto channels = static_cast<std::size_t>(channels_);
  SRC_DATA data{};
  data.data_in = src.data();
  data.data_out = dst.data();
  data.input_frames = static_cast<long>(src.size() / channels);
  data.output_frames = static_cast<long>(dst.size() / channels);
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  if (int error = src_process(state_.get(), &data); error != 0) return Err(ResamplerError{ResamplerError::Kind::Converter, error});
  return std::pair{static_cast<std::size_t>(data.input_frames_used) * channels,
                   static_cast<std::size_t>(data.output_frames_gen) * channels};
}

IngressResampler::IngressResampler(std::uint32_t sample_rate, bool stereo)
    : resampler_(sample_rate, block::kSampleRate, stereo ? 2 : 1),
      fill_(stereo ? 0 : block::kFrames),
      sample_rate_(sample_rate),
      stereo_(stereo) {
  weft_common::log::write(kTarget, weft_common::log::Level::Debug, "creating ingress resampler with ", sample_rate,
                          " Hz (stereo: ", stereo ? "true" : "false", ")");
}

bool IngressResampler::step(std::span<const float>& input, Block*& completed) {
  // libsamplerate takes in far more input than one block's room holds and
  // converts it on later calls, so with no input left it is still asked for
  // what it holds; else that would wait for the next push.
  if (input.empty() && !resampler_.converts()) return false;
  std::span<float> room(current_.samples.data() + fill_, block::kSamples - fill_);
  auto converted = resampler_.process(input, room);
  if (!converted) {
    // The rest of this input cannot be converted.
    input = {};
    return false;
  }
  auto [consumed, produced] = *converted;
  input = input.subspan(consumed);
  fill_ += produced;
  if (fill_ < block::kSamples) {
    // A converter that neither takes nor gives anything cannot use the rest.
    if (consumed == 0 && produced == 0) input = {};
    return false;
  }
  if (stereo_) {
    fill_ = 0;
  } else {
    auto& s = current_.samples;
    for (std::size_t i = 0; i < block::kFrames; ++i) {
      float v = s[block::kFrames + i] * kMonoSpread;
      s[2 * i] = v;
      s[2 * i + 1] = v;
    }
    fill_ = block::kFrames;
  }
  std::swap(done_, current_);
  current_.silent = false;
  completed = &done_;
  return true;
}

EgressResampler::EgressResampler(std::uint32_t sample_rate, bool stereo)
    : resampler_(block::kSampleRate, sample_rate, stereo ? 2 : 1), sample_rate_(sample_rate), stereo_(stereo) {
  weft_common::log::write(kTarget, weft_common::log::Level::Debug, "creating egress resampler with ", sample_rate,
                          " Hz (stereo: ", stereo ? "true" : "false", ")");
}

Result<std::size_t, ResamplerError> EgressResampler::drain(std::span<float> out) {
  if (out.empty()) return std::size_t{0};
  std::span<const float> unread(kept_->samples.data() + start_, end_ - start_);
  auto converted = resampler_.process(unread, out);
  if (!converted) {
    kept_.reset();
    return Err(std::move(converted).error());
  }
  auto [consumed, produced] = *converted;
  start_ += consumed;
  // Released when used up; also when the converter makes no progress on it,
  // which would otherwise spin.
  if (start_ >= end_ || (consumed == 0 && produced == 0)) kept_.reset();
  return produced;
}

}  // namespace vesk::audio::resampler
