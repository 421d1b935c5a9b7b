// An asynchronous mutex that serves its waiters in arrival order (FIFO).
//
// `lock()` suspends until the mutex is ours and returns a guard that unlocks
// when destroyed. Lock and unlock may happen on any thread; the guard may be
// held across co_await (that is its purpose). A waiter cancelled while
// queued leaves the queue; one cancelled just as the mutex was handed to it
// passes it on, so a cancellation never strands the mutex.
#pragma once

#include <deque>
#include <optional>

#include "runtime/core.hpp"

namespace weft_common::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // Takes the mutex only when it is free and nobody queues for it.
  std::optional<Guard> try_lock();

 private:
  struct Ticket : GuardedSource {
    std::mutex* mutex = nullptr;
    bool granted = false;
    WaitList waiting;
    bool ready() override {
      std::lock_guard lock(*mutex);
      return granted;
    }
    std::mutex& guard() override { return *mutex; }
    WaitList& waiters() override { return waiting; }
  };

  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Ticket>> queue_;
};

}  // namespace weft_common::runtime
