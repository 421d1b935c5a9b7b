// A watch cell: holds the latest value and a version that counts changes.
//
// `Watch<T>` is a shared handle; `set` may be called from any thread and wakes
// every waiter. `wait_until` returns the first value (current or later) that
// satisfies the predicate; `changed` waits for any change after a version the
// caller has seen. Both honour cancellation.
//
// The writing side can announce that it is gone (`release_sender`): no value
// will follow, and `changed` then ends with nullopt instead of waiting
// forever. `wait_until` does not look at it.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/core.hpp"

namespace weft_common::runtime {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  void set(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
  }

  // No value will follow: wakes every waiter. Any thread; idempotent.
  void release_sender() const {
    std::lock_guard lock(state_->mutex);
    state_->sender_released = true;
    state_->waiters.wake_all();
  }

  bool is_sender_released() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_released;
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The value and its version, read together.
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }

  template <class Pred>
  Task<T> wait_until(Pred pred) const {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (pred(state_->value)) co_return state_->value;
      }
      co_await wait_changed_from(current_version());
    }
  }

  // Waits until the version differs from `seen` and returns the new value
  // and version; nullopt when the sender was released with no change since.
  Task<std::optional<std::pair<T, std::uint64_t>>> changed(std::uint64_t seen) const {
    co_await wait_changed_from(seen, /*or_released=*/true);
    auto current = get_versioned();
    if (current.second == seen) co_return std::nullopt;
    co_return current;
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_released = false;
    WaitList waiters;
  };

  struct ChangeSource : GuardedSource {
    State* state;
    std::uint64_t seen;
    bool or_released = false;
    bool ready() override {
      std::lock_guard lock(state->mutex);
      return state->version != seen || (or_released && state->sender_released);
    }
    std::mutex& guard() override { return state->mutex; }
    WaitList& waiters() override { return state->waiters; }
  };

  std::uint64_t current_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Also ends, with no change, once the sender is released if `or_released`.
  Task<void> wait_changed_from(std::uint64_t seen, bool or_released = false) const {
    ChangeSource source;
    source.state = state_.get();
    source.seen = seen;
    source.or_released = or_released;
    auto keep = state_;
    co_await wait_any(source);
  }

  std::shared_ptr<State> state_;
};

}  // namespace weft_common::runtime
