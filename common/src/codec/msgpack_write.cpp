/*
 * Writes MessagePack items, choosing the smallest form for each integer and length, except that
 * write_u32_fixed always uses 0xCE. put assembles a marker and its big-endian value in a stack
 * array, so each header or scalar reaches the sink in one write. put_length picks the fix, 8-, 16-
 * or 32-bit length form by threshold. The str, bin and ext payloads follow their header as a
 * second write. Both writes must succeed for a writer to return true.
 */
#include "codec/msgpack_write.hpp"

#include <array>
#include <bit>
#include <limits>

namespace weft_common::codec::msgpack {

namespace {

// Marker followed by `width` bytes of `value` big-endian.
bool put(ByteSink& out, std::uint8_t marker, std::uint64_t value, unsigned width) {
  // Holds the marker plus at most 8 value bytes.
  std::array<std::uint8_t, 9> item{};
  item[0] = marker;
  // Writes the low `width` bytes, most significant first. Example: put(0xCD, 0x1234, 2) gives CD
  // 12 34.
  for (unsigned i = 0; i < width; ++i) item[1 + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  return out.write({item.data(), 1 + width});
}

// No MessagePack length form exists above 32 bits, so larger lengths make the writers return
// false.
constexpr std::size_t MAX_LENGTH = std::numeric_limits<std::uint32_t>::max();

// fixN (when `fix_limit` > 0) then the 8-, 16- and 32-bit forms.
bool put_length(ByteSink& out, std::size_t n, std::uint8_t fix_base, std::size_t fix_limit,
                int m8, std::uint8_t m16, std::uint8_t m32) {
  // fix_limit 0 (bin) disables the fix form. m8 = -1 (array, map) means no 8-bit form exists, so
  // an array of 20 becomes DC 00 14 and a string of 20 becomes B4.
  if (n < fix_limit) return out.write_byte(static_cast<std::uint8_t>(fix_base | n));
  if (m8 >= 0 && n <= 0xFF) return put(out, static_cast<std::uint8_t>(m8), n, 1);
  if (n <= 0xFFFF) return put(out, m16, n, 2);
  if (n <= MAX_LENGTH) return put(out, m32, n, 4);
  return false;
}

}  // namespace

bool write_nil(ByteSink& out) { return out.write_byte(0xC0); }
bool write_bool(ByteSink& out, bool value) { return out.write_byte(value ? 0xC3 : 0xC2); }

bool write_uint(ByteSink& out, std::uint64_t v) {
  if (v < 0x80) return out.write_byte(static_cast<std::uint8_t>(v));
  if (v <= 0xFF) return put(out, 0xCC, v, 1);
  if (v <= 0xFFFF) return put(out, 0xCD, v, 2);
  if (v <= 0xFFFFFFFF) return put(out, 0xCE, v, 4);
  return put(out, 0xCF, v, 8);
}

bool write_int(ByteSink& out, std::int64_t v) {
  if (v >= 0) return write_uint(out, static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  // Negative fixint covers -32..-1, with the byte being the low bits: -1 gives FF. put keeps the
  // low bytes of the two's complement, so -200 gives D1 FF 38.
  if (v >= -32) return out.write_byte(static_cast<std::uint8_t>(bits));
  if (v >= -128) return put(out, 0xD0, bits, 1);
  if (v >= -32768) return put(out, 0xD1, bits, 2);
  if (v >= std::numeric_limits<std::int32_t>::min()) return put(out, 0xD2, bits, 4);
  return put(out, 0xD3, bits, 8);
}

bool write_u32_fixed(ByteSink& out, std::uint32_t value) { return put(out, 0xCE, value, 4); }
bool write_f32(ByteSink& out, float value) { return put(out, 0xCA, std::bit_cast<std::uint32_t>(value), 4); }
bool write_f64(ByteSink& out, double value) { return put(out, 0xCB, std::bit_cast<std::uint64_t>(value), 8); }

bool write_str_header(ByteSink& out, std::size_t n) { return put_length(out, n, 0xA0, 32, 0xD9, 0xDA, 0xDB); }
bool write_str(ByteSink& out, std::string_view text) {
  return write_str_header(out, text.size()) &&
         out.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
bool write_bin_header(ByteSink& out, std::size_t n) { return put_length(out, n, 0, 0, 0xC4, 0xC5, 0xC6); }
bool write_bin(ByteSink& out, std::span<const std::uint8_t> bytes) {
  return write_bin_header(out, bytes.size()) && out.write(bytes);
}
bool write_array_header(ByteSink& out, std::size_t n) { return put_length(out, n, 0x90, 16, -1, 0xDC, 0xDD); }
bool write_map_header(ByteSink& out, std::size_t n) { return put_length(out, n, 0x80, 16, -1, 0xDE, 0xDF); }

// Payload sizes 1, 2, 4, 8 and 16 use fixext (marker and type only). Any other size uses ext
// 8/16/32, where the length comes before the type: 3 bytes give C7 03 t, and empty data gives C7
// 00 t.
bool write_ext(ByteSink& out, std::int8_t type, std::span<const std::uint8_t> data) {
  const auto t = static_cast<std::uint8_t>(type);
  std::array<std::uint8_t, 6> head{};
  std::size_t len = 0;
  switch (data.size()) {
    case 1: head = {0xD4, t}; len = 2; break;
    case 2: head = {0xD5, t}; len = 2; break;
    case 4: head = {0xD6, t}; len = 2; break;
    case 8: head = {0xD7, t}; len = 2; break;
    case 16: head = {0xD8, t}; len = 2; break;
    default: {
      const std::size_t n = data.size();
      if (n <= 0xFF) { head = {0xC7, static_cast<std::uint8_t>(n), t}; len = 3; }
      else if (n <= 0xFFFF) { head = {0xC8, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), t}; len = 4; }
      else if (n <= MAX_LENGTH) {
        head = {0xC9, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), t};
        len = 6;
      } else return false;
    }
  }
  return out.write({head.data(), len}) && out.write(data);
}

}  // namespace weft_common::codec::msgpack
