#pragma once
// The generic MessagePack value: what structured user data holds and what
// server events are read into. Maps are ordered lists of pairs whose keys may
// be any value (repeated keys are kept, in order); 32- and 64-bit floats stay
// apart; strings are kept as their raw bytes (a peer may send invalid UTF-8).
// Plain value type, any thread.
//
// Ours rather than msgpack::object because that needs a zone for ownership
// and is no self-contained value; and the writer must give the smallest
// int/str forms and keep f32 vs f64 exactly as stored.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/read_error.hpp"
#include "expected.hpp"

namespace weft_common::codec {

struct Value;
using ValueArray = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;
using Bytes = std::vector<std::uint8_t>;

struct Nil {
  friend bool operator==(Nil, Nil) = default;
};

struct Ext {
  std::int8_t type = 0;
  Bytes data;
  friend bool operator==(const Ext&, const Ext&) = default;
};

struct Value {
  // Integers: non-negative values are always held as std::uint64_t,
  // negative ones as std::int64_t (use integer() to build one).
  using Variant = std::variant<Nil, bool, std::uint64_t, std::int64_t, float, double, std::string, Bytes,
                               ValueArray, ValueMap, Ext>;
  Variant v;

  Value() = default;
  Value(Variant variant) : v(std::move(variant)) {}

  static Value nil() { return Value(); }
  static Value boolean(bool b) { return Variant(b); }
  static Value integer(std::int64_t i) {
    return i >= 0 ? Variant(static_cast<std::uint64_t>(i)) : Variant(i);
  }
  static Value unsigned_integer(std::uint64_t u) { return Variant(u); }
  static Value f32(float f) { return Variant(f); }
  static Value f64(double d) { return Variant(d); }
  static Value string(std::string s) { return Variant(std::move(s)); }
  static Value binary(Bytes b) { return Variant(std::move(b)); }
  static Value array(ValueArray a) { return Variant(std::move(a)); }
  static Value map(ValueMap m) { return Variant(std::move(m)); }
  static Value ext(std::int8_t type, Bytes data) { return Variant(Ext{type, std::move(data)}); }

  bool is_nil() const { return std::holds_alternative<Nil>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v); }

  friend bool operator==(const Value& a, const Value& b) { return a.v == b.v; }
};

// Nesting limit of every reader: entering the 1024th level of maps/arrays
// fails with "depth limit exceeded".
inline constexpr int MAX_DEPTH = 1024;

// Writes the value as itself, smallest forms, map pairs in stored order.
// False when the sink refused a write.
bool write_value(ByteSink& out, const Value& value);
Bytes encode_value(const Value& value);

// Reads one value from the cursor and advances it. Errors: "depth limit
// exceeded", "IO error while reading marker: ...", "IO error while reading
// data: ...", and a reserved marker (0xC1).
Expected<Value, ReadError> read_value(ByteCursor& cursor);
// One whole value; bytes after it are ignored (the stream cutter hands over
// exactly one).
Expected<Value, ReadError> decode_value(std::span<const std::uint8_t> bytes);

}  // namespace weft_common::codec
