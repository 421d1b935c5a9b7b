#include "fork.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <variant>
#include <vector>

namespace weft_common::fork {
namespace {

std::atomic<std::uint64_t> current_generation{0};

// Registered while the library loads, before any fork can happen.
[[maybe_unused]] const int generation_counted = pthread_atfork(
    nullptr, nullptr, [] { current_generation.fetch_add(1, std::memory_order_relaxed); });

using Held = std::variant<std::mutex*, std::shared_mutex*>;

// The list, and its own lock, which fork() holds first and lets go last.
struct Registry {
  std::mutex mutex;
  std::vector<Held> held;
};

Registry& registry() {
  static auto* r = new Registry();  // never released: fork() may use it at any time
  return *r;
}

void lock_all() {
  Registry& r = registry();
  r.mutex.lock();
  for (Held& h : r.held) std::visit([](auto* m) { m->lock(); }, h);
}

void unlock_all() {
  Registry& r = registry();
  for (auto it = r.held.rbegin(); it != r.held.rend(); ++it) std::visit([](auto* m) { m->unlock(); }, *it);
  r.mutex.unlock();
}

// The child's one thread has another id than the thread that locked, and an
// rwlock unlocked by another thread takes it for a reader's unlock: the write
// lock would stay for ever. Nothing else can hold them in the child, so each
// is made anew, unlocked.
void make_all_anew() {
  Registry& r = registry();
  for (Held& h : r.held) std::visit([](auto* m) { std::construct_at(m); }, h);
  std::construct_at(&r.mutex);
}

void add(Held mutex) {
  static const int registered = pthread_atfork(lock_all, unlock_all, make_all_anew);
  (void)registered;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.held.push_back(mutex);
}

}  // namespace

std::uint64_t generation() { return current_generation.load(std::memory_order_relaxed); }

void hold_across_fork(std::mutex& mutex) { add(&mutex); }
void hold_across_fork(std::shared_mutex& mutex) { add(&mutex); }

}  // namespace weft_common::fork
