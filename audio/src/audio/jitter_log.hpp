// Optional diagnostic recorder of one jitter buffer: for every playout step it
// appends one JSON line to a file of its own, holding the step's time point,
// the wall-clock time and every entry pushed since the previous step. Switched
// on per decoder by the environment variable RAVO_JITTER_LOG (a directory).
// Nothing in the system reads these files.
//
// Owned by one jitter buffer and used on its thread. Every failure is dropped:
// a missing directory or a refused open means no line for that step (the next
// step tries again); a write error can leave a partial line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/jitter_entry.hpp"

namespace vesk::audio::jitter {

class JitterLogger {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // The variable that names the log directory.
  static constexpr const char* kEnvironmentVariable = "RAVO_JITTER_LOG";

  JitterLogger(std::filesystem::path directory, WallClock clock);
  ~JitterLogger();
  JitterLogger(const JitterLogger&) = delete;
  JitterLogger& operator=(const JitterLogger&) = delete;

  // A logger when RAVO_JITTER_LOG is set to valid UTF-8 text, else null.
  // Reads the variable once, at each call.
  static std::unique_ptr<JitterLogger> from_environment(WallClock clock);

  // Records a copy of the entry, before the buffer examines it.
  void push(const JitterEntry& entry);

  // Writes one line for the step at time_point; the pushes recorded so far go
  // into it and are forgotten whatever happens. The file is opened on the first
  // step that can: "jitter_{stream id}_{unix seconds}.json" in the directory,
  // created exclusively; when that name is taken (another decoder opened one in
  // the same second) "jitter_{stream id}_{unix seconds}_{n}.json" with n = 1, 2, ...
  void pop(std::int32_t time_point);

  // The open file's path; empty before the first successful open.
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Recorded {
    JitterEntry entry;  // payload points into bytes
    std::vector<std::uint8_t> bytes;
  };

  bool open(std::int64_t seconds);

  std::filesystem::path directory_;
  WallClock clock_;
  std::vector<Recorded> pushes_;
  std::size_t pushed_ = 0;  // live entries at the front of pushes_; the rest keep their storage
  std::uint32_t stream_id_ = 0;
  int fd_ = -1;
  std::filesystem::path path_;
  std::string line_;
};

}  // namespace vesk::audio::jitter
