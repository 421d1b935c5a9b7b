// A watch cell: holds the latest value and a version that counts changes.
//
// `Watch<T>` is a shared handle; `set` may be called from any thread and wakes
// every waiter. `wait_until` returns the first value (current or later) that
// satisfies the predicate; it honours cancellation.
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

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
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

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    WaitList waiters;
  };

  struct ChangeSource : GuardedSource {
    State* state;
    std::uint64_t seen;
    bool ready() override {
      std::lock_guard lock(state->mutex);
      return state->version != seen;
    }
    std::mutex& guard() override { return state->mutex; }
    WaitList& waiters() override { return state->waiters; }
  };

  std::uint64_t current_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  Task<void> wait_changed_from(std::uint64_t seen) const {
    ChangeSource source;
    source.state = state_.get();
    source.seen = seen;
    auto keep = state_;
    co_await wait_any(source);
  }

  std::shared_ptr<State> state_;
};

}  // namespace weft_common::runtime
