/*
 * Binds a Python call's arguments to named parameter slots for both vectorcall and tuple-plus-dict
 * calls, with TypeErrors worded like CPython's. Each form first copies the positional arguments,
 * then places each keyword through place_keyword, then has check_required confirm that the leading
 * required slots are filled. The slots hold borrowed references, and nullptr marks a parameter
 * that was left out.
 */
#include "kit/args.hpp"

namespace ravo_voice::kit {
namespace {

std::string call_name(const char* function) { return std::string(function) + "()"; }

// Example: 1 gives "1 positional argument" and 2 gives "2 positional arguments".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

[[noreturn]] void too_many_positional(const char* function, std::size_t count, std::size_t required,
                                      std::size_t given) {
  std::string takes;
  // Example: with three names, one of them required, and five given, the message is "f() takes
  // from 1 to 3 positional arguments but 5 were given".
  if (required == count) takes = plural(count, "positional argument");
  else if (required == 0) takes = "at most " + plural(count, "positional argument");
  else takes = "from " + std::to_string(required) + " to " + plural(count, "positional argument");
  throw PyErr::type_error(call_name(function) + " takes " + takes + " but " + std::to_string(given) +
                          (given == 1 ? " was" : " were") + " given");
}

// Places one keyword argument; shared by both forms.
void place_keyword(const char* function, std::span<const char* const> names, PyObject* key, PyObject* value,
                   std::size_t positional, PyObject** slots) {
  if (!PyUnicode_Check(key)) throw PyErr::type_error("keywords must be strings");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, names[i]) != 0) continue;
    // A name that matches a slot already filled positionally is a duplicate. Example: f(1, x=2)
    // with x first gives "argument for f() given by name ('x') and position (1)".
    if (i < positional) {
      throw PyErr::type_error("argument for " + call_name(function) + " given by name ('" + names[i] +
                              "') and position (" + std::to_string(i + 1) + ")");
    }
    slots[i] = value;
    return;
  }
  Py_ssize_t size = 0;
  // If the unknown key cannot be encoded as UTF-8, that conversion error is raised instead of the
  // TypeError.
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) throw PyErr::fetch();
  throw PyErr::type_error(call_name(function) + " got an unexpected keyword argument '" +
                          std::string(text, std::size_t(size)) + "'");
}

void check_required(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject** slots) {
  // Only the leading required slots are checked; later slots may stay nullptr, which Arg::take
  // treats as omitted.
  for (std::size_t i = 0; i < required; ++i) {
    if (slots[i] == nullptr) {
      throw PyErr::type_error(call_name(function) + " missing required argument '" + names[i] + "' (pos " +
                              std::to_string(i + 1) + ")");
    }
  }
}

}  // namespace

void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  // PyVectorcall_NARGS strips the offset flag bit from nargs, leaving the true positional count.
  std::size_t positional = std::size_t(PyVectorcall_NARGS(nargs));
  if (positional > names.size()) too_many_positional(function, names.size(), required, positional);
  for (std::size_t i = 0; i < names.size(); ++i) slots[i] = i < positional ? args[i] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // In vectorcall, the keyword values follow the positional ones in args, so the k-th
      // keyword's value is at positional + k.
      place_keyword(function, names, PyTuple_GET_ITEM(kwnames, k), args[positional + std::size_t(k)], positional,
                    slots);
    }
  }
  check_required(function, names, required, slots);
}

void bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    PyObject* args, PyObject* kwargs, PyObject** slots) {
  // The tuple-plus-dict form follows the same steps, taking positional values from the tuple and
  // keywords from the dict.
  std::size_t positional = std::size_t(PyTuple_GET_SIZE(args));
  if (positional > names.size()) too_many_positional(function, names.size(), required, positional);
  for (std::size_t i = 0; i < names.size(); ++i) slots[i] = i < positional ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(function, names, key, value, positional, slots);
  }
  check_required(function, names, required, slots);
}

// This is the note attached to a conversion failure, for example "while processing 'channel'".
std::string processing_note(const char* parameter) { return std::string("while processing '") + parameter + "'"; }

}  // namespace ravo_voice::kit
