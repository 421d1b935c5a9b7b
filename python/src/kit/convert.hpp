#pragma once
// Conversions between C++ values and Python objects: one `Convert<T>` per
// type, with
//   static T from(PyObject*)    throws PyErr with CPython's exception types
//   static Ref to(T)            a new reference
// Integers convert exactly: a Python int outside the C++ type's range raises
// OverflowError, never wraps. Bound classes and enumerations add their own
// specialisations (class.hpp, enum.hpp), JSON values too (json.hpp).

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/py_err.hpp"
#include "kit/ref.hpp"

namespace ravo_voice::kit {

// Any Python object, None included, borrowed for the duration of a call.
struct Object {
  PyObject* ptr;
};

template <class T, class = void>
struct Convert;

// TypeError "'{given type}' object is not an instance of '{expected}'"
// ("'None' is not an instance of '{expected}'" for None).
[[noreturn]] void throw_not_instance(PyObject* given, const char* expected);

// Integer conversion through __index__ (so floats are refused), checked
// against [min, max]; `width` names the C++ type in the OverflowError.
std::int64_t signed_from(PyObject* object, std::int64_t min, std::int64_t max, const char* width);
std::uint64_t unsigned_from(PyObject* object, std::uint64_t max, const char* width);

template <class T>
constexpr const char* width_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

template <>
struct Convert<bool> {
  static bool from(PyObject* o) {
    if (!PyBool_Check(o)) throw_not_instance(o, "bool");
    return o == Py_True;
  }
  static Ref to(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Convert<T> {
  static T from(PyObject* o) {
    if constexpr (std::is_signed_v<T>) {
      return T(signed_from(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), width_name<T>()));
    } else {
      return T(unsigned_from(o, std::numeric_limits<T>::max(), width_name<T>()));
    }
  }
  static Ref to(T v) {
    if constexpr (std::is_signed_v<T>) return own(PyLong_FromLongLong(v));
    else return own(PyLong_FromUnsignedLongLong(v));
  }
};

// Any real number (float, int, or an object with __float__).
template <std::floating_point T>
struct Convert<T> {
  static T from(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErr::fetch();
    return T(v);
  }
  static Ref to(T v) { return own(PyFloat_FromDouble(double(v))); }
};

// str, read as UTF-8. The view points into the str object and lives as long
// as the argument does, which covers the call.
template <>
struct Convert<std::string_view> {
  static std::string_view from(PyObject* o) {
    if (!PyUnicode_Check(o)) throw_not_instance(o, "str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) throw PyErr::fetch();
    return {text, std::size_t(size)};
  }
  static Ref to(std::string_view v) {
    return own(PyUnicode_DecodeUTF8(v.data(), Py_ssize_t(v.size()), "strict"));
  }
};

template <>
struct Convert<std::string> {
  static std::string from(PyObject* o) { return std::string(Convert<std::string_view>::from(o)); }
  static Ref to(std::string_view v) { return Convert<std::string_view>::to(v); }
};

// bytes (a subclass too); bytearray and memoryview are refused. The view
// lives as long as the argument.
template <>
struct Convert<std::span<const std::uint8_t>> {
  static std::span<const std::uint8_t> from(PyObject* o) {
    if (!PyBytes_Check(o)) throw_not_instance(o, "bytes");
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), std::size_t(PyBytes_GET_SIZE(o))};
  }
  static Ref to(std::span<const std::uint8_t> v) {
    return own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), Py_ssize_t(v.size())));
  }
};

// The items of a sequence as they are now: a tuple of its own (the tuple
// itself for a tuple), which code run while converting the items cannot
// change, as it could a list.
Ref snapshot(PyObject* sequence);

// TypeError "expected a sequence of numbers such as a list or a float32
// array, not '{type}': ..." saying how to read 16-bit PCM, for bytes and
// bytearray: raw bytes are most often that (wave.readframes() gives them),
// which read byte by byte would be full-scale noise.
[[noreturn]] void throw_not_numbers(PyObject* given);

// The items of an object whose buffer is one C-contiguous row of native
// float32 (a numpy float32 array, array('f'), a memoryview of either), in
// one copy, or of native float64, in one pass; nullopt for any other object.
// A buffer of two or more dimensions raises TypeError, since its items are
// rows, not numbers, and so do a buffer of integers, since its items are
// PCM, not samples in [-1, 1], and a buffer of complex numbers, whatever its
// layout. Checked: each item as check_sample does, a float64 before it is
// narrowed.
std::optional<std::vector<float>> float_row(PyObject* object, bool checked = false);

// Far enough beyond the +-2 the codec keeps that float audio which merely
// overshoots (a mix, a gain) is clipped, not refused, while 16-bit PCM passes
// it as soon as it is louder than -78 dBFS (4 / 32768).
inline constexpr double kSampleLimit = 4.0;

// ValueError for a sample that is NaN or an infinity, or of a magnitude
// above kSampleLimit (then saying how to scale 16-bit PCM); `index` names it.
void check_sample(std::size_t index, double value);

// Numbers from any object with the sequence protocol (list, tuple, array),
// float rows as float_row reads them; str, bytes, bytearray and integer
// buffers are refused although they are sequences. Returned as a list.
template <std::floating_point T>
struct Convert<std::vector<T>> {
  static std::vector<T> from(PyObject* o) { return read(o, false); }
  // Checked: each number also as check_sample does, before it is narrowed.
  static std::vector<T> read(PyObject* o, bool checked) {
    if (PyUnicode_Check(o)) throw PyErr::type_error("Can't extract `str` to `Vec`");
    if (PyBytes_Check(o) || PyByteArray_Check(o)) throw_not_numbers(o);
    if constexpr (std::same_as<T, float>) {
      if (auto row = float_row(o, checked)) return std::move(*row);
    }
    if (!PySequence_Check(o)) throw_not_instance(o, "Sequence");
    Ref items = snapshot(o);
    Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    std::vector<T> values;
    values.reserve(std::size_t(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      const double value = Convert<double>::from(PyTuple_GET_ITEM(items.get(), i));
      if (checked) check_sample(std::size_t(i), value);
      values.push_back(T(value));
    }
    return values;
  }
  static Ref to(const std::vector<T>& values) {
    Ref list = own(PyList_New(Py_ssize_t(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), Convert<T>::to(values[i]).release());
    }
    return list;
  }
};

// Float samples for the encoder: what Convert<std::vector<float>> takes,
// each checked as check_sample does, so a refused block yields nothing.
struct Samples {
  std::vector<float> values;
};

template <>
struct Convert<Samples> {
  static Samples from(PyObject* o) { return {Convert<std::vector<float>>::read(o, true)}; }
};

template <>
struct Convert<Object> {
  static Object from(PyObject* o) { return {o}; }
  static Ref to(Object v) { return Ref::borrow(v.ptr); }
};

template <>
struct Convert<Ref> {
  static Ref from(PyObject* o) { return Ref::borrow(o); }
  static Ref to(Ref v) { return v; }
};

// None for an empty optional.
template <class T>
struct Convert<std::optional<T>> {
  static Ref to(std::optional<T> v) {
    if (!v) return Ref::borrow(Py_None);
    return Convert<T>::to(std::move(*v));
  }
};

// The Python object of a C++ value: `Convert<T>::to` for the value's type.
template <class T>
Ref to_python(T&& value) {
  return Convert<std::remove_cvref_t<T>>::to(std::forward<T>(value));
}

// A tuple of the Python objects of `values`.
template <class... T>
Ref tuple(T&&... values) {
  Ref items[sizeof...(T) + 1] = {to_python(std::forward<T>(values))...};
  Ref result = own(PyTuple_New(Py_ssize_t(sizeof...(T))));
  for (std::size_t i = 0; i < sizeof...(T); ++i) PyTuple_SET_ITEM(result.get(), Py_ssize_t(i), items[i].release());
  return result;
}

}  // namespace ravo_voice::kit
