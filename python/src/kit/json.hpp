#pragma once
// The module's one mapping between Python values and JSON values:
//   dict or other mapping (str keys)  <-> object
//   list, tuple or other sequence     <-> array (JSON arrays come back as lists)
//   str <-> string, int <-> integer, float <-> number, bool <-> boolean,
//   None <-> null
// bytes and anything else outside the mapping fail with TypeError, an int
// outside the 64-bit range with OverflowError, and a value that contains
// itself with RecursionError. JSON objects keep their keys in ascending
// order.
//
// A float converts whatever its value; NaN and the infinities are refused
// only when a value is written as JSON text (`write_json`), with an error
// value that each caller turns into the failure its operation names.

#include <string>

#include <nlohmann/json.hpp>

#include "expected.hpp"
#include "kit/convert.hpp"

namespace ravo_voice::kit {

nlohmann::json json_from_python(PyObject* object);
Ref json_to_python(const nlohmann::json& value);

// Why a JSON value has no text: it holds NaN or an infinity, or a string
// that is no UTF-8. `description` reads like "NaN is not a JSON number".
struct JsonWriteError {
  std::string description;
};

// The value as compact JSON text, keys in ascending order. Needs no
// interpreter lock.
weft_common::Expected<std::string, JsonWriteError> write_json(const nlohmann::json& value);

template <>
struct Convert<nlohmann::json> {
  static nlohmann::json from(PyObject* o) { return json_from_python(o); }
  static Ref to(const nlohmann::json& v) { return json_to_python(v); }
};

}  // namespace ravo_voice::kit
