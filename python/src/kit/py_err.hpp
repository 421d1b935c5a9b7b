#pragma once
// The one way exceptions travel through the module's C++ code: code that
// fails throws a `PyErr`, and the kit's entry points (method, property,
// constructor and module slots) catch it and raise it into Python. Nothing
// else crosses a C API frame: the entry points also turn stray C++ exceptions
// into the internal-failure exception, and let only the forced unwind by
// which the interpreter ends a thread at exit pass (ref.hpp).
//
// All of it runs with the interpreter lock held.

#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "kit/ref.hpp"

namespace ravo_voice::kit {

// A Python exception on its way out. Either the interpreter had already
// raised it (a C API call failed; the exception is taken out and kept here),
// or it is deferred: a type and a message, turned into Python objects only
// when it is raised, so building one costs no Python work.
class PyErr {
 public:
  // Borrowed exception type, or nullptr with an exception set when the type
  // cannot be had (then that exception is raised instead).
  using TypeGetter = PyObject* (*)();

  // Takes the exception the interpreter currently holds (one must be set).
  static PyErr fetch();
  static PyErr deferred(TypeGetter type, std::string message);
  // Deferred, raised without arguments (StopAsyncIteration, say).
  static PyErr deferred(TypeGetter type);

  static PyErr type_error(std::string message);
  static PyErr overflow_error(std::string message);
  static PyErr value_error(std::string message);
  static PyErr runtime_error(std::string message);
  // A broken invariant of our own code: raised as the internal-failure
  // exception, which Python code is not meant to handle.
  static PyErr internal(std::string message);

  // Raises the exception into the interpreter.
  void restore() const;
  // The exception as an object, normalised, its traceback attached; null
  // only when it could not be made (no exception is left set).
  Ref exception() const;
  // Attaches a note (BaseException.add_note), making the exception concrete.
  void add_note(const std::string& note);

 private:
  PyErr() = default;
  Ref type_, value_, traceback_;  // when fetched
  TypeGetter deferred_type_ = nullptr;
  std::optional<std::string> message_;
};

// Takes over a new reference returned by the C API; throws the pending
// exception when the call failed (returned nullptr).
Ref own(PyObject* object);
// Throws the pending exception when a C API call reported failure.
void check(int status);

// The internal-failure exception class: created at its first use, lives until
// the process ends, derives from BaseException so that `except Exception`
// handlers do not swallow a broken invariant. Borrowed, or nullptr with an
// exception set.
PyObject* internal_failure_type();

// Runs `body` and turns everything it throws into a raised Python exception,
// returning `failed` in that case. Every C API entry point goes through here.
// Not noexcept: the interpreter's forced unwind at exit must pass.
template <class R, class Body>
R guarded(R failed, Body&& body) {
  try {
    return body();
  } catch (const PyErr& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr::internal(e.what()).restore();
  } catch (...) {
    // The forced unwind carries no C++ object, so it is told apart by having
    // no exception_ptr rather than caught by type: a handler for
    // abi::__forced_unwind binds its reference to a null object.
    if (!std::current_exception()) throw;
    PyErr::internal("unknown C++ exception").restore();
  }
  return failed;
}

}  // namespace ravo_voice::kit
