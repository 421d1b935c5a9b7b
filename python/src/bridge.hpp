#pragma once
// The asyncio bridge: how the module's awaitables (`RavoRoom.joined()`, the
// streams' `__anext__`, the pool's `__aenter__` and `__aexit__`) run their
// work off the caller's thread and hand the outcome to the caller's event
// loop.
//
// A method that returns an awaitable returns an `Awaitable`: the work as a
// C++ value. Converting it to Python (`start`, on the caller's thread)
// captures the running loop and the current context, makes the future that
// the caller awaits and submits the work to the bridge runtime. The runtime
// is process-wide, made at the first awaitable and never released: one
// thread runs the works (an asio io_context), one hands their outcomes over
// to Python. Only the hand-over thread takes the interpreter lock; the
// works, and everything they hold, are C++ values that may be created and
// dropped on any thread without it.
//
// The outcome of a work is a `Delivery`. The hand-over thread turns it into
// the future's result or exception under the interpreter lock and passes it
// to the loop with `call_soon_threadsafe`; the loop sets it unless the
// future was cancelled meanwhile. A delivery that never reaches a future
// (cancelled, or the loop closed) is released instead of `delivered()`,
// which lets a stream put its item back: nothing an awaitable did not
// return is lost.
//
// Cancellation: cancelling the future asks the work to stop; a work that
// waits (for a lock, an item, a change) stops there and delivers nothing.
//
// Failures of a work: a `failure` delivery raises its exception; a C++
// exception escaping a work becomes `ravo_voice_bridge.BridgePanic` with its
// message.
//
// Interpreter shutdown: the hand-over thread takes the interpreter lock only
// while the interpreter is not finalising; outcomes that arrive later are
// dropped with their Python records leaked, never released without the
// lock.

#include <Python.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "error.hpp"
#include "kit/convert.hpp"
#include "kit/py_err.hpp"
#include "runtime/core.hpp"

namespace ravo_voice::bridge {

// The outcome of a work on its way to the event loop. Holds no Python
// reference: made and released on any thread.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // Hand-over thread, interpreter lock held: the future's result; a PyErr
  // thrown here becomes the future's exception. `kept` is the object the
  // awaitable was made to resolve to, if any (borrowed).
  virtual kit::Ref to_python(PyObject* kept) = 0;
  // Loop thread, interpreter lock held: the future now holds the outcome.
  virtual void delivered() {}
};

using DeliveryPtr = std::unique_ptr<Delivery>;

// A value that converts with kit::to_python; tuples become Python tuples.
template <class T>
class Value final : public Delivery {
 public:
  explicit Value(T value) : value_(std::move(value)) {}
  kit::Ref to_python(PyObject*) override {
    if constexpr (requires { std::tuple_size<T>::value; }) {
      return std::apply([](const auto&... items) { return kit::tuple(items...); }, value_);
    } else {
      return kit::to_python(value_);
    }
  }

 private:
  T value_;
};

template <class T>
DeliveryPtr value(T v) {
  return std::make_unique<Value<T>>(std::move(v));
}

// Resolves to the object the awaitable was made with.
DeliveryPtr kept_object();

// The future's exception; made into a Python object under the lock.
DeliveryPtr failure(kit::Failure failure);
// RavoError with the error's display text.
DeliveryPtr failure(const error::RavoError& error);
// StopAsyncIteration: the stream is closed and drained.
DeliveryPtr end_of_stream();

using Work = std::function<weft_common::runtime::Task<DeliveryPtr>()>;

// A work that is done as soon as it runs.
weft_common::runtime::Task<DeliveryPtr> resolved(DeliveryPtr delivery);

// What a method returns for an awaitable. `work` is called on the bridge
// runtime's thread. `kept` (borrowed; it must outlive the conversion) is
// an object the outcome may resolve to (`kept_object`).
struct Awaitable {
  Work work;
  PyObject* kept = nullptr;
};

// Caller's thread, interpreter lock held. Without a running event loop it
// raises asyncio's RuntimeError and starts nothing; a runtime that cannot be
// made raises the internal failure.
kit::Ref start(Awaitable awaitable);

}  // namespace ravo_voice::bridge

namespace ravo_voice::kit {

template <>
struct Convert<bridge::Awaitable> {
  static Ref to(bridge::Awaitable awaitable) { return bridge::start(std::move(awaitable)); }
};

}  // namespace ravo_voice::kit
