// Test-only helpers for the audio engine's tests: a scratch directory, sox as
// the reference converter, and 20 ms energy envelopes to compare sound that a
// codec does not keep sample for sample.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vesk::audio::testing {

// A fresh directory under the system temp dir, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
std::vector<float> floats_of(std::span<const std::uint8_t> bytes);

// Runs a shell command; true when it exits 0.
bool run(const std::string& command);

// Converts interleaved float samples with sox's own rate converter; empty
// when sox fails.
std::vector<float> sox_convert(std::span<const float> in, std::uint32_t from_rate, int from_channels,
                               std::uint32_t to_rate, int to_channels);

// One channel of interleaved samples.
std::vector<float> channel(std::span<const float> interleaved, int channels, int which);

// RMS of each 20 ms window of a mono signal.
std::vector<double> envelope(std::span<const float> mono, std::uint32_t rate);

// Pearson correlation of a[i] and b[i + lag] for the best lag in
// 0..max_lag, over the common length.
double best_correlation(const std::vector<double>& a, const std::vector<double>& b, int max_lag, int* lag = nullptr);

}  // namespace vesk::audio::testing
