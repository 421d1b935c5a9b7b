/*
 * Implements AsyncMutex with locked_ and a FIFO of tickets, both under mutex_; unlock hands
 * ownership straight to the front ticket by setting granted and waking it, so locked_ stays true
 * across the handoff.
 */
#include "runtime/async_mutex.hpp"

#include <algorithm>

namespace weft_common::runtime {

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  // Refusing while anyone queues keeps try_lock from overtaking waiters.
  if (locked_ || !queue_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await throw_if_cancelled();
  auto ticket = std::make_shared<Ticket>();
  ticket->mutex = &mutex_;
  {
    std::lock_guard lock(mutex_);
    if (!locked_ && queue_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
    queue_.push_back(ticket);
  }
  bool cancelled = false;
  try {
    co_await wait_any(*ticket);
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    bool granted;
    {
      std::lock_guard lock(mutex_);
      granted = ticket->granted;
      // Not yet granted: leaving the queue is enough.
      if (!granted) queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    }
    // Granted just before the cancellation, so this task owns the mutex and passes it on before
    // throwing.
    if (granted) unlock();
    throw_cancelled();
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the mutex straight to the oldest waiter: it stays locked.
  auto next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->waiting.wake_all();
}

}  // namespace weft_common::runtime
