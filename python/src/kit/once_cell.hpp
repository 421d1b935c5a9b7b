#pragma once
// A process-wide value made once at its first use and never released: the
// module's exception types, class type objects and enum members live in
// these.
//
// Callers hold the interpreter lock. One thread makes the value; a thread
// that finds it being made by another waits with the interpreter lock
// released, so a maker that needs the lock cannot deadlock against it. A
// failed make (nullopt, with a Python exception set) leaves the cell empty
// for the next caller to try again. A maker that asks for its own cell fails
// with the internal-failure exception instead of waiting for itself.

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "kit/ref.hpp"

namespace ravo_voice::kit {

PyObject* internal_failure_type();

template <class T>
class OnceCell {
 public:
  // The value, made with `make` (returning std::optional<T>) on first use;
  // nullptr with a Python exception set when making failed.
  template <class Make>
  const T* get(Make&& make) {
    if (state_.load(std::memory_order_acquire) == kReady) return &*value_;
    std::unique_lock lock(mutex_);
    while (state_.load(std::memory_order_relaxed) == kMaking) {
      if (maker_ == std::this_thread::get_id()) {
        lock.unlock();
        if (PyObject* type = internal_failure_type()) {
          PyErr_SetString(type, "process-wide value needed while it is being made");
        }
        return nullptr;
      }
      lock.unlock();
      {
        GilReleased unlocked;
        std::unique_lock wait_lock(mutex_);
        made_.wait(wait_lock, [&] { return state_.load(std::memory_order_relaxed) != kMaking; });
      }
      lock.lock();
    }
    if (state_.load(std::memory_order_relaxed) == kReady) return &*value_;
    state_.store(kMaking, std::memory_order_relaxed);
    maker_ = std::this_thread::get_id();
    lock.unlock();

    std::optional<T> made;
    try {
      made = make();
    } catch (...) {
      lock.lock();
      maker_ = {};
      state_.store(kEmpty, std::memory_order_relaxed);
      made_.notify_all();
      throw;
    }

    lock.lock();
    maker_ = {};
    if (made) {
      value_ = std::move(made);
      state_.store(kReady, std::memory_order_release);
    } else {
      state_.store(kEmpty, std::memory_order_relaxed);
    }
    made_.notify_all();
    return value_ ? &*value_ : nullptr;
  }

 private:
  static constexpr int kEmpty = 0, kMaking = 1, kReady = 2;
  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable made_;
  std::thread::id maker_;
  std::optional<T> value_;
};

}  // namespace ravo_voice::kit
