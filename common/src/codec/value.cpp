/*
 * Converts between the generic Value and MessagePack bytes. write_value dispatches on the
 * variant's stored alternative, recursing into arrays and maps and stopping at the first write the
 * sink refuses; encode_value runs it into a growable buffer. Reading goes through read_with, which
 * turns one token into a Value and recurses for containers. One DepthGuard counts nesting across
 * the whole read; read_value creates it fresh for each top-level value, and decode_value wraps a
 * span in a cursor for read_value.
 */
#include "codec/value.hpp"

#include "codec/msgpack_token.hpp"
#include "codec/msgpack_write.hpp"

namespace weft_common::codec {

bool write_value(ByteSink& out, const Value& value) {
  namespace mp = msgpack;
  // There is one call operator per variant alternative, and std::visit picks the one whose
  // parameter type is the stored alternative. So a std::uint64_t and a std::int64_t holding the
  // same number go through different writers.
  struct Writer {
    ByteSink& out;
    bool operator()(Nil) const { return mp::write_nil(out); }
    bool operator()(bool b) const { return mp::write_bool(out, b); }
    bool operator()(std::uint64_t u) const { return mp::write_uint(out, u); }
    bool operator()(std::int64_t i) const { return mp::write_int(out, i); }
    bool operator()(float f) const { return mp::write_f32(out, f); }
    bool operator()(double d) const { return mp::write_f64(out, d); }
    bool operator()(const std::string& s) const { return mp::write_str(out, s); }
    bool operator()(const Bytes& b) const { return mp::write_bin(out, b); }
    bool operator()(const ValueArray& a) const {
      if (!mp::write_array_header(out, a.size())) return false;
      for (const Value& item : a)
        if (!write_value(out, item)) return false;
      return true;
    }
    // Keys and values are written alternately, in stored order, matching the header's pair count;
    // repeated keys are written again as they are.
    bool operator()(const ValueMap& m) const {
      if (!mp::write_map_header(out, m.size())) return false;
      for (const auto& [k, v] : m)
        if (!write_value(out, k) || !write_value(out, v)) return false;
      return true;
    }
    bool operator()(const Ext& e) const { return mp::write_ext(out, e.type, e.data); }
  };
  return std::visit(Writer{out}, value.v);
}

Bytes encode_value(const Value& value) {
  Bytes out;
  VecSink sink(out);
  write_value(sink, value);
  return out;
}

namespace {

Expected<Value, ReadError> read_with(ByteCursor& c, msgpack::DepthGuard& depth) {
  using K = msgpack::Token::Kind;
  auto t = msgpack::read_token(c);
  if (!t) return unexpected(t.error());
  switch (t->kind) {
    case K::Nil: return Value::nil();
    case K::Bool: return Value::boolean(t->boolean);
    case K::UInt: return Value::unsigned_integer(t->uint);
    // A signed token goes through Value::integer, so a non-negative one is stored as
    // std::uint64_t. For example, a read SInt 5 compares equal to unsigned_integer(5) and is
    // written back in the unsigned form.
    case K::SInt: return Value::integer(t->sint);
    case K::F32: return Value::f32(static_cast<float>(t->real));
    case K::F64: return Value::f64(t->real);
    case K::Str: return Value::string(std::string(t->bytes.begin(), t->bytes.end()));
    case K::Bin: return Value::binary(Bytes(t->bytes.begin(), t->bytes.end()));
    case K::Ext: return Value::ext(t->ext_type, Bytes(t->bytes.begin(), t->bytes.end()));
    case K::Array:
    case K::Map: {
      auto entered = depth.enter();
      if (!entered) return unexpected(entered.error());
      // Do not trust the announced count for reserving: it costs the sender
      // five bytes to announce four billion entries.
      const bool is_map = t->kind == K::Map;
      ValueArray items;
      ValueMap pairs;
      for (std::uint64_t i = 0; i < t->uint; ++i) {
        auto first = read_with(c, depth);
        if (!first) return first;
        if (!is_map) {
          items.push_back(std::move(*first));
          continue;
        }
        auto second = read_with(c, depth);
        if (!second) return second;
        pairs.emplace_back(std::move(*first), std::move(*second));
      }
      depth.leave();
      return is_map ? Value::map(std::move(pairs)) : Value::array(std::move(items));
    }
  }
  return Value::nil();
}

}  // namespace

Expected<Value, ReadError> read_value(ByteCursor& cursor) {
  msgpack::DepthGuard depth(MAX_DEPTH);
  return read_with(cursor, depth);
}

Expected<Value, ReadError> decode_value(std::span<const std::uint8_t> bytes) {
  ByteCursor c(bytes);
  return read_value(c);
}

}  // namespace weft_common::codec
