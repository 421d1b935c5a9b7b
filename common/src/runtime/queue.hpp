// Unbounded multi-producer, single-consumer queue between tasks and threads.
//
// `unbounded<T>()` makes a connected (Sender, Receiver) pair. Senders may be
// copied and used from any thread; `send` never waits. The receiver belongs
// to one task at a time. Each end sees the other's end:
// - when the receiver is closed or dropped, `send` returns false (the item is
//   dropped) and `Sender::is_closed` is true; `Sender::closed()` waits for it;
// - when every sender is gone, `recv` drains what is queued and then yields
//   nullopt.
// `recv` honours cancellation without losing an item: an item is taken only
// when the call returns it. The receiver is `Selectable` for wait_any.
#pragma once

#include <deque>
#include <optional>

#include "runtime/core.hpp"

namespace weft_common::runtime {

namespace detail {

template <class T>
struct QueueState : GuardedSource {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaitList receiver_waiters;  // woken by items and by the last sender's end
  WaitList sender_waiters;    // woken by the receiver's end

  bool ready() override {
    std::lock_guard lock(mutex);
    return !items.empty() || senders == 0;
  }
  std::mutex& guard() override { return mutex; }
  WaitList& waiters() override { return receiver_waiters; }
};

// The receiver's end as a source for Sender::closed().
template <class T>
struct QueueClosedSource : GuardedSource {
  std::shared_ptr<QueueState<T>> state;
  bool ready() override {
    std::lock_guard lock(state->mutex);
    return state->receiver_closed;
  }
  std::mutex& guard() override { return state->mutex; }
  WaitList& waiters() override { return state->sender_waiters; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item; false (item dropped) when the receiver is closed.
  bool send(T item) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed) return false;
    state_->items.push_back(std::move(item));
    state_->receiver_waiters.wake_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

  // Waits until the receiver is closed or dropped.
  Task<void> closed() const {
    detail::QueueClosedSource<T> source;
    source.state = state_;
    co_await wait_any(source);
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiters.wake_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (is_terminated()) co_return std::nullopt;
      co_await wait_any(*state_);
    }
  }

  // The next item if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // No sender is left and nothing is queued.
  bool is_terminated() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Refuses further items; those already queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_closed) return;
    state_->receiver_closed = true;
    state_->sender_waiters.wake_all();
  }

  Selectable& selectable() { return *state_; }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace weft_common::runtime
