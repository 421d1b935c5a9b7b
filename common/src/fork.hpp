// What survives fork(). A child process has only the thread that forked:
// the threads of the parent's connection pools, and whatever locks they held
// at that moment, stayed behind. Objects that belong to such threads cannot
// work in a child; process-wide locks that those threads take must not be
// inherited locked.
//
// - `generation()` tells a child from its parent: 0 in a process that was
//   not forked, one more in each child.
// - `hold_across_fork` makes fork() take a process-wide lock first, let it
//   go afterwards in the parent and make it anew in the child, so no child
//   inherits it held by a thread it does not have. Only for locks that are
//   never held while waiting for something the forking thread owns (such
//   as the Python interpreter lock).
// - `in_child` gives fork() work of a library's own to do in every child,
//   before any of the child's code runs: for what a child must not share
//   with its parent.
// - `ProcessBound<T>` holds a value that works only in the process that made
//   it: in a child `get()` is null, and destroying it leaks the value rather
//   than run code that may wait for a thread or lock of the parent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

namespace weft_common::fork {

std::uint64_t generation();

void hold_across_fork(std::mutex& mutex);
void hold_across_fork(std::shared_mutex& mutex);

// `work` runs in each child, in the order given, after the held locks are
// made anew. It must not allocate or take a lock it does not hold across
// fork: the child of a threaded process may have inherited those held.
void in_child(void (*work)());

template <class T>
class ProcessBound {
 public:
  explicit ProcessBound(T value) : generation_(generation()) { new (&value_) T(std::move(value)); }
  ProcessBound(ProcessBound&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : generation_(other.generation_) {
    new (&value_) T(std::move(other.value_));
  }
  // A copy belongs to the same process as the original.
  ProcessBound(const ProcessBound& other) : generation_(other.generation_) { new (&value_) T(other.value_); }
  ProcessBound& operator=(const ProcessBound&) = delete;
  ~ProcessBound() {
    if (here()) value_.~T();
  }

  // Whether this is the process that made the value.
  bool here() const { return generation_ == generation(); }
  T* get() { return here() ? &value_ : nullptr; }
  const T* get() const { return here() ? &value_ : nullptr; }

 private:
  std::uint64_t generation_;
  union {
    T value_;
  };
};

}  // namespace weft_common::fork
