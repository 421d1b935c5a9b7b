#pragma once
// One MessagePack item at a time, for the typed readers: scalars, str, bin
// and ext come whole (views into the input), arrays and maps as their
// header only. Also the texts those readers share: how a found item is named
// in an error ("integer `5`", "string \"x\"", "map"), UTF-8 checking with its
// error text, and the depth counter. Internal to weft_wire; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/bytes.hpp"
#include "codec/read_error.hpp"
#include "expected.hpp"

namespace weft_common::codec::msgpack {

struct Token {
  enum class Kind : std::uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool boolean = false;
  std::uint64_t uint = 0;   // UInt; also Array/Map length
  std::int64_t sint = 0;    // SInt (always negative or a signed form)
  double real = 0;          // F32/F64
  std::int8_t ext_type = 0;
  std::span<const std::uint8_t> bytes;  // Str/Bin/Ext

  // Non-negative integer of either signedness.
  std::optional<std::uint64_t> non_negative() const;
  bool is_integer() const { return kind == Kind::UInt || kind == Kind::SInt; }
};

Expected<Token, ReadError> read_token(ByteCursor& cursor);

// "integer `5`", "floating point `1.5`", "boolean `true`", "unit value",
// "string \"x\"", "byte array", "sequence", "map", "extension".
std::string describe(const Token& token);

// Rust-style UTF-8 check: nullopt when valid, else the decoding error text,
// e.g. "invalid utf-8 sequence of 1 bytes from index 2".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

ReadError invalid_type(const std::string& found, std::string_view expected);
ReadError invalid_value(const std::string& found, std::string_view expected);
ReadError invalid_length(std::uint64_t n, std::string_view expected);
ReadError length_mismatch(std::uint64_t n);

// Counts nesting: enter() on each map/array, leave() after it.
class DepthGuard {
 public:
  explicit DepthGuard(int limit) : remaining_(limit) {}
  Expected<void, ReadError> enter();
  void leave() { ++remaining_; }

 private:
  int remaining_;
};

// Skips the rest of a value whose token was just read (its children, for
// an array or map), counting depth.
Expected<void, ReadError> skip_rest(ByteCursor& cursor, const Token& token, DepthGuard& depth);

}  // namespace weft_common::codec::msgpack
