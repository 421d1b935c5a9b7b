/*
 * Makes the test signals. Speech comes from espeak-ng piped through sox into raw 32-bit float mono
 * at 48 kHz, read back from the pipe. White noise is seeded Gaussian noise, and brown noise is a
 * leaky running sum of unit white noise rescaled to the requested RMS. mean_square and power_db
 * measure levels.
 */
#include "speech.hpp"

#include <cmath>
#include <cstdio>
#include <random>

namespace vesk::audio::testing {

std::vector<float> speech(const std::string& text) {
  // The text comes from the tests themselves; it is passed in single quotes.
  const std::string command = "espeak-ng -v en -s 150 --stdout '" + text +
                              "' | sox -q -t wav - -t raw -r 48000 -e floating-point"
                              " -b 32 -c 1 -";
  std::vector<float> out;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails the result is empty; callers detect a failed or missing tool by checking the
  // length.
  if (!pipe) return out;
  float buffer[4096];
  size_t n;
  while ((n = fread(buffer, sizeof(float), 4096, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  return out;
}

std::vector<float> long_speech() {
  return speech(
      "The quick brown fox jumps over the lazy dog. "
      "We talk about the weather, the music we heard last night, and the plans for "
      "tomorrow morning. Please remember to bring the blue folder and two pencils. "
      "Seven hundred and forty people waited in the long queue outside the station. "
      "She sells sea shells by the sea shore, and the shells she sells are surely "
      "sea shells.");
}

std::vector<float> white_noise(size_t samples, float rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, rms);
  std::vector<float> out(samples);
  for (float& x : out) x = dist(rng);
  return out;
}

std::vector<float> brown_noise(size_t samples, float rms, uint32_t seed) {
  // Generated at unit RMS because the final rescale sets the level anyway.
  std::vector<float> out = white_noise(samples, 1.0f, seed);
  double acc = 0.0;
  for (float& x : out) {
    acc = 0.995 * acc + x;  // leaky, so it does not drift away
    x = static_cast<float>(acc);
  }
  // Rescales so that the mean square equals rms²; for example, a mean square of 4 with rms 0.1
  // gives a scale of 0.05.
  const double scale = rms / std::sqrt(mean_square(out));
  for (float& x : out) x = static_cast<float>(x * scale);
  return out;
}

double mean_square(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return s / static_cast<double>(x.size());
}

double power_db(std::span<const float> x) {
  const double ms = mean_square(x);
  // For example, an RMS of 0.01 gives a mean square of 1e-4, which is -40 dB, the voiced threshold
  // used in the test.
  return ms > 0 ? 10.0 * std::log10(ms) : -200.0;
}

}  // namespace vesk::audio::testing
