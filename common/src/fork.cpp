#include "fork.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <variant>
#include <vector>

namespace weft_common::fork {
namespace {

std::atomic<std::uint64_t> current_generation{0};

using Held = std::variant<std::mutex*, std::shared_mutex*>;

// All that fork() does for the library, with the lock that guards the lists,
// which fork() holds first and lets go last.
struct Registry {
  std::mutex mutex;
  std::vector<Held> held;
  std::vector<void (*)()> child_work;
};

void lock_all();
void unlock_all();
void in_the_child();

Registry& registry() {
  // Never released: fork() may use it at any time. The one set of handlers
  // is registered with it, so the order of what fork() does is ours alone.
  static auto* r = [] {
    auto* made = new Registry();
    pthread_atfork(lock_all, unlock_all, in_the_child);
    return made;
  }();
  return *r;
}

// Registered while the library loads, before any fork can happen.
[[maybe_unused]] const Registry& registered_at_load = registry();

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
void in_the_child() {
  current_generation.fetch_add(1, std::memory_order_relaxed);
  Registry& r = registry();
  for (Held& h : r.held) std::visit([](auto* m) { std::construct_at(m); }, h);
  std::construct_at(&r.mutex);
  for (void (*work)() : r.child_work) work();
}

void add(Held mutex) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.held.push_back(mutex);
}

}  // namespace

std::uint64_t generation() { return current_generation.load(std::memory_order_relaxed); }

void hold_across_fork(std::mutex& mutex) { add(&mutex); }
void hold_across_fork(std::shared_mutex& mutex) { add(&mutex); }

void in_child(void (*work)()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.child_work.push_back(work);
}

}  // namespace weft_common::fork
