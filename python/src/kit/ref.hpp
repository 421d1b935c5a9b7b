#pragma once
// Owned references and the interpreter lock. Everything here needs the
// interpreter lock except `Gil`, which takes it.
//
// Interpreter exit: when CPython shuts down, a thread other than the one
// shutting down that asks for the interpreter lock (to return from a wait,
// or while running Python code) is ended on the spot with pthread_exit, a
// forced unwind (abi::__forced_unwind) through its stack. Nothing may stop
// that unwind (catching it without rethrowing aborts the process), and the
// destructors it runs hold no interpreter lock, so the ones here leave
// Python alone on such a thread.

#include <Python.h>

#include <cassert>
#include <utility>

namespace ravo_voice::kit {

// True on a thread being ended by the interpreter's exit (see above): it
// does not hold the interpreter lock and never will again. PyGILState_Check()
// cannot tell: once the exit has deleted its thread-state key it answers yes
// on every thread. The lock's holder and this thread's own state are compared
// instead; the latter reads as none once the exit has gone that far.
inline bool ending_at_exit() {
  if (!_Py_IsFinalizing()) return false;
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own == nullptr || own != _PyThreadState_UncheckedGet();
}

// Debug builds check that Python objects are touched only under the lock.
#ifdef NDEBUG
inline void assert_gil_held() {}
#else
inline void assert_gil_held() { assert(PyGILState_Check() && "a Python reference used without the interpreter lock"); }
#endif

// One owned reference to a Python object, or none. Copying adds a reference,
// destruction drops it; both need the interpreter lock. Moving does not.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (as C API calls return them).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* object) {
    if (object != nullptr) {
      assert_gil_held();
      Py_INCREF(object);
    }
    return Ref(object);
  }

  Ref(const Ref& other) : object_(other.object_) {
    if (object_ == nullptr) return;
    assert_gil_held();
    Py_INCREF(object_);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ == nullptr) return;
    // A thread ended at exit leaves its objects to the dying interpreter.
    if (ending_at_exit()) return;
    assert_gil_held();
    Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (a C API slot returning a new reference).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Holds the interpreter lock for a scope on a thread that may not hold it yet
// (threads of our own that hand results to Python). Taking the lock may end
// the thread during interpreter exit (a forced unwind out of the
// constructor); a thread ended that way inside the scope keeps its state.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() {
    if (!ending_at_exit()) PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Lets other Python threads run for a scope while this thread waits on
// something of our own; the thread must hold the interpreter lock on entry.
// Taking the lock back may end the thread during interpreter exit, so the
// destructor lets that forced unwind out.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() noexcept(false) { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace ravo_voice::kit
