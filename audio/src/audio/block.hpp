// The 20 ms unit of audio that every stage of the engine passes on, and the
// media clock that counts it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vesk::audio::block {

// Everything inside the engine runs at 48 kHz stereo.
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kChannels = 2;
inline constexpr std::size_t kFrames = 960;                   // per block
inline constexpr std::size_t kSamples = kFrames * kChannels;  // 1920, interleaved

// Media clock: 90 kHz ticks; one block is 1800 of them. Datagram timestamps and
// the jitter buffer's time points count in ticks and wrap at 2^32.
inline constexpr std::uint32_t kClockRate = 90000;
inline constexpr std::uint32_t kTicksPerBlock = 1800;

// 20 ms of 48 kHz stereo audio: 960 frames interleaved L, R, L, R, ..., nominal
// range -1.0..1.0, plus the silent flag (set by the voice activity effect and by
// the decoder). The samples are stored inline, so making, moving and queueing
// blocks never touches the heap; a block has one owner and moves from stage to
// stage. `Block{}` is all zeros and not silent.
struct Block {
  std::array<float, kSamples> samples{};
  bool silent = false;
};

}  // namespace vesk::audio::block
