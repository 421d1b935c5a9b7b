// The async runtime our network code runs on: standalone asio with C++20
// coroutines, one io_context driven by one thread. This file holds what every
// primitive of this directory shares:
//
// - `Task<T>`: an asio awaitable; tasks are started with co_spawn or `spawn`.
// - Cancellation: a task is stopped by asio's terminal cancellation (the
//   `JoinHandle::abort` of spawn.hpp, time limits, close). Every wait of these
//   primitives then throws `std::system_error` with asio::error::operation_aborted,
//   also when the cancellation arrived while the task was not waiting.
// - `Gate`: the one safe way for other threads to reach an io_context. Posting
//   through it is refused (returns false, the work is dropped unrun) once the
//   io_context is being destroyed.
// - `Waiter` and `Selectable`: how a suspended task is woken, from any thread.
//
// No primitive holds a std::mutex across a co_await: each locks only to look
// at or change its own state.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace weft_common::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Whether the exception is the cancellation of a wait (operation_aborted).
bool is_cancellation(const std::exception_ptr& error);

// Throws operation_aborted when the current task has been asked to stop.
Task<void> throw_if_cancelled();

[[noreturn]] void throw_cancelled();

class Waiter;

// Reaches one io_context from any thread, as long as it exists.
class Gate {
 public:
  explicit Gate(Executor executor);

  // Queues fn to run on the io_context's thread; false (fn dropped) once the
  // io_context is shutting down.
  bool post(std::function<void()> fn);
  // Whether the caller runs inside the io_context's run loop.
  bool running_in_this_thread() const;
  const Executor& executor() const { return executor_; }
  // Called by the io_context's shutdown; later posts are refused, and every
  // registered close hook runs (on the thread that shuts the context down,
  // while its I/O objects can still be released).
  void close();
  // Registers a hook for close(); it is skipped when the owner is gone.
  void on_close(std::weak_ptr<void> owner, std::function<void()> hook);

 private:
  friend class Waiter;

  // Lock held and the gate open: whether this thread runs the io_context.
  bool on_io_thread_locked() const;

  mutable std::mutex mutex_;
  Executor executor_;
  bool open_ = true;
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> close_hooks_;
  // Waiters whose task is suspended: close() drops those tasks unresumed.
  Waiter* suspended_ = nullptr;
};

// The gate of the io_context behind this executor (made on first use; closed
// when that io_context shuts down).
std::shared_ptr<Gate> gate_of(const Executor& executor);

namespace detail {

// A suspended task's completion handler, type-erased.
struct Resumption {
  virtual ~Resumption() = default;
  // Queues the task's resumption on its own executor.
  virtual void post() = 0;
};

template <class Handler>
struct ResumptionOf final : Resumption {
  explicit ResumptionOf(Handler h) : handler(std::move(h)) {}
  void post() override { asio::post(std::move(handler)); }
  Handler handler;
};

}  // namespace detail

// One suspended task. wake() may be called from any thread, any number of
// times. `co_await wait()` returns after a wake (one that came since the
// previous wait counts), after the task's cancellation, or spuriously:
// callers re-check their condition and the task's cancellation after each.
//
// A waiting task is parked here, not in an I/O object: a wake or a
// cancellation queues its resumption on the io_context, and the io_context's
// shutdown destroys every task still parked (through its gate). The state
// is guarded by the gate's mutex, so a wake takes one lock.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  static std::shared_ptr<Waiter> create(const Executor& executor);
  explicit Waiter(const Executor& executor);
  ~Waiter();

  void wake();
  // io thread. An awaitable of its own, not a coroutine: no frame per wait.
  auto wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { park(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  friend class Gate;

  template <class Handler>
  void park(Handler handler);
  void on_cancel(asio::cancellation_type type);
  // Gate's lock held: takes the parked task out of the gate's list.
  std::unique_ptr<detail::Resumption> unpark_locked();
  // io thread: resumes the parked task if a wake is still pending.
  void resume_if_woken();

  std::shared_ptr<Gate> gate_;
  bool woken_ = false;
  std::unique_ptr<detail::Resumption> parked_;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

template <class Handler>
void Waiter::park(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto resumption = std::make_unique<detail::ResumptionOf<Handler>>(std::move(handler));
  std::unique_lock lock(gate_->mutex_);
  if (!gate_->open_) return;  // shutting down: the task is dropped with `resumption`
  if (woken_) {
    // Woken before the task came to wait: that wake is this wait's.
    woken_ = false;
    lock.unlock();
    resumption->post();
    return;
  }
  parked_ = std::move(resumption);
  next_ = gate_->suspended_;
  if (next_) next_->prev_ = this;
  gate_->suspended_ = this;
  lock.unlock();
  // The task's slot: emitted on the io thread, cleared by the task when it
  // resumes, so `this` outlives every call.
  if (slot.is_connected()) {
    slot.assign([this](asio::cancellation_type type) { on_cancel(type); });
  }
}

// A source a task can wait on: it is ready when a take from it would not
// wait. Waiters are registered and removed under the source's own lock.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual bool ready() = 0;
  virtual void add_waiter(const std::shared_ptr<Waiter>& waiter) = 0;
  virtual void remove_waiter(const Waiter* waiter) = 0;
};

// Waiters registered with one source; guarded by the source's mutex.
class WaitList {
 public:
  void add(const std::shared_ptr<Waiter>& waiter) { waiters_.push_back(waiter); }
  void remove(const Waiter* waiter);
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A source whose wait list is guarded by a mutex of its owner: subclasses
// give ready() and the two members; registering takes the mutex.
class GuardedSource : public Selectable {
 public:
  void add_waiter(const std::shared_ptr<Waiter>& waiter) override {
    std::lock_guard lock(guard());
    waiters().add(waiter);
  }
  void remove_waiter(const Waiter* waiter) override {
    std::lock_guard lock(guard());
    waiters().remove(waiter);
  }

 protected:
  virtual std::mutex& guard() = 0;
  virtual WaitList& waiters() = 0;
};

// Waits until one of the sources is ready and returns its index (the first
// ready one in the given order). Nothing is taken from any source, so no item
// is lost: the caller takes from the returned source afterwards.
Task<std::size_t> wait_any(std::vector<Selectable*> sources);

// The same for a fixed set of sources (not a coroutine itself: g++ 12
// mishandles braced lists inside coroutines).
template <class... Sources>
Task<std::size_t> wait_any(Sources&... sources) {
  std::vector<Selectable*> list;
  list.reserve(sizeof...(sources));
  (list.push_back(&sources), ...);
  return wait_any(std::move(list));
}

// Runs the io_context until the task is done and returns its result (tests,
// probes). Must not be called from inside the io_context.
template <class T>
T block_on(asio::io_context& context, Task<T> task) {
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (context.stopped()) context.restart();
    context.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

}  // namespace weft_common::runtime
