#pragma once
// The room API's JSON input from the Python side, and the hello's JSON dump.
//
//   Authorization::deserialize  a join's authorization: a JSON string (the
//                               access token alone) or a whole HelloRoom
//                               (object, or array of its fields in order)
//   deserialize_call            each command text of a room's send_rpc
//   hello_to_json               the hello as a JSON value with sorted keys
//                               (the Python room's diagnostic dump)
//
// Texts are read with our JSON reader (json/reader.hpp): one value per text,
// nesting at most 127 deep, errors with " at line L column C" where they were
// found. A call fails with its own message ("missing field `masks`",
// "unknown variant `Joined`, expected one of ...", "invalid length 0, expected
// struct variant Call::Ping with 1 element", ...); an authorization whose text
// is JSON but no token or hello fails with exactly "data did not match any
// variant of untagged enum Authorization", the inner reason dropped.
//
// User data and messages read from JSON are always Structured: generic values
// whose maps keep repeated keys in text order. Parameters objects are ordered
// by key, a repeated key's last value winning.
// Pure functions, any thread.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/room.hpp"
#include "expected.hpp"
#include "json/reader.hpp"

namespace weft_common::api::weft::room {

struct Authorization {
  std::variant<std::string, HelloRoom> value;  // token text, or a room hello

  bool is_token() const { return value.index() == 0; }
  static Expected<Authorization, json::Error> deserialize(std::string_view text);
};

Expected<Call, json::Error> deserialize_call(std::string_view text);

// Fails only for structured user data holding a map key that is not a
// string ("key must be a string"), which no JSON input produces.
Expected<nlohmann::json, json::Error> hello_to_json(const HelloRoom& hello);

}  // namespace weft_common::api::weft::room
