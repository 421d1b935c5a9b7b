#pragma once
// The error of the typed MessagePack readers (room messages, generic values):
// a display text fixed by the reader that found the fault, e.g.
// "missing field `label`", "invalid type: string \"x\", expected i32",
// "depth limit exceeded". Plain value type.

#include <string>

namespace weft_common::codec {

struct ReadError {
  std::string message;
  const std::string& text() const { return message; }
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace weft_common::codec
