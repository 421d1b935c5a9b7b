#include "log.hpp"

#include <atomic>
#include <mutex>

namespace weft_common::log {
namespace {

// The sink is copied out under the lock and called without it, so a sink may
// log or replace itself without deadlocking.
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
std::atomic<int> max_enabled{0};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void set_sink(Sink sink, Level max_level) {
  std::lock_guard lock(sink_mutex);
  if (sink) {
    current_sink = std::make_shared<const Sink>(std::move(sink));
    max_enabled.store(static_cast<int>(max_level), std::memory_order_release);
  } else {
    current_sink.reset();
    max_enabled.store(0, std::memory_order_release);
  }
}

bool enabled(std::string_view, Level level) {
  return static_cast<int>(level) <= max_enabled.load(std::memory_order_acquire);
}

void emit(std::string_view target, Level level, std::string_view message,
          std::vector<Field> fields) {
  if (!enabled(target, level)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(Record{target, level, message, fields});
}

}  // namespace weft_common::log
