#pragma once
// Test support for the probe executables that the Python tests drive: one
// JSON object per line on stdin and stdout, bytes as hex (test_support/hex.hpp).
// Header-only, not part of any library.

#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/hex.hpp"

namespace weft_common::test_support {

// Writes one JSON line to stdout and flushes it. Any thread: probes emit from
// their library's threads too, so lines never interleave.
inline void emit(const nlohmann::json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line.dump() << std::endl;
}

// Request/reply probes: answers each non-empty stdin line with the line
// handle(request) returns, or failure(exception) when parsing or handling
// throws, until stdin ends.
template <class Handle, class Failure>
void answer_json_lines(Handle&& handle, Failure&& failure) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json reply;
    try {
      reply = handle(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      reply = failure(e);
    }
    emit(reply);
  }
}

// Command probes: hands each non-empty stdin line, parsed, to handle(command)
// until it returns false or stdin ends. A line that is not JSON is reported
// as {"event":"error","text":...} and skipped.
template <class Handle>
void for_each_command(Handle&& handle) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json command;
    try {
      command = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
      emit({{"event", "error"}, {"text", e.what()}});
      continue;
    }
    if (!handle(command)) break;
  }
}

}  // namespace weft_common::test_support
