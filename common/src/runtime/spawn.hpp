// Starting tasks, stopping them, and waiting for them.
//
// - `spawn(executor, task)` starts a task and returns its `JoinHandle`:
//   `join()` waits for its result (rethrowing its exception), `abort()` asks it
//   to stop (terminal cancellation; it ends at its next wait). Dropping the
//   handle detaches the task. Use a JoinHandle on the io_context's thread;
//   `abort` alone may be called from any thread.
// - `SpawnHandle`: what other threads hold to start work on a runtime. Work
//   spawned or posted after the io_context has gone is dropped, never run.
// - `with_timeout(task, limit)`: the task's result, or nullopt when the limit
//   expired first (the task is then cancelled and awaited, so a result that
//   raced with the limit is returned rather than lost).
// - `spawn_blocking(fn)`: runs a blocking call on a thread of its own, off the
//   io_context; the waiting task may be cancelled, and nobody waits for the
//   thread at shutdown (its result is dropped).
#pragma once

#include <thread>
#include <type_traits>

#include "runtime/set_once.hpp"

namespace weft_common::runtime {

namespace detail {

template <class T>
struct Outcome {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <class T>
struct JoinState {
  SetOnce<std::shared_ptr<Outcome<T>>> done;
  asio::cancellation_signal signal;
  std::shared_ptr<Gate> gate;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // Asks the task to stop. Any thread; does nothing once it has finished.
  void abort() const {
    if (!state_ || state_->done.is_set()) return;
    auto state = state_;
    auto emit = [state] {
      if (!state->done.is_set()) state->signal.emit(asio::cancellation_type::terminal);
    };
    if (state->gate->running_in_this_thread()) {
      emit();
    } else {
      state->gate->post(emit);
    }
  }

  bool is_finished() const { return state_ && state_->done.is_set(); }

  // Waits for the task; returns its value or rethrows its exception (an
  // aborted task: operation_aborted).
  Task<T> join() const {
    auto outcome = co_await state_->done.wait();
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
  }

  Selectable& finished() const { return state_->done.selectable(); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  state->gate = gate_of(executor);
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                     auto outcome = std::make_shared<detail::Outcome<T>>();
                     outcome->error = e;
                     if (!e) outcome->value = true;
                     state->done.set(outcome);
                   }));
  } else {
    // co_spawn needs a default-constructible result; optional<T> is one.
    auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
    asio::co_spawn(executor, wrapped(std::move(task)),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr e, std::optional<T> value) {
                     auto outcome = std::make_shared<detail::Outcome<T>>();
                     outcome->error = e;
                     if (!e) outcome->value = std::move(value);
                     state->done.set(outcome);
                   }));
  }
  return JoinHandle<T>(state);
}

// Starts work on a runtime from any thread.
class SpawnHandle {
 public:
  SpawnHandle() = default;
  explicit SpawnHandle(const Executor& executor) : gate_(gate_of(executor)) {}

  // make() is called on the runtime's thread and its task is detached.
  // False (nothing run) when the runtime is gone.
  template <class MakeTask>
  bool spawn(MakeTask make) const {
    if (!gate_) return false;
    auto executor = gate_->executor();
    return gate_->post([executor, make = std::move(make)]() mutable {
      asio::co_spawn(executor, make(), asio::detached);
    });
  }

  bool post(std::function<void()> fn) const { return gate_ && gate_->post(std::move(fn)); }
  // Runs `hook` when the runtime shuts down, on the thread that shuts it
  // down, once no task of it will run again; at once, on this thread, when
  // it has shut down already. Skipped once `owner` is gone.
  void on_shutdown(std::weak_ptr<void> owner, std::function<void()> hook) const {
    if (gate_) gate_->on_close(std::move(owner), std::move(hook));
  }
  bool running_in_this_thread() const { return gate_ && gate_->running_in_this_thread(); }
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  std::shared_ptr<Gate> gate_;
};

// A timer that reports its expiry through a set-once cell, so it can take
// part in wait_any.
class Deadline {
 public:
  Deadline(const Executor& executor, std::chrono::steady_clock::duration limit);
  ~Deadline();
  Selectable& expired() { return expired_.selectable(); }
  bool is_expired() const { return expired_.is_set(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  SetOnce<bool> expired_;
};

template <class T>
Task<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> with_timeout(
    Task<T> task, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn(executor, std::move(task));
  Deadline deadline(executor, limit);
  bool cancelled = false;
  try {
    co_await wait_any(child.finished(), deadline.expired());
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    child.abort();
    throw_cancelled();
  }
  if (!child.is_finished()) {
    child.abort();
    // The child ends at its next wait; its result wins if it got there first.
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await child.join();
        co_return true;
      } else {
        co_return co_await child.join();
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (is_cancellation(error)) co_return std::nullopt;
    std::rethrow_exception(error);
  }
  if constexpr (std::is_void_v<T>) {
    co_await child.join();
    co_return true;
  } else {
    co_return co_await child.join();
  }
}

namespace detail {
template <class R>
Task<R> await_outcome(SetOnce<std::shared_ptr<Outcome<R>>> done) {
  auto outcome = co_await done.wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}
}  // namespace detail

// Not a coroutine itself: the thread starts at the call (g++ 12 mishandles
// closures passed by value into coroutine frames).
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  SetOnce<std::shared_ptr<detail::Outcome<R>>> done;
  std::thread([fn = std::move(fn), done]() mutable {
    auto outcome = std::make_shared<detail::Outcome<R>>();
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        outcome->value = true;
      } else {
        outcome->value.emplace(fn());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    done.set(outcome);
  }).detach();
  return detail::await_outcome<R>(done);
}

}  // namespace weft_common::runtime
