#include "audio/jitter_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <nettle/base64.h>
#include <nlohmann/json.hpp>

namespace vesk::audio::jitter {

namespace {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_utf8(std::string_view s) {
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t at = out.size();
  out.resize(at + BASE64_ENCODE_RAW_LENGTH(bytes.size()));
  base64_encode_raw(out.data() + at, bytes.size(), bytes.data());
}

// Writes all of it or gives up at the first error.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

JitterLogger::JitterLogger(std::filesystem::path directory, WallClock clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {}

JitterLogger::~JitterLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<JitterLogger> JitterLogger::from_environment(WallClock clock) {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr || !is_utf8(value)) return nullptr;
  return std::make_unique<JitterLogger>(std::filesystem::path(value), std::move(clock));
}

void JitterLogger::push(const JitterEntry& entry) {
  stream_id_ = entry.ssrc_id;
  if (pushed_ == pushes_.size()) pushes_.emplace_back();
  Recorded& r = pushes_[pushed_++];
  r.bytes.assign(entry.payload.begin(), entry.payload.end());
  r.entry = entry;
  r.entry.payload = r.bytes;
}

bool JitterLogger::open(std::int64_t seconds) {
  const std::string stem = "jitter_" + std::to_string(stream_id_) + "_" + std::to_string(seconds);
  for (int n = 0; n < 1000; ++n) {
    auto candidate = directory_ / (n == 0 ? stem + ".json" : stem + "_" + std::to_string(n) + ".json");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void JitterLogger::pop(std::int32_t time_point) {
  using namespace std::chrono;
  const auto since_epoch = clock_().time_since_epoch();
  const auto whole = floor<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - whole).count();
  const double timestamp = static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
  const std::size_t count = pushed_;
  pushed_ = 0;

  if (fd_ < 0 && !open(whole.count())) return;

  std::string& s = line_;
  s.clear();
  s += "{\"time\":";
  s += std::to_string(time_point);
  s += ",\"timestamp\":";
  s += nlohmann::json(timestamp).dump();
  s += ",\"pushes\":[";
  for (std::size_t i = 0; i < count; ++i) {
    const JitterEntry& e = pushes_[i].entry;
    const auto hint = e.full_rtt_hint.count() < 0 ? nanoseconds(0) : e.full_rtt_hint;
    if (i > 0) s += ',';
    s += "{\"ssrc_id\":";
    s += std::to_string(e.ssrc_id);
    s += ",\"sequence_number\":";
    s += std::to_string(e.sequence_number);
    s += ",\"time_point\":";
    s += std::to_string(e.time_point);
    s += ",\"payload\":\"";
    append_base64(s, e.payload);
    s += "\",\"is_end_of_spurt\":";
    s += e.is_end_of_spurt ? "true" : "false";
    s += ",\"full_rtt_hint\":{\"secs\":";
    s += std::to_string(duration_cast<seconds>(hint).count());
    s += ",\"nanos\":";
    s += std::to_string((hint % seconds(1)).count());
    s += "},\"qos\":null}";
  }
  s += "]}\n";
  // One write per line, straight to the file.
  write_all(fd_, s);
}

}  // namespace vesk::audio::jitter
