// Sample-rate conversion between the caller's rate and layout and the engine's
// 48 kHz stereo blocks: IngressResampler cuts caller samples into blocks,
// EgressResampler fills caller buffers of any length from a source of blocks.
// Both are single-threaded (used by their one encoder, decoder or APM effect)
// and allocate nothing after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "audio/block.hpp"
#include "audio/result.hpp"

struct SRC_STATE_tag;

namespace vesk::audio::resampler {

using block::Block;

// A failure of the converter (libsamplerate's error code), or an egress source
// that held back 100 blocks in a row.
struct ResamplerError {
  enum class Kind : std::uint8_t { Converter, Unfinished };
  Kind kind = Kind::Converter;
  int code = 0;  // libsamplerate error, Converter only

  // libsamplerate's description of the code, or "pipeline processing failed to finish!".
  std::string text() const;
};

// The caller rates that convert to and from 48 kHz: libsamplerate takes
// ratios up to 256 either way, and 48000 / 256 is 187.5 Hz. Encoders,
// decoders and the APM playback feed refuse any other rate when they are
// made, since every conversion at it would fail.
inline constexpr std::uint32_t kMinSampleRate = 188;
inline constexpr std::uint32_t kMaxSampleRate = block::kSampleRate * 256;
constexpr bool is_supported_rate(std::uint32_t rate) { return rate >= kMinSampleRate && rate <= kMaxSampleRate; }
// "sample rate {rate} Hz is not supported; must be in range 188..=12288000"
std::string unsupported_rate_text(std::uint32_t rate);

// Converts between the caller's rate and 48 kHz: a plain copy when the
// caller's rate is 48000, else libsamplerate's medium-quality sinc converter at
// a fixed ratio. A rate of 0, or one whose ratio to 48000 lies outside what
// libsamplerate accepts (1/256..256), makes every conversion fail with the
// converter's error. Construction throws std::bad_alloc when libsamplerate
// cannot allocate its state.
class Resampler {
 public:
  // ratio = output rate / input rate; channels 1 or 2.
  Resampler(std::uint32_t input_rate, std::uint32_t output_rate, int channels);

  // Counts in samples (not frames): (consumed, produced).
  Result<std::pair<std::size_t, std::size_t>, ResamplerError> process(std::span<const float> src,
                                                                        std::span<float> dst);

  int channels() const { return channels_; }
  double ratio() const { return ratio_; }
  bool converts() const { return state_ != nullptr; }

 private:
  struct Free {
    void operator()(SRC_STATE_tag* state) const;
  };
  std::unique_ptr<SRC_STATE_tag, Free> state_;
  int channels_;
  double ratio_;
};

// Caller samples (any rate, mono or interleaved stereo) -> complete blocks.
// Mono input is spread to both channels at -3 dB (x 0.70710677). A stereo
// push with an odd number of samples keeps its last sample and pairs it with
// the first sample of the next push, so the channels never swap.
class IngressResampler {
 public:
  IngressResampler(std::uint32_t sample_rate, bool stereo);

  // Converts all of input and calls sink(Block&&) for every block completed,
  // in order; a remainder waits in the current block for the next push. When
  // the converter fails, the rest of this input is dropped.
  template <class Sink>
  void push(std::span<const float> input, Sink&& sink);

  // One step: converts from input (advanced past what was consumed) and from
  // what the converter holds into the current block and returns true once it
  // is complete, leaving it in *completed until the next step. False when
  // input and converter were used up without completing the block, or the
  // converter failed.
  bool step(std::span<const float>& input, Block*& completed);

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  Resampler resampler_;
  Block current_;
  Block done_;
  std::size_t fill_;
  std::uint32_t sample_rate_;
  bool stereo_;
  std::optional<float> half_frame_;  // stereo: the left sample of an unpaired frame
};

// What one egress call produced: every sample of the output, and whether all
// the blocks that went into it were silent.
struct EgressOutput {
  std::size_t filled = 0;
  bool silent = true;
};

// Blocks -> caller buffers (any rate, mono or interleaved stereo). Mono output
// is the downmix (L x 1.4142135 + R x 1.4142135) x 0.5. A partly converted
// block is kept for the next call. A stereo output of odd length gets whole
// frames and a trailing 0.0.
class EgressResampler {
 public:
  EgressResampler(std::uint32_t sample_rate, bool stereo);

  template <class E>
  using Error = std::variant<ResamplerError, E>;

  // Fills all of out. source(std::optional<Block>& slot) -> Result<void, E>
  // puts the next block into the empty slot, or leaves it empty when the
  // pipeline held the block back; after 100 empty results in a row the call
  // fails with Unfinished. A source error ends the call with that error; a
  // converter error ends it too, dropping the block being converted. Output
  // written before an error stays written.
  template <class Source>
  auto process(std::span<float> out, Source&& source)
      -> Result<EgressOutput, Error<ErrorOf<std::invoke_result_t<Source, std::optional<Block>&>>>>;

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  // Converts the kept block's unread part into out; releases it when used up.
  Result<std::size_t, ResamplerError> drain(std::span<float> out);

  Resampler resampler_;
  std::optional<Block> kept_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool kept_silent_ = true;
  std::uint32_t sample_rate_;
  bool stereo_;
};

// ---------------------------------------------------------------------------

template <class Sink>
void IngressResampler::push(std::span<const float> input, Sink&& sink) {
  Block* completed = nullptr;
  if (stereo_ && half_frame_ && !input.empty()) {
    float frame[2] = {*half_frame_, input.front()};
    half_frame_.reset();
    input = input.subspan(1);
    std::span<const float> pair(frame, 2);
    while (step(pair, completed)) sink(std::move(*completed));
  }
  if (stereo_ && input.size() % 2 != 0) {
    half_frame_ = input.back();
    input = input.first(input.size() - 1);
  }
  while (step(input, completed)) sink(std::move(*completed));
}

template <class Source>
auto EgressResampler::process(std::span<float> out, Source&& source)
    -> Result<EgressOutput, Error<ErrorOf<std::invoke_result_t<Source, std::optional<Block>&>>>> {
  using E = ErrorOf<std::invoke_result_t<Source, std::optional<Block>&>>;
  const std::size_t total = out.size();
  if (stereo_ && out.size() % 2 != 0) {
    out.back() = 0.0f;
    out = out.first(out.size() - 1);
  }
  bool silent = true;
  if (kept_) {
    auto wrote = drain(out);
    if (!wrote) return Err(Error<E>(std::in_place_index<0>, std::move(wrote).error()));
    out = out.subspan(*wrote);
    silent = kept_silent_;
  }
  while (!out.empty()) {
    int attempts = 0;
    while (!kept_) {
      if (attempts == 100) return Err(Error<E>(std::in_place_index<0>, ResamplerError{ResamplerError::Kind::Unfinished}));
      ++attempts;
      auto got = source(kept_);
      if (!got) {
        kept_.reset();
        return Err(Error<E>(std::in_place_index<1>, std::move(got).error()));
      }
    }
    kept_silent_ = kept_->silent;
    if (stereo_) {
      start_ = 0;
      end_ = block::kSamples;
    } else {
      auto& s = kept_->samples;
      for (std::size_t i = 0; i < block::kFrames; ++i) {
        s[i] = (s[2 * i] * 1.4142135f + s[2 * i + 1] * 1.4142135f) * 0.5f;
      }
      start_ = 0;
      end_ = block::kFrames;
    }
    auto wrote = drain(out);
    if (!wrote) return Err(Error<E>(std::in_place_index<0>, std::move(wrote).error()));
    out = out.subspan(*wrote);
    silent = silent && kept_silent_;
  }
  return EgressOutput{total, silent};
}

}  // namespace vesk::audio::resampler
