/*
 * Converts Python values to nlohmann::json and back, and writes JSON text. json_from_python tests
 * scalars by exact type first, then enters a Depth guard for containers: dicts and other Mappings
 * go as (key, value) pairs through object_from, and lists, tuples and other Sequences go through
 * array_from, each recursing into json_from_python. json_to_python mirrors this by JSON type.
 * write_json scans for non-finite floats before dumping.
 */
#include "kit/json.hpp"

#include <cmath>
#include <optional>

namespace ravo_voice::kit {
namespace {

// Guards the C stack against deep or self-containing values.
class Depth {
 public:
  // Each container entered takes one level of Python's recursion limit, so a value containing
  // itself raises RecursionError instead of exhausting the C stack.
  Depth() {
    if (Py_EnterRecursiveCall(" while converting between Python and JSON") != 0) throw PyErr::fetch();
  }
  ~Depth() {
    if (!ending_at_exit()) Py_LeaveRecursiveCall();
  }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
};

bool is_abc_instance(PyObject* object, const char* abc) {
  // isinstance against an ABC also accepts classes merely registered with it, not only subclasses.
  Ref module = own(PyImport_ImportModule("collections.abc"));
  Ref cls = own(PyObject_GetAttrString(module.get(), abc));
  int result = PyObject_IsInstance(object, cls.get());
  check(result);
  return result == 1;
}

nlohmann::json integer_from(PyObject* object) {
  int overflow = 0;
  // overflow is +1 above LLONG_MAX and -1 below LLONG_MIN; 0 means value fits and becomes a signed
  // JSON integer.
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) throw PyErr::fetch();
  if (overflow == 0) return value;
  if (overflow > 0) {
    // Too big for signed, so unsigned is tried: 2**63 becomes an unsigned JSON integer, while
    // 2**64 fails here too and its error is cleared so only the OverflowError below reaches
    // Python.
    unsigned long long big = PyLong_AsUnsignedLongLong(object);
    // ULLONG_MAX is a valid result, so only a pending error alongside it means failure.
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return big;
    PyErr_Clear();
  }
  throw PyErr::overflow_error("int out of range for JSON (-2**63 to 2**64-1)");
}

nlohmann::json object_from(PyObject* items) {
  // `items` is an iterable of (key, value) pairs.
  nlohmann::json object = nlohmann::json::object();
  Ref iterator = own(PyObject_GetIter(items));
  // PyIter_Next returns null both at the end and on error; the check after the loop tells them
  // apart.
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    Ref pair = Ref::steal(raw);
    // A pair may be a list that converting its value empties.
    Ref fast = snapshot(pair.get());
    // An item of any other length, as a custom Mapping's items() may yield, is refused.
    if (PyTuple_GET_SIZE(fast.get()) != 2) throw PyErr::type_error("mapping items must be pairs");
    PyObject* key = PyTuple_GET_ITEM(fast.get(), 0);
    if (!PyUnicode_Check(key)) {
      throw PyErr::type_error(std::string("JSON object keys must be str, not '") + Py_TYPE(key)->tp_name + "'");
    }
    // The key is copied because the view lives only with the str; a repeated key overwrites the
    // earlier value.
    std::string name(Convert<std::string_view>::from(key));
    object[name] = json_from_python(PyTuple_GET_ITEM(fast.get(), 1));
  }
  if (PyErr_Occurred()) throw PyErr::fetch();
  return object;
}

nlohmann::json array_from(PyObject* sequence) {
  // Converting an item may run code that changes the sequence.
  Ref items = snapshot(sequence);
  nlohmann::json array = nlohmann::json::array();
  Py_ssize_t size = PyTuple_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < size; ++i) array.push_back(json_from_python(PyTuple_GET_ITEM(items.get(), i)));
  return array;
}

// The first number in `value` that JSON cannot write, if any.
std::optional<double> non_finite(const nlohmann::json& value) {
  // Iterating an object visits its values, so non-finite numbers nested at any depth are found.
  switch (value.type()) {
    case nlohmann::json::value_t::number_float: {
      double number = value.get<double>();
      if (!std::isfinite(number)) return number;
      return std::nullopt;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const nlohmann::json& item : value) {
        if (auto found = non_finite(item)) return found;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

nlohmann::json json_from_python(PyObject* object) {
  if (object == Py_None) return nullptr;
  // bool comes before int because True and False are Python ints.
  if (PyBool_Check(object)) return object == Py_True;
  if (PyLong_Check(object)) return integer_from(object);
  // NaN and the infinities pass here; only write_json refuses them.
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  if (PyUnicode_Check(object)) return std::string(Convert<std::string_view>::from(object));

  // Scalars have already returned, so only containers count toward the recursion limit.
  Depth depth;
  if (PyDict_Check(object)) {
    // PyDict_Items returns a new list of pairs, so object_from iterates a fixed set even if
    // converting a value changes the dict.
    Ref items = own(PyDict_Items(object));
    return object_from(items.get());
  }
  if (PyList_Check(object) || PyTuple_Check(object)) return array_from(object);
  // bytes and bytearray are sequences, but not JSON arrays.
  if (!PyBytes_Check(object) && !PyByteArray_Check(object)) {
    // Mapping is tried first, so an object registered as both Mapping and Sequence becomes a JSON
    // object.
    if (is_abc_instance(object, "Mapping")) {
      Ref items = own(PyMapping_Items(object));
      return object_from(items.get());
    }
    if (is_abc_instance(object, "Sequence")) return array_from(object);
  }
  throw PyErr::type_error(std::string("'") + Py_TYPE(object)->tp_name + "' object cannot be converted to JSON");
}

weft_common::Expected<std::string, JsonWriteError> write_json(const nlohmann::json& value) {
  // nlohmann's writer would put null in place of such a number.
  if (std::optional<double> number = non_finite(value)) {
    // The sign picks the infinity's name, e.g. -inf gives "-Infinity is not a JSON number".
    const char* name = std::isnan(*number) ? "NaN" : *number > 0 ? "Infinity" : "-Infinity";
    return weft_common::unexpected(JsonWriteError{std::string(name) + " is not a JSON number"});
  }
  try {
    // dump with no indent yields compact text; invalid UTF-8 in a string makes it throw, which
    // becomes the error value below.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return weft_common::unexpected(JsonWriteError{e.what()});
  }
}

Ref json_to_python(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value also becomes None.
    case nlohmann::json::value_t::discarded:
      return Ref::borrow(Py_None);
    case nlohmann::json::value_t::boolean:
      return Convert<bool>::to(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Convert<std::int64_t>::to(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Convert<std::uint64_t>::to(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Convert<double>::to(value.get<double>());
    case nlohmann::json::value_t::string:
      return Convert<std::string_view>::to(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      // Containers alone enter the recursion guard, as in json_from_python.
      Depth depth;
      // The list is made at full size and each slot filled once; PyList_SET_ITEM takes the
      // released reference.
      Ref list = own(PyList_New(Py_ssize_t(value.size())));
      Py_ssize_t i = 0;
      for (const nlohmann::json& item : value) PyList_SET_ITEM(list.get(), i++, json_to_python(item).release());
      return list;
    }
    case nlohmann::json::value_t::object: {
      Depth depth;
      Ref dict = own(PyDict_New());
      for (const auto& [key, item] : value.items()) {
        Ref name = Convert<std::string_view>::to(key);
        Ref converted = json_to_python(item);
        // PyDict_SetItem takes its own references, so name and converted are released at the end
        // of each pass.
        check(PyDict_SetItem(dict.get(), name.get(), converted.get()));
      }
      return dict;
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  // Reached only from the binary case, which breaks out of the switch.
  throw PyErr::type_error("binary JSON values have no Python form");
}

}  // namespace ravo_voice::kit
