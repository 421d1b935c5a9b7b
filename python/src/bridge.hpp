#pragma once
// The asyncio bridge: how the module's awaitables (`RavoRoom.joined()`, the
// streams' `__anext__`, the pool's `__aenter__` and `__aexit__`) wait for
// what the pool threads produce without blocking the event loop and without
// any thread of ours taking the interpreter lock.
//
// An awaitable is polled, like a coroutine, on its event loop's thread with
// the interpreter lock held: its `Poll` either gives the outcome at once or
// registers a `Waiter` and the awaitable suspends on a fresh asyncio future.
// Whoever makes progress possible (the network sink queueing an item, the
// join state changing; any thread, no interpreter lock) rings the waiter's
// `LoopBell`: an eventfd that the loop watches with `add_reader`. The loop
// wakes, resolves the future of every rung waiter, and the suspended task
// resumes and polls again. So an outcome is taken only by the coroutine
// that resumes with it: a cancelled await takes nothing, and nothing waits
// on a loop that never runs.
//
// Like a coroutine, an awaitable is named after the method that made it
// (so a task made from it shows what it awaits), can be weakly referenced,
// and, closed or thrown into while a task awaits it, wakes that task, which
// then fails with RuntimeError as on a closed coroutine. Misuse that a
// coroutine refuses (a second `await` while a task waits on it, `throw()`
// without an exception, a value sent to a fresh one) is refused to the
// misuser alone, and the waiting task goes on.
//
// References: C++ holds no Python object. While it waits, a future is kept
// in a set that the loop's reader callback holds, so a task nobody else
// refers to lives as long as its loop, as it would waiting on an
// asyncio.Queue, and a loop dropped with tasks waiting is collected with
// them.
//
// Threads: `LoopBell::ring` and the `WaitList` operations run anywhere;
// everything else needs the interpreter lock.
//
// Fork: a child forked while a loop waits inherits the loop's epoll
// instance, shared with the parent, and the bell's descriptor. Before any of
// the child's code runs, the child's copy of that descriptor is made to name
// a fresh eventfd, so nothing the child's loop does with it (unregistering,
// closing) can take the parent's eventfd out of the shared instance. The
// number is the child's from then on, to close or reuse: the module never
// rings, renews or closes it there. A bell and an awaitable work only in the
// process that made them: a child's loop sees the parent's eventfd readable
// only until the parent's loop answers, answers nothing for it, and gets a
// bell of its own for its own waits. A parent-made awaitable raises RavoError
// in a child, and letting go of it there touches nothing the parent's threads
// may have held. Every ring
// writes the eventfd, with no flag that a wake-up is pending: one the loop
// missed for any reason is made good by the next ring.
//
// Errors: an awaitable made with no running event loop raises asyncio's
// RuntimeError at the call; a C++ exception escaping a poll becomes
// `ravo_voice_bridge.BridgePanic` with its message.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/convert.hpp"
#include "kit/py_err.hpp"

namespace ravo_voice::bridge {

class LoopBell;

// One suspended await. `future` is borrowed from the awaitable that owns it
// and is read and cleared only with the interpreter lock; threads without it
// only pass the waiter around.
struct Waiter {
  explicit Waiter(std::shared_ptr<LoopBell> bell) : bell(std::move(bell)) {}
  std::shared_ptr<LoopBell> bell;
  PyObject* future = nullptr;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The doorbell of one event loop in one process: an eventfd the loop
// watches, and the waiters rung since the loop last looked. Made at a
// loop's first wait in a process and registered with the loop's
// `add_reader`; it lives as long as the loop and the waiters that may ring
// it.
class LoopBell {
 public:
  LoopBell();
  ~LoopBell();
  LoopBell(const LoopBell&) = delete;
  LoopBell& operator=(const LoopBell&) = delete;

  // Any thread: wakes `waiter` at the loop's next turn.
  void ring(WaiterPtr waiter);
  // Loop thread, interpreter lock held: resolves the futures of the waiters
  // rung so far. Does nothing in a process that did not make the bell.
  void answer();

  int fd() const { return fd_; }
  // Whether this is the process that made the bell.
  bool here() const;

 private:
  int fd_;
  std::uint64_t generation_;
  std::mutex mutex_;
  // Weak: a waiter whose awaitable is gone needs no answer, and a waiter
  // holds its bell.
  std::vector<std::weak_ptr<Waiter>> rung_;
};

// The waiters of one source (a queue, a cell), guarded by the source's own
// lock. `take_all` empties it; ring what it returned after letting go of
// that lock.
class WaitList {
 public:
  void add(WaiterPtr waiter) { waiters_.push_back(std::move(waiter)); }
  void remove(const Waiter* waiter);
  bool empty() const { return waiters_.empty(); }
  std::vector<WaiterPtr> take_all() { return std::exchange(waiters_, {}); }

 private:
  std::vector<WaiterPtr> waiters_;
};

// Rings every waiter of a batch taken from a WaitList.
void ring_all(std::vector<WaiterPtr> waiters);

// What an awaitable waits for. Polled on the loop's thread with the
// interpreter lock held.
class Poll {
 public:
  virtual ~Poll() = default;
  // The outcome when there is one: the result object, or a thrown PyErr
  // (StopAsyncIteration included). Otherwise null, after registering
  // `waiter`, when given, to be rung once polling again may succeed.
  // `kept` is the object the awaitable was made with (borrowed, maybe null).
  virtual kit::Ref poll(const WaiterPtr& waiter, PyObject* kept) = 0;
  // Unregisters a waiter that poll registered (cancelled, or resumed).
  virtual void forget(const Waiter& waiter) = 0;
};

// What a method returns for an awaitable: the method's name, which names
// the awaitable as a coroutine's would be (`__qualname__`
// "RavoRoom.joined", `__name__` "joined"; a string literal); its poll;
// and, when the outcome is an existing Python object, that object
// (borrowed; held by the awaitable once made).
struct Awaitable {
  const char* name;
  std::unique_ptr<Poll> poll;
  PyObject* kept = nullptr;
};

// An awaitable already done: its outcome is the kept object.
Awaitable kept(const char* name, PyObject* object);
// An awaitable already done with `value`, made when awaited.
template <class T>
Awaitable ready(const char* name, T value);

// Caller's thread, interpreter lock held: the Python awaitable. Raises
// asyncio's RuntimeError when no event loop runs in this thread.
kit::Ref start(Awaitable awaitable);

// ---- inline ------------------------------------------------------------------

namespace detail {
template <class T>
class Ready final : public Poll {
 public:
  explicit Ready(T value) : value_(std::move(value)) {}
  kit::Ref poll(const WaiterPtr&, PyObject*) override { return kit::to_python(std::move(value_)); }
  void forget(const Waiter&) override {}

 private:
  T value_;
};
}  // namespace detail

template <class T>
Awaitable ready(const char* name, T value) {
  return {name, std::make_unique<detail::Ready<T>>(std::move(value)), nullptr};
}

}  // namespace ravo_voice::bridge

namespace ravo_voice::kit {

template <>
struct Convert<bridge::Awaitable> {
  static Ref to(bridge::Awaitable awaitable) { return bridge::start(std::move(awaitable)); }
};

}  // namespace ravo_voice::kit
