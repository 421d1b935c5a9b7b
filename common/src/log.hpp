// Structured logging facade: a record is a target (the module path, e.g.
// "weft_common::quic::connect"), a level, a message and optional named fields.
//
// By default records go nowhere: the library installs no sink. An embedding
// program (or a test) installs one sink for the whole process with set_sink.
// Any thread may log and may install or remove the sink; a sink is called on
// the logging thread and must be safe to call from several threads at once.
//
// Build message texts only when enabled(target, level) says someone listens;
// log::write does that check itself.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weft_common::log {

// Most to least severe; a sink's max level lets through everything at or above it.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
  const std::vector<Field>& fields;
};

using Sink = std::function<void(const Record&)>;

// Installs the process-wide sink, receiving every record up to max_level.
// An empty sink removes it.
void set_sink(Sink sink, Level max_level = Level::Trace);

// Whether a record at this level would reach a sink. Cheap: one atomic load.
bool enabled(std::string_view target, Level level);

// Hands one record to the sink, if any.
void emit(std::string_view target, Level level, std::string_view message,
          std::vector<Field> fields = {});

// Concatenates any streamable values into one text.
template <typename... Args>
std::string cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

// Builds the message from the arguments only when the record is enabled.
template <typename... Args>
void write(std::string_view target, Level level, const Args&... args) {
  if (enabled(target, level)) emit(target, level, cat(args...));
}

}  // namespace weft_common::log
