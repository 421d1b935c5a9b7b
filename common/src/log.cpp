#include "log.hpp"

#include <atomic>
#include <mutex>

#include "fork.hpp"

namespace weft_common::log {
namespace {

// The sink is copied out under the lock and called without it, so a sink may
// log or replace itself without deadlocking. Nothing else runs under the lock
// (a replaced sink is released after it), so fork() may hold it: a child
// forked while some thread logs can log too.
std::mutex sink_mutex;
[[maybe_unused]] const bool sink_mutex_held = (fork::hold_across_fork(sink_mutex), true);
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
  // Declared before the lock, so the replaced sink is released after it.
  auto installed = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  installed.swap(current_sink);
  max_enabled.store(current_sink ? static_cast<int>(max_level) : 0, std::memory_order_release);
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
