#include "kit/json.hpp"

namespace ravo_voice::kit {
namespace {

// Guards the C stack against deep or self-containing values.
class Depth {
 public:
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
  Ref module = own(PyImport_ImportModule("collections.abc"));
  Ref cls = own(PyObject_GetAttrString(module.get(), abc));
  int result = PyObject_IsInstance(object, cls.get());
  check(result);
  return result == 1;
}

nlohmann::json integer_from(PyObject* object) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) throw PyErr::fetch();
  if (overflow == 0) return value;
  if (overflow > 0) {
    unsigned long long big = PyLong_AsUnsignedLongLong(object);
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return big;
    PyErr_Clear();
  }
  throw PyErr::overflow_error("int out of range for JSON (-2**63 to 2**64-1)");
}

nlohmann::json object_from(PyObject* items) {
  // `items` is an iterable of (key, value) pairs.
  nlohmann::json object = nlohmann::json::object();
  Ref iterator = own(PyObject_GetIter(items));
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    Ref pair = Ref::steal(raw);
    Ref fast = own(PySequence_Fast(pair.get(), "mapping items must be pairs"));
    if (PySequence_Fast_GET_SIZE(fast.get()) != 2) throw PyErr::type_error("mapping items must be pairs");
    PyObject* key = PySequence_Fast_GET_ITEM(fast.get(), 0);
    if (!PyUnicode_Check(key)) {
      throw PyErr::type_error(std::string("JSON object keys must be str, not '") + Py_TYPE(key)->tp_name + "'");
    }
    std::string name(Convert<std::string_view>::from(key));
    object[name] = json_from_python(PySequence_Fast_GET_ITEM(fast.get(), 1));
  }
  if (PyErr_Occurred()) throw PyErr::fetch();
  return object;
}

nlohmann::json array_from(PyObject* sequence) {
  Ref fast = own(PySequence_Fast(sequence, "expected a sequence"));
  nlohmann::json array = nlohmann::json::array();
  Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  for (Py_ssize_t i = 0; i < size; ++i) array.push_back(json_from_python(items[i]));
  return array;
}

}  // namespace

nlohmann::json json_from_python(PyObject* object) {
  if (object == Py_None) return nullptr;
  if (PyBool_Check(object)) return object == Py_True;
  if (PyLong_Check(object)) return integer_from(object);
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  if (PyUnicode_Check(object)) return std::string(Convert<std::string_view>::from(object));

  Depth depth;
  if (PyDict_Check(object)) {
    Ref items = own(PyDict_Items(object));
    return object_from(items.get());
  }
  if (PyList_Check(object) || PyTuple_Check(object)) return array_from(object);
  // bytes and bytearray are sequences, but not JSON arrays.
  if (!PyBytes_Check(object) && !PyByteArray_Check(object)) {
    if (is_abc_instance(object, "Mapping")) {
      Ref items = own(PyMapping_Items(object));
      return object_from(items.get());
    }
    if (is_abc_instance(object, "Sequence")) return array_from(object);
  }
  throw PyErr::type_error(std::string("'") + Py_TYPE(object)->tp_name + "' object cannot be converted to JSON");
}

Ref json_to_python(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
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
      Depth depth;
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
        check(PyDict_SetItem(dict.get(), name.get(), converted.get()));
      }
      return dict;
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  throw PyErr::type_error("binary JSON values have no Python form");
}

}  // namespace ravo_voice::kit
