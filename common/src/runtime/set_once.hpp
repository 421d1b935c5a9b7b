// A cell that is set at most once and that tasks can wait on.
//
// `SetOnce<T>` is a shared handle (copies refer to the same cell). `set` may be
// called from any thread; the first call wins and later ones return false.
// `wait` suspends until the cell is set and returns a copy of the value; it
// honours cancellation. The cell is `Selectable` (ready once set).
#pragma once

#include <optional>

#include "runtime/core.hpp"

namespace weft_common::runtime {

template <class T>
class SetOnce {
 public:
  SetOnce() : state_(std::make_shared<State>()) {}

  bool set(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    state_->waiting.wake_all();
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  std::optional<T> get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  Task<T> wait() const {
    for (;;) {
      if (auto value = get()) co_return std::move(*value);
      co_await wait_any(*state_);
    }
  }

  Selectable& selectable() const { return *state_; }

 private:
  struct State : GuardedSource {
    std::mutex mutex;
    std::optional<T> value;
    WaitList waiting;
    bool ready() override {
      std::lock_guard lock(mutex);
      return value.has_value();
    }
    std::mutex& guard() override { return mutex; }
    WaitList& waiters() override { return waiting; }
  };
  std::shared_ptr<State> state_;
};

}  // namespace weft_common::runtime
