/*
 * Test helpers: a per-process scratch directory, raw float file I/O, sox run through the shell as
 * a reference converter, channel extraction, 20 ms RMS envelopes and a lag-searching Pearson
 * correlation. sox_convert writes its input into a scratch directory, runs sox on raw 32-bit
 * floats and reads the output back before the directory is removed on return.
 */
#include "audio/testing/measure.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace vesk::audio::testing {

// The process id in the name keeps concurrent test processes apart; leftovers from an earlier run
// with the same name are removed before creating.
ScratchDir::ScratchDir(const std::string& name)
    : path_(std::filesystem::temp_directory_path() / ("vesk_" + name + "_" + std::to_string(::getpid()))) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Trailing bytes that don't fill a whole float are dropped; bytes are copied in host byte order.
std::vector<float> floats_of(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<float> sox_convert(std::span<const float> in, std::uint32_t from_rate, int from_channels,
                               std::uint32_t to_rate, int to_channels) {
  ScratchDir dir("sox");
  const auto src = dir.path() / "in.f32", dst = dir.path() / "out.f32";
  write_file(src, {reinterpret_cast<const std::uint8_t*>(in.data()), in.size() * sizeof(float)});
  const std::string raw = " -t raw -e floating-point -b 32";
  // For example: sox -q -t raw -e floating-point -b 32 -c 1 -r 44100 in.f32 -t raw -e
  // floating-point -b 32 -c 1 -r 48000 out.f32.
  const std::string command = "sox -q" + raw + " -c " + std::to_string(from_channels) + " -r " +
                              std::to_string(from_rate) + " " + src.string() + raw + " -c " +
                              std::to_string(to_channels) + " -r " + std::to_string(to_rate) + " " + dst.string();
  // A failed run gives an empty vector, so callers have to check the size.
  if (!run(command)) return {};
  return floats_of(read_file(dst));
}

std::vector<float> channel(std::span<const float> interleaved, int channels, int which) {
  std::vector<float> out;
  for (std::size_t i = static_cast<std::size_t>(which); i < interleaved.size(); i += static_cast<std::size_t>(channels))
    out.push_back(interleaved[i]);
  return out;
}

std::vector<double> envelope(std::span<const float> mono, std::uint32_t rate) {
  // window is 20 ms, e.g. 960 samples at 48 kHz; a trailing partial window is dropped.
  const std::size_t window = rate / 50;
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= mono.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(mono[i]) * mono[i];
    out.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return out;
}

double best_correlation(const std::vector<double>& a, const std::vector<double>& b, int max_lag, int* lag) {
  double best = -1;
  for (int l = 0; l <= max_lag; ++l) {
    // n is the overlap of a with b shifted by l; larger lags only shrink it, so the search stops
    // once fewer than two pairs remain.
    const std::size_t n = std::min(a.size(), b.size() > static_cast<std::size_t>(l) ? b.size() - l : 0);
    if (n < 2) break;
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i + l];
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sab += (a[i] - ma) * (b[i + l] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i + l] - mb) * (b[i + l] - mb);
    }
    // A constant series has no variance, so its correlation counts as 0.
    const double r = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
    // Strict > keeps the smallest lag on ties; lag is written only on improvement, so it stays
    // untouched if no lag was tried.
    if (r > best) {
      best = r;
      if (lag) *lag = l;
    }
  }
  return best;
}

}  // namespace vesk::audio::testing
