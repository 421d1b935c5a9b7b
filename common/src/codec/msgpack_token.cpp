/*
 * Reads one MessagePack item at a time from a ByteCursor into a Token: str, bin and ext payloads
 * become subspans of the input, while arrays and maps yield only their count, and skip_rest walks
 * their children through read_token under a DepthGuard. It also builds the error texts the typed
 * readers share. describe names a token using float_text and quoted, and utf8_step drives both
 * utf8_error and lossy_utf8, so the two agree on where a sequence goes wrong. Each read checks the
 * remaining bytes before it advances, so cut input gives an end-of-input ReadError; the cursor is
 * then left past whatever was taken before the failure.
 */
#include "codec/msgpack_token.hpp"

#include <bit>
#include <charconv>
#include <cmath>

#include "codec/msgpack_read.hpp"

namespace weft_common::codec::msgpack {

namespace {

// The first text is for input that ended where a marker was due; the second is for input that
// ended inside an item.
ReadError eof_marker() { return {"IO error while reading marker: failed to fill whole buffer"}; }
ReadError eof_data() { return {"IO error while reading data: failed to fill whole buffer"}; }

// Reads a big-endian number of `width` bytes (1 to 8). The cursor moves only on success.
Expected<std::uint64_t, ReadError> take_be(ByteCursor& c, unsigned width) {
  if (c.remaining() < width) return unexpected(eof_data());
  const std::uint64_t v = load_be(c.data.data() + c.pos, width);
  c.pos += width;
  return v;
}

// `n` comes from the wire and may be as large as 2^32-1. It is compared against the remaining
// bytes before subspan, so an oversized length fails with eof_data.
Expected<std::span<const std::uint8_t>, ReadError> take_bytes(ByteCursor& c, std::uint64_t n) {
  if (n > c.remaining()) return unexpected(eof_data());
  auto bytes = c.data.subspan(c.pos, n);
  c.pos += n;
  return bytes;
}

}  // namespace

// A signed form (0xD0..0xD3) may carry a non-negative number, e.g. D0 05 gives SInt 5, so SInt is
// accepted too when it is at least zero.
std::optional<std::uint64_t> Token::non_negative() const {
  if (kind == Kind::UInt) return uint;
  if (kind == Kind::SInt && sint >= 0) return static_cast<std::uint64_t>(sint);
  return std::nullopt;
}

Expected<Token, ReadError> read_token(ByteCursor& c) {
  using K = Token::Kind;
  if (c.empty()) return unexpected(eof_marker());
  // The marker is consumed first, so after a later failure the cursor stands past it.
  const std::uint8_t m = c.data[c.pos++];
  Token t;
  // Reads a length field of `width` bytes. For Array and Map it is an element count stored in
  // `uint`, and the children are left unread. For Str and Bin it is a byte count, taken as a view.
  auto sized = [&](K kind, unsigned width) -> Expected<Token, ReadError> {
    auto n = take_be(c, width);
    if (!n) return unexpected(n.error());
    t.kind = kind;
    if (kind == K::Array || kind == K::Map) {
      t.uint = *n;
      return t;
    }
    auto bytes = take_bytes(c, *n);
    if (!bytes) return unexpected(bytes.error());
    t.bytes = *bytes;
    return t;
  };
  // The fixext forms pass width 0 and their fixed length; ext 8/16/32 read a length first. The
  // type byte follows in both cases. Example: C7 02 05 01 02 gives type 5 and bytes {01, 02}.
  auto ext = [&](unsigned width, std::uint64_t fixed_len) -> Expected<Token, ReadError> {
    std::uint64_t n = fixed_len;
    if (width > 0) {
      auto len = take_be(c, width);
      if (!len) return unexpected(len.error());
      n = *len;
    }
    auto type = take_be(c, 1);
    if (!type) return unexpected(type.error());
    auto bytes = take_bytes(c, n);
    if (!bytes) return unexpected(bytes.error());
    t.kind = K::Ext;
    // The type byte is reinterpreted as signed, so 0xFF becomes -1.
    t.ext_type = static_cast<std::int8_t>(static_cast<std::uint8_t>(*type));
    t.bytes = *bytes;
    return t;
  };
  auto integer = [&](unsigned width, bool is_signed) -> Expected<Token, ReadError> {
    auto raw = take_be(c, width);
    if (!raw) return unexpected(raw.error());
    if (!is_signed) {
      t.kind = K::UInt;
      t.uint = *raw;
    } else {
      // Sign extension by shifting the value up to bit 63 and arithmetically back down. Example:
      // width 2, raw 0xFF85, shift 48 gives -123.
      const unsigned shift = 64 - 8 * width;
      t.kind = K::SInt;
      t.sint = static_cast<std::int64_t>(*raw << shift) >> shift;
    }
    return t;
  };

  // Positive fixint covers 0x00..0x7F. Negative fixint 0xE0..0xFF read as int8 gives -32..-1.
  if (m <= 0x7F) { t.kind = K::UInt; t.uint = m; return t; }
  if (m >= 0xE0) { t.kind = K::SInt; t.sint = static_cast<std::int8_t>(m); return t; }
  // Fixmap and fixarray carry a count of 0..15 in the low nibble. The fixstr mask covers
  // 0xA0..0xBF, with a length of 0..31.
  if ((m & 0xF0) == 0x80) { t.kind = K::Map; t.uint = m & 0x0F; return t; }
  if ((m & 0xF0) == 0x90) { t.kind = K::Array; t.uint = m & 0x0F; return t; }
  if ((m & 0xE0) == 0xA0) {
    auto bytes = take_bytes(c, m & 0x1F);
    if (!bytes) return unexpected(bytes.error());
    t.kind = K::Str;
    t.bytes = *bytes;
    return t;
  }
  // The switch covers every remaining marker except 0xC1.
  switch (m) {
    case 0xC0: t.kind = K::Nil; return t;
    case 0xC2: case 0xC3: t.kind = K::Bool; t.boolean = m == 0xC3; return t;
    case 0xC4: return sized(K::Bin, 1);
    case 0xC5: return sized(K::Bin, 2);
    case 0xC6: return sized(K::Bin, 4);
    case 0xC7: return ext(1, 0);
    case 0xC8: return ext(2, 0);
    case 0xC9: return ext(4, 0);
    case 0xCA: {
      auto raw = take_be(c, 4);
      if (!raw) return unexpected(raw.error());
      t.kind = K::F32;
      t.real = std::bit_cast<float>(static_cast<std::uint32_t>(*raw));
      return t;
    }
    case 0xCB: {
      auto raw = take_be(c, 8);
      if (!raw) return unexpected(raw.error());
      t.kind = K::F64;
      t.real = std::bit_cast<double>(*raw);
      return t;
    }
    case 0xCC: return integer(1, false);
    case 0xCD: return integer(2, false);
    case 0xCE: return integer(4, false);
    case 0xCF: return integer(8, false);
    case 0xD0: return integer(1, true);
    case 0xD1: return integer(2, true);
    case 0xD2: return integer(4, true);
    case 0xD3: return integer(8, true);
    case 0xD4: return ext(0, 1);
    case 0xD5: return ext(0, 2);
    case 0xD6: return ext(0, 4);
    case 0xD7: return ext(0, 8);
    case 0xD8: return ext(0, 16);
    case 0xD9: return sized(K::Str, 1);
    case 0xDA: return sized(K::Str, 2);
    case 0xDB: return sized(K::Str, 4);
    case 0xDC: return sized(K::Array, 2);
    case 0xDD: return sized(K::Array, 4);
    case 0xDE: return sized(K::Map, 2);
    case 0xDF: return sized(K::Map, 4);
  }
  // 0xC1 is never used by the format.
  return unexpected(ReadError{"wrong msgpack marker Reserved"});
}

namespace {

// Fixed notation keeps exponents out of the text, and 400 chars hold the longest fixed double. F32
// values arrive widened, so 0.1f prints as 0.10000000149011612. An integral value such as 5 gets
// ".0", giving "5.0".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Bytes are decoded lossily first, so invalid UTF-8 shows as U+FFFD. Only the quote, the backslash
// and the newline are escaped; other control characters pass through as they are.
std::string quoted(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  for (char ch : lossy_utf8(bytes)) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch == '\n') { out += "\\n"; continue; }
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::string describe(const Token& t) {
  using K = Token::Kind;
  // F32 and F64 share one text. The trailing return covers a kind value outside the enumerators.
  switch (t.kind) {
    case K::Nil: return "unit value";
    case K::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case K::UInt: return "integer `" + std::to_string(t.uint) + "`";
    case K::SInt: return "integer `" + std::to_string(t.sint) + "`";
    case K::F32:
    case K::F64: return "floating point `" + float_text(t.real) + "`";
    case K::Str: return "string " + quoted(t.bytes);
    case K::Bin: return "byte array";
    case K::Array: return "sequence";
    case K::Map: return "map";
    case K::Ext: return "extension";
  }
  return "value";
}

namespace {

// Length of the valid sequence at `p` (1..4), or 0 with `bad` set to the
// length of the maximal invalid prefix (0 when cut by the end of input).
std::size_t utf8_step(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return 1;
  std::size_t need;
  // lo/hi narrow only the first continuation byte: E0 needs A0.. (no overlong form), ED stops at
  // 9F (no surrogates), F0 needs 90.. and F4 stops at 8F (nothing above U+10FFFF). Lead bytes
  // 80..C1 and F5..FF are invalid on their own, with bad = 1.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b >= 0xE0 && b <= 0xEF) { need = 2; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
  else if (b >= 0xF0 && b <= 0xF4) { need = 3; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
  else { bad = 1; return 0; }
  for (std::size_t k = 1; k <= need; ++k) {
    // The end-of-input test comes before each byte's range test. So E2 82 at the end is
    // incomplete, while E2 41 is invalid with bad = 1 and does not wait for the missing byte.
    if (i + k >= s.size()) { bad = 0; return 0; }
    const std::uint8_t cb = s[i + k];
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cb < l || cb > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

// Reports only the first error, indexed at the lead byte of the failing sequence.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_step(s, i, bad);
    if (n > 0) { i += n; continue; }
    if (bad == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

// Each maximal invalid prefix becomes one U+FFFD. An incomplete tail also becomes a single U+FFFD
// and ends the loop, e.g. 61 E2 82 gives "a" and U+FFFD. The loop always advances, because bad is
// at least 1 when it is not 0.
std::string lossy_utf8(std::span<const std::uint8_t> s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_step(s, i, bad);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += bad == 0 ? s.size() - i : bad;
    }
  }
  return out;
}

ReadError invalid_type(const std::string& found, std::string_view expected) {
  return {"invalid type: " + found + ", expected " + std::string(expected)};
}
ReadError invalid_value(const std::string& found, std::string_view expected) {
  return {"invalid value: " + found + ", expected " + std::string(expected)};
}
ReadError invalid_length(std::uint64_t n, std::string_view expected) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}
ReadError length_mismatch(std::uint64_t n) {
  return {"array had incorrect length, expected " + std::to_string(n)};
}

// Decrements first and fails once the count reaches zero, restoring it so that a failed enter()
// needs no leave(). With a limit of 3, two nested enters pass and the third fails.
Expected<void, ReadError> DepthGuard::enter() {
  if (--remaining_ <= 0) {
    ++remaining_;
    return unexpected(ReadError{"depth limit exceeded"});
  }
  return {};
}

Expected<void, ReadError> skip_rest(ByteCursor& c, const Token& token, DepthGuard& depth) {
  // read_token already consumed a scalar or blob whole, so only containers have anything left to
  // skip.
  if (token.kind != Token::Kind::Array && token.kind != Token::Kind::Map) return {};
  auto entered = depth.enter();
  if (!entered) return entered;
  // A map of n entries has 2n children, its keys and values. A count read from the wire is at most
  // 2^32-1, so doubling it fits in 64 bits.
  const std::uint64_t n = token.kind == Token::Kind::Map ? token.uint * 2 : token.uint;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto child = read_token(c);
    if (!child) return unexpected(child.error());
    // The recursion depth is bounded by the guard, not by the input.
    auto skipped = skip_rest(c, *child, depth);
    if (!skipped) return skipped;
  }
  depth.leave();
  return {};
}

}  // namespace weft_common::codec::msgpack
