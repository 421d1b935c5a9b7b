#pragma once
// Argument handling shared by every method, static method and constructor:
// parameters are positional-or-keyword, bound CPython's way, then converted
// one by one in signature order. A conversion failure keeps its exception
// type (TypeError, OverflowError, ...) and gets the note
// "while processing '{parameter}'".
//
// Which parameters may be left out follows from their C++ types:
//   T                 required
//   std::optional<T>  may be omitted; None also means absent
//   Defaulted<T>      may be omitted (the function applies its default);
//                     None is converted like any other value, so refused
//                     unless T takes None

#include <Python.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kit/convert.hpp"
#include "kit/py_err.hpp"

namespace ravo_voice::kit {

template <class T>
struct Defaulted : std::optional<T> {
  using std::optional<T>::optional;
};

// A bool, number or enum that may be left out keeps its value set when it is:
// g++ 14 compiles `value_or(true)` of an optional<bool> to `!engaged | value`,
// which reads the value an empty optional leaves unset (a default true came
// out as 0x31).
template <class T>
  requires std::is_scalar_v<T>
struct Defaulted<T> {
  constexpr Defaulted() = default;
  constexpr Defaulted(T value) : value_(value), engaged_(true) {}
  constexpr bool has_value() const { return engaged_; }
  constexpr explicit operator bool() const { return engaged_; }
  constexpr const T& operator*() const { return value_; }
  constexpr T value_or(T fallback) const { return engaged_ ? value_ : fallback; }

 private:
  T value_{};
  bool engaged_ = false;
};

// How one parameter of type T is taken from its argument (nullptr when the
// caller left it out). `Holder` keeps what the call needs alive; `get` hands
// the parameter to the function.
template <class T, class = void>
struct Arg {
  static constexpr bool omittable = false;
  using Holder = std::remove_cvref_t<T>;
  static Holder take(PyObject* o) { return Convert<Holder>::from(o); }
  static T get(Holder& h) {
    if constexpr (std::is_reference_v<T>) return h;
    else return std::move(h);
  }
};

template <class T>
struct Arg<std::optional<T>> {
  static constexpr bool omittable = true;
  using Holder = std::optional<T>;
  static Holder take(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return Convert<T>::from(o);
  }
  static Holder get(Holder& h) { return std::move(h); }
};

template <class T>
struct Arg<Defaulted<T>> {
  static constexpr bool omittable = true;
  using Holder = Defaulted<T>;
  static Holder take(PyObject* o) {
    if (o == nullptr) return {};
    return Convert<T>::from(o);
  }
  static Holder get(Holder& h) { return std::move(h); }
};

// Binds the call's arguments to the parameter `names` (the first `required`
// ones must be given), filling `slots` with borrowed objects, nullptr for
// those left out. `function` names the callable in the TypeErrors, which use
// CPython's wording. Two forms: vectorcall (methods) and tuple + dict
// (constructors).
void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* args, PyObject* kwargs, PyObject** slots);

std::string processing_note(const char* parameter);

template <class A>
typename Arg<A>::Holder take_argument(const char* name, PyObject* object) {
  try {
    return Arg<A>::take(object);
  } catch (PyErr& e) {
    e.add_note(processing_note(name));
    throw;
  }
}

// The parameters of a function, with their names: binds and converts.
template <class... A>
struct Parameters {
  static constexpr std::size_t count = sizeof...(A);
  static constexpr std::array<bool, count> omittable{Arg<A>::omittable...};

  static constexpr std::size_t required() {
    std::size_t n = 0;
    while (n < count && !omittable[n]) ++n;
    return n;
  }
  static constexpr bool required_first() {
    for (std::size_t i = required(); i < count; ++i) {
      if (!omittable[i]) return false;
    }
    return true;
  }
  static_assert(required_first(), "parameters that may be omitted must come last");

  using Held = std::tuple<typename Arg<A>::Holder...>;

  template <std::size_t... I>
  static Held take(const std::array<const char*, count>& names, PyObject** slots, std::index_sequence<I...>) {
    // Braced initialisation converts in signature order.
    return Held{take_argument<A>(names[I], slots[I])...};
  }
  static Held take(const std::array<const char*, count>& names, PyObject** slots) {
    return take(names, slots, std::index_sequence_for<A...>{});
  }

  // Calls `f` with the converted parameters.
  template <class F, std::size_t... I>
  static decltype(auto) apply(F&& f, Held& held, std::index_sequence<I...>) {
    return f(Arg<A>::get(std::get<I>(held))...);
  }
  template <class F>
  static decltype(auto) apply(F&& f, Held& held) {
    return apply(std::forward<F>(f), held, std::index_sequence_for<A...>{});
  }
};

}  // namespace ravo_voice::kit
