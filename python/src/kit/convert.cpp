#include "kit/convert.hpp"

namespace ravo_voice::kit {

void throw_not_instance(PyObject* given, const char* expected) {
  if (given == Py_None) throw PyErr::type_error(std::string("'None' is not an instance of '") + expected + "'");
  throw PyErr::type_error(std::string("'") + Py_TYPE(given)->tp_name + "' object is not an instance of '" + expected +
                          "'");
}

Ref snapshot(PyObject* sequence) { return own(PySequence_Tuple(sequence)); }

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
