#include "kit/convert.hpp"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

namespace ravo_voice::kit {

void throw_not_instance(PyObject* given, const char* expected) {
  if (given == Py_None) throw PyErr::type_error(std::string("'None' is not an instance of '") + expected + "'");
  throw PyErr::type_error(std::string("'") + Py_TYPE(given)->tp_name + "' object is not an instance of '" + expected +
                          "'");
}

Ref snapshot(PyObject* sequence) { return own(PySequence_Tuple(sequence)); }

void throw_not_numbers(PyObject* given) {
  throw PyErr::type_error(std::string("expected a sequence of numbers such as a list or a float32 array, not '") +
                          Py_TYPE(given)->tp_name +
                          "': for 16-bit PCM divide by 32768, as in numpy.frombuffer(samples, numpy.int16) / 32768");
}

namespace {

// The item code of a buffer format of single items ('f', 'h', ...; 'Z' for
// any complex number), and whether its byte order is the native one.
struct ItemFormat {
  char code = 0;
  bool native = true;
};

ItemFormat item_format(const char* format) {
  if (format == nullptr) return {'B'};  // unsigned bytes
  std::string_view f(format);
  const char native = std::endian::native == std::endian::little ? '<' : '>';
  ItemFormat item;
  if (!f.empty() && std::string_view("@=<>!").find(f.front()) != std::string_view::npos) {
    item.native = f.front() == '@' || f.front() == '=' || f.front() == native;
    f.remove_prefix(1);
  }
  if (f.size() == 1 || (f.size() == 2 && f.front() == 'Z')) item.code = f.front();
  return item;
}

// Integer samples read as numbers are thousands of times full scale (16-bit
// PCM from a WAV file, most often), so say how to scale them instead.
[[noreturn]] void throw_integer_samples(char code, Py_ssize_t itemsize) {
  const bool is_signed = std::islower(static_cast<unsigned char>(code)) != 0;
  std::string name = is_signed ? "int" : "uint";
  name += std::to_string(itemsize * 8);
  const std::string scale = std::to_string(std::uint64_t{1} << (itemsize * 8 - 1));
  std::string message = "expected float samples in [-1, 1], not a buffer of " + name + ": ";
  if (is_signed) {
    message += "divide by " + scale + ", as in numpy.asarray(samples, numpy.float32) / " + scale;
  } else {
    message += "subtract " + scale + " and divide by " + scale + ", as in (numpy.asarray(samples, numpy.float32) - " +
               scale + ") / " + scale;
  }
  throw PyErr::type_error(message);
}

// Read as real numbers, complex ones would lose their imaginary part unseen,
// so they are refused as Python's float() refuses a complex.
[[noreturn]] void throw_complex_samples(Py_ssize_t itemsize) {
  throw PyErr::type_error("expected float samples in [-1, 1], not a buffer of complex" + std::to_string(itemsize * 8));
}

// Releases a buffer at the end of its scope.
class BufferRelease {
 public:
  explicit BufferRelease(Py_buffer& view) : view_(view) {}
  ~BufferRelease() { PyBuffer_Release(&view_); }
  BufferRelease(const BufferRelease&) = delete;
  BufferRelease& operator=(const BufferRelease&) = delete;

 private:
  Py_buffer& view_;
};

// Python's repr of the number: 1000.0, nan, -inf.
std::string float_repr(double value) {
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) throw PyErr::fetch();
  std::string repr(text);
  PyMem_Free(text);
  return repr;
}

[[noreturn]] void refuse_sample(std::size_t index, double value) {
  std::string message = std::isfinite(value) ? "expected float samples in [-1, 1], not PCM: sample "
                                             : "expected finite float samples: sample ";
  message += std::to_string(index) + " is " + float_repr(value);
  if (std::isfinite(value)) {
    static_assert(kSampleLimit == 4.0, "the message names the limit");
    message += ", outside [-4, 4]; for 16-bit PCM divide by 32768, as in numpy.asarray(samples, numpy.float32) / 32768";
  }
  throw PyErr::value_error(message);
}

// Whether every sample is a number of magnitude kSampleLimit at most, as
// check_sample asks, in one pass without a branch: eight at a time and into
// an int, which the compiler vectorises at -O2 too.
bool within_limit(std::span<const float> values) {
  constexpr float limit = float(kSampleLimit);
  int beyond = 0;
  std::size_t i = 0;
  for (; i + 8 <= values.size(); i += 8) {
    for (std::size_t j = 0; j < 8; ++j) beyond |= !(std::fabs(values[i + j]) <= limit);
  }
  for (; i < values.size(); ++i) beyond |= !(std::fabs(values[i]) <= limit);
  return beyond == 0;
}

}  // namespace

void check_sample(std::size_t index, double value) {
  if (!(std::fabs(value) <= kSampleLimit)) [[unlikely]] refuse_sample(index, value);
}

std::optional<std::vector<float>> float_row(PyObject* object, bool checked) {
  if (!PyObject_CheckBuffer(object)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) != 0) {
    // An exporter that cannot give its layout may still be a sequence.
    if (!PyErr_ExceptionMatches(PyExc_BufferError)) throw PyErr::fetch();
    PyErr_Clear();
    return std::nullopt;
  }
  BufferRelease release(view);
  if (view.ndim > 1) {
    throw PyErr::type_error("expected a one-dimensional sequence of numbers, not an array of " +
                            std::to_string(view.ndim) + " dimensions");
  }
  const ItemFormat item = item_format(view.format);
  if (item.code != 0 && std::string_view("bhilqnBHILQN").find(item.code) != std::string_view::npos &&
      view.itemsize >= 1 && view.itemsize <= 8) {
    throw_integer_samples(item.code, view.itemsize);
  }
  if (item.code == 'Z') throw_complex_samples(view.itemsize);
  if (view.ndim != 1 || !item.native || !PyBuffer_IsContiguous(&view, 'C')) return std::nullopt;
  std::vector<float> values(std::size_t(view.shape[0]));
  // memcpy: a view may start at any byte, so its items need not be aligned.
  // An empty one may have no buffer at all.
  if (item.code == 'f' && view.itemsize == sizeof(float)) {
    if (!values.empty()) std::memcpy(values.data(), view.buf, values.size() * sizeof(float));
    // Only a refused block is read again, to name its first bad sample.
    if (checked && !within_limit(values)) {
      for (std::size_t i = 0; i < values.size(); ++i) check_sample(i, values[i]);
    }
    return values;
  }
  if (item.code == 'd' && view.itemsize == sizeof(double)) {
    const auto* bytes = static_cast<const char*>(view.buf);
    for (std::size_t i = 0; i < values.size(); ++i) {
      double value;
      std::memcpy(&value, bytes + i * sizeof(double), sizeof(double));
      if (checked) check_sample(i, value);
      values[i] = float(value);
    }
    return values;
  }
  return std::nullopt;
}

namespace {

[[noreturn]] void out_of_range(const char* width) {
  throw PyErr::overflow_error(std::string("int out of range for ") + width);
}

}  // namespace

std::int64_t signed_from(PyObject* object, std::int64_t min, std::int64_t max, const char* width) {
  Ref index = own(PyNumber_Index(object));
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw PyErr::fetch();
  if (overflow != 0 || value < min || value > max) out_of_range(width);
  return value;
}

std::uint64_t unsigned_from(PyObject* object, std::uint64_t max, const char* width) {
  Ref index = own(PyNumber_Index(object));
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (small == -1 && PyErr_Occurred()) throw PyErr::fetch();
  if (overflow < 0 || (overflow == 0 && small < 0)) out_of_range(width);
  if (overflow == 0) {
    if (static_cast<unsigned long long>(small) > max) out_of_range(width);
    return static_cast<std::uint64_t>(small);
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErr::fetch();
    PyErr_Clear();
    out_of_range(width);
  }
  if (value > max) out_of_range(width);
  return value;
}

}  // namespace ravo_voice::kit
