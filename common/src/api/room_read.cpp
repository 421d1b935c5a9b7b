// Readers of the two room messages the client receives: BidiHelloResponse and
// UniHello. They follow the rules of the server's own (serde-style) reader
// so that the same bytes are accepted and refused on both ends, with the
// same texts: records as maps keyed by name or index, or as arrays, or as a
// binary whose bytes are the fields; unknown fields skipped; tagged variants
// as one-entry maps keyed by name or index.

#include <array>
#include <functional>

#include "api/room.hpp"
#include "codec/msgpack_token.hpp"

namespace weft_common::api::weft::room {

namespace mp = codec::msgpack;
using codec::ByteCursor;
using codec::ReadError;
using mp::Token;
using K = Token::Kind;

namespace {

// Describes one record for Reader::record. `fields` gives the field names in index order, and that
// index is what the field callback receives. `expecting` goes into wrong-type errors and
// `expecting_length` into short-array errors. A map body marks fields in an 8-slot array, so a
// shape may have at most 8 fields.
struct RecordShape {
  std::span<const std::string_view> fields;
  std::string_view expecting;         // "struct HelloSocket"
  std::string_view expecting_length;  // "struct HelloSocket with 3 elements"
};

// Reads one field's value from a token (all our fields are scalars).
using FieldReader = std::function<Expected<void, ReadError>(std::size_t field, const Token& value)>;

// Walks one message front to back over a single cursor: variant() must run first to consume the
// tag, then record() reads the body that follows it. The depth guard is shared by arrays, maps and
// skipped values, so nesting inside ignored fields counts toward the same limit.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : c_(bytes) {}

  // A tagged variant: returns the variant index, leaving the cursor at the
  // body. `unit_expectation` names the variant kind for the bare-identifier
  // form ("struct variant", "newtype variant"), which always fails.
  Expected<std::size_t, ReadError> variant(std::span<const std::string_view> names, std::string_view unit_expectation) {
    auto t = mp::read_token(c_);
    if (!t) return unexpected(t.error());
    // A non-map is the bare-identifier form. The name or index is still resolved first, so an
    // unknown name reports the unknown variant. A known one fails with the unit-variant type
    // error: a lone "Ok" string gives "invalid type: unit variant, expected struct variant".
    if (t->kind != K::Map) {
      auto index = identifier(*t, names, true);
      if (!index) return unexpected(index.error());
      return unexpected(mp::invalid_type("unit variant", unit_expectation));
    }
    // The tag map must hold exactly one entry; a two-entry map is refused with its own count, 2,
    // in the text.
    if (t->uint != 1) return unexpected(mp::length_mismatch(t->uint));
    auto key = mp::read_token(c_);
    if (!key) return unexpected(key.error());
    auto index = identifier(*key, names, true);
    if (!index) return unexpected(index.error());
    // identifier() with `variant` set returns only indices below names.size() or an error, so this
    // check does not fire in practice.
    if (*index >= names.size()) return unexpected(ReadError{"unreachable"});
    return *index;
  }

  Expected<void, ReadError> record(const RecordShape& shape, const FieldReader& read_field) {
    auto t = mp::read_token(c_);
    if (!t) return unexpected(t.error());
    const std::size_t n = shape.fields.size();
    // Maps are matched by key, arrays by position and binaries byte by byte; any other token, such
    // as nil, is a type error naming the shape.
    switch (t->kind) {
      case K::Map: return record_map(shape, t->uint, read_field);
      case K::Array: {
        auto entered = depth_.enter();
        if (!entered) return entered;
        for (std::size_t i = 0; i < n; ++i) {
          // Checked before each read, so a short array fails with the count it had. An empty array
          // for Rejected (one field) stops at i = 0 with "invalid length 0".
          if (i == t->uint) return unexpected(mp::invalid_length(i, shape.expecting_length));
          auto value = mp::read_token(c_);
          if (!value) return unexpected(value.error());
          auto r = read_field(i, *value);
          if (!r) return r;
        }
        // Extra elements are refused only after all fields were read. For Ok (no fields) an array
        // [1] skips the loop and fails here with "expected 0". The depth level is left only on
        // success.
        if (t->uint > n) return unexpected(mp::length_mismatch(n));
        depth_.leave();
        return {};
      }
      case K::Bin: {
        // A binary stands for an array of its bytes; bytes beyond the fields
        // are ignored.
        for (std::size_t i = 0; i < n; ++i) {
          // Each byte becomes a UInt token, so fields read this way are 0 to 255. Bytes 05 01 03
          // 09 give address 5, priority 1 and label 3, and 09 is dropped. No depth level is
          // entered, as a binary holds no nested tokens.
          if (i == t->bytes.size()) return unexpected(mp::invalid_length(i, shape.expecting_length));
          Token byte;
          byte.kind = K::UInt;
          byte.uint = t->bytes[i];
          auto r = read_field(i, byte);
          if (!r) return r;
        }
        return {};
      }
      default: return unexpected(mp::invalid_type(mp::describe(*t), shape.expecting));
    }
  }

 private:
  // Field index for keys not in the shape; it cannot collide with a real index, which stays below
  // 8.
  static constexpr std::size_t IGNORED = SIZE_MAX;

  // Reads `entries` key/value pairs in any order and hands each known field to read_field once.
  // The values of unknown keys are skipped through skip_rest with the shared depth guard.
  Expected<void, ReadError> record_map(const RecordShape& shape, std::uint64_t entries, const FieldReader& read_field) {
    auto entered = depth_.enter();
    if (!entered) return entered;
    std::array<bool, 8> seen{};
    for (std::uint64_t e = 0; e < entries; ++e) {
      auto key = mp::read_token(c_);
      if (!key) return unexpected(key.error());
      auto field = identifier(*key, shape.fields, false);
      if (!field) return unexpected(field.error());
      auto value = mp::read_token(c_);
      if (!value) return unexpected(value.error());
      if (*field == IGNORED) {
        auto skipped = mp::skip_rest(c_, *value, depth_);
        if (!skipped) return skipped;
        continue;
      }
      // A repeated known key is an error even when both values are equal; a repeated unknown key
      // is simply skipped again.
      if (seen[*field]) return unexpected(ReadError{"duplicate field `" + std::string(shape.fields[*field]) + "`"});
      seen[*field] = true;
      auto r = read_field(*field, *value);
      if (!r) return r;
    }
    // Completeness is checked only after all entries, and the first missing field in shape order
    // is the one reported.
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      if (!seen[i]) return unexpected(ReadError{"missing field `" + std::string(shape.fields[i]) + "`"});
    depth_.leave();
    return {};
  }

  // A variant or field identifier: a name (str or bin) or an index. Unknown
  // variant names and indices fail; unknown field names and indices give
  // IGNORED.
  Expected<std::size_t, ReadError> identifier(const Token& t, std::span<const std::string_view> names, bool variant) {
    const std::string_view expecting = variant ? "variant identifier" : "field identifier";
    // Integers that non_negative() accepts are indices. Others, such as -1, fall through and fail
    // the kind check below with "expected variant identifier".
    if (auto index = t.non_negative()) {
      if (*index < names.size()) return static_cast<std::size_t>(*index);
      if (!variant) return IGNORED;
      return unexpected(mp::invalid_value(mp::describe(t),
                                          "variant index 0 <= i < " + std::to_string(names.size())));
    }
    if (t.kind != K::Str && t.kind != K::Bin) return unexpected(mp::invalid_type(mp::describe(t), expecting));
    // Names are compared as raw bytes, whether sent as str or bin, with no UTF-8 check.
    const std::string_view name(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    if (!variant) return IGNORED;
    // Lists the accepted names. Two are joined by " or " ("`Ok` or `Rejected`"), three or more by
    // commas after "one of", and a single name stands alone ("`Socket`").
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += names.size() == 2 ? " or " : ", ";
      expected.append("`").append(names[i]).append("`");
    }
    if (names.size() > 2) expected = "one of " + expected;
    return unexpected(ReadError{"unknown variant `" + mp::lossy_utf8(t.bytes) + "`, expected " + expected});
  }

  ByteCursor c_;
  mp::DepthGuard depth_{codec::MAX_DEPTH};
};

// A str must be valid UTF-8, and the error carries utf8_error's detail. A bin is also taken as a
// string when it is valid UTF-8; otherwise it fails with a generic "byte array" value error.
Expected<std::string, ReadError> read_string(const Token& t) {
  if (t.kind == K::Str) {
    if (auto bad = mp::utf8_error(t.bytes)) return unexpected(ReadError{"string found to be invalid utf8: " + *bad});
    return std::string(t.bytes.begin(), t.bytes.end());
  }
  if (t.kind == K::Bin) {
    if (mp::utf8_error(t.bytes)) return unexpected(mp::invalid_value("byte array", "a string"));
    return std::string(t.bytes.begin(), t.bytes.end());
  }
  return unexpected(mp::invalid_type(mp::describe(t), "a string"));
}

// Negative integers are a value error (-5 gives "invalid value: integer `-5`"); any non-integer is
// a type error.
Expected<std::uint64_t, ReadError> read_u64(const Token& t) {
  if (auto v = t.non_negative()) return *v;
  if (t.kind == K::SInt) return unexpected(mp::invalid_value(mp::describe(t), "u64"));
  return unexpected(mp::invalid_type(mp::describe(t), "u64"));
}

// Range is checked per kind before narrowing. UInt 2147483648 fails as an invalid value, and
// floats fail as a type error.
Expected<std::int32_t, ReadError> read_i32(const Token& t) {
  if (!t.is_integer()) return unexpected(mp::invalid_type(mp::describe(t), "i32"));
  const bool fits = t.kind == K::UInt ? t.uint <= INT32_MAX : (t.sint >= INT32_MIN && t.sint <= INT32_MAX);
  if (!fits) return unexpected(mp::invalid_value(mp::describe(t), "i32"));
  return static_cast<std::int32_t>(t.kind == K::UInt ? static_cast<std::int64_t>(t.uint) : t.sint);
}

// Array positions are the indices variant() and record() report, and deserialize branches on them,
// so the order cannot change.
constexpr std::string_view RESPONSE_VARIANTS[] = {"Ok", "Rejected"};
constexpr std::string_view REJECTED_FIELDS[] = {"message"};
constexpr std::string_view UNI_VARIANTS[] = {"Socket"};
constexpr std::string_view SOCKET_FIELDS[] = {"address", "priority", "label"};

}  // namespace

// Reads the tag, then the chosen variant's body with the same Reader. Ok has no fields, so its
// callback is never called: a map of only unknown keys, an empty array or a binary of any length
// all yield Ok.
Expected<BidiHelloResponse, ReadError> BidiHelloResponse::deserialize(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  auto index = reader.variant(RESPONSE_VARIANTS, "struct variant");
  if (!index) return unexpected(index.error());
  if (*index == 0) {
    const RecordShape shape{{}, "struct variant BidiHelloResponse::Ok", "struct variant BidiHelloResponse::Ok with 0 elements"};
    auto r = reader.record(shape, [](std::size_t, const Token&) -> Expected<void, ReadError> { return {}; });
    if (!r) return unexpected(r.error());
    return BidiHelloResponse{Ok{}};
  }
  // Rejected has one field, so the callback only ever sees index 0.
  Rejected rejected;
  const RecordShape shape{REJECTED_FIELDS, "struct variant BidiHelloResponse::Rejected",
                          "struct variant BidiHelloResponse::Rejected with 1 element"};
  auto r = reader.record(shape, [&](std::size_t, const Token& t) -> Expected<void, ReadError> {
    auto text = read_string(t);
    if (!text) return unexpected(text.error());
    rejected.message = std::move(*text);
    return {};
  });
  if (!r) return unexpected(r.error());
  return BidiHelloResponse{std::move(rejected)};
}

Expected<UniHello, ReadError> UniHello::deserialize(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  // Socket is the only variant, so a successful index is always 0 and is not looked at further.
  auto index = reader.variant(UNI_VARIANTS, "newtype variant");
  if (!index) return unexpected(index.error());
  HelloSocket socket;
  const RecordShape shape{SOCKET_FIELDS, "struct HelloSocket", "struct HelloSocket with 3 elements"};
  auto r = reader.record(shape, [&](std::size_t field, const Token& t) -> Expected<void, ReadError> {
    if (field == 0) {
      auto address = read_u64(t);
      if (!address) return unexpected(address.error());
      socket.address = SocketAddress(*address);
      return {};
    }
    auto v = read_i32(t);
    if (!v) return unexpected(v.error());
    (field == 1 ? socket.priority : socket.label) = *v;
    return {};
  });
  if (!r) return unexpected(r.error());
  return UniHello{socket};
}

}  // namespace weft_common::api::weft::room
