/*
 * Keeps copies of the frames a jitter buffer receives and, at each playout step, appends one JSON
 * line describing them to a file of its own. push copies each payload into storage the logger owns
 * and reuses, so the recorded entry stays valid after the caller's buffer is gone. pop reads the
 * wall clock, opens the file on the first step where that succeeds, builds the line from the
 * recorded pushes in a reused string and writes it. The recorded pushes are cleared at every pop,
 * whether or not a line is written.
 */
#include "audio/jitter_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "token/base64.hpp"

namespace vesk::audio::jitter {

namespace {

// Writes all of it or gives up at the first error.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried, so a signal does not cut the line short.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or any other error stops here, and the rest of the line is lost.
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
  // An unset or non-UTF-8 value gives no logger; the directory is not checked here, only when the
  // first pop tries to open the file.
  if (value == nullptr || !weft_common::json::is_utf8(value)) return nullptr;
  return std::make_unique<JitterLogger>(std::filesystem::path(value), std::move(clock));
}

void JitterLogger::push(const JitterEntry& entry) {
  // The file name takes the stream id of the latest push before the file opens; later pushes do
  // not rename it.
  stream_id_ = entry.ssrc_id;
  // A new slot is added only when every slot is live; reused slots keep their vector capacity, so
  // steady-state pushes do not allocate.
  if (pushed_ == pushes_.size()) pushes_.emplace_back();
  Recorded& r = pushes_[pushed_++];
  r.bytes.assign(entry.payload.begin(), entry.payload.end());
  r.entry = entry;
  // The entry is repointed at the logger's own copy, so it does not dangle once the caller
  // releases its buffer.
  r.entry.payload = r.bytes;
}

bool JitterLogger::open(std::int64_t seconds) {
  const std::string stem = "jitter_" + std::to_string(stream_id_) + "_" + std::to_string(seconds);
  // Suffixes run from none up to _999; a second opener in the same second gets _1. Once all 1000
  // names are taken, this step writes nothing.
  for (int n = 0; n < 1000; ++n) {
    auto candidate = directory_ / (n == 0 ? stem + ".json" : stem + "_" + std::to_string(n) + ".json");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(candidate);
      return true;
    }
    // Any failure other than a taken name, such as a missing directory or refused permission, ends
    // the attempt; the next pop tries again.
    if (errno != EEXIST) return false;
  }
  return false;
}

void JitterLogger::pop(std::int32_t time_point) {
  using namespace std::chrono;
  const auto since_epoch = clock_().time_since_epoch();
  const auto whole = floor<seconds>(since_epoch);
  // floor keeps the remainder non-negative. For example, 1765600000 s + 250 ms splits into
  // 1765600000 and 250000000 ns, which gives a timestamp of 1765600000.25.
  const auto nanos = duration_cast<nanoseconds>(since_epoch - whole).count();
  const double timestamp = static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9;
  const std::size_t count = pushed_;
  // The count is reset before the open, so the pushes are forgotten even when no line can be
  // written.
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
    // A negative hint is written as zero so that secs and nanos are never negative; 100 ms gives
    // secs 0 and nanos 100000000.
    const auto hint = e.full_rtt_hint.count() < 0 ? nanoseconds(0) : e.full_rtt_hint;
    if (i > 0) s += ',';
    s += "{\"ssrc_id\":";
    s += std::to_string(e.ssrc_id);
    s += ",\"sequence_number\":";
    s += std::to_string(e.sequence_number);
    s += ",\"time_point\":";
    s += std::to_string(e.time_point);
    s += ",\"payload\":\"";
    // The payload is written as standard padded base64, so "abc" becomes "YWJj".
    s += weft_common::base64::encode(e.payload, weft_common::base64::Alphabet::Standard,
                                     weft_common::base64::Padding::Canonical);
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
