// Test signals for the audio effect tests: synthetic speech from espeak-ng
// (resampled by sox), white and brown noise, and level measures. Test-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk::audio::testing {

// Mono 48 kHz speech of the text, full scale +-1.0, from espeak-ng through
// sox. Fails the calling test (returns empty) when either tool is missing.
std::vector<float> speech(const std::string& text);

// A few sentences (about 20 s) for tests that need a longer talk.
std::vector<float> long_speech();

// Gaussian white noise with the given RMS level, deterministic from the seed.
std::vector<float> white_noise(size_t samples, float rms, uint32_t seed);
// Brown (integrated white) noise scaled to the given RMS level.
std::vector<float> brown_noise(size_t samples, float rms, uint32_t seed);

// Mean square and dB (10 log10 of the mean square, floor -200).
double mean_square(std::span<const float> x);
double power_db(std::span<const float> x);

}  // namespace vesk::audio::testing
