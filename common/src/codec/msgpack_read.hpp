#pragma once
// Low-level MessagePack reading on a byte cursor: item shapes, integers in
// any form, container headers, binaries, and the skip rule that finds where
// a value ends without decoding it. The datagram reader, the room-stream
// cutter and the room message reader are built on these. Nothing here reads
// past the cursor's end or allocates. Pure functions, any thread.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "codec/bytes.hpp"
#include "expected.hpp"

namespace weft_common::codec::msgpack {

// Why a low-level read failed.
enum class ReadFault : std::uint8_t {
  MarkerMissing,  // the input ended where a marker was due
  DataMissing,    // the input ended inside an item (or the marker 0xC1)
  TypeMismatch,   // a marker of another kind than the one asked for
  OutOfRange,     // an integer outside the target's range
};

// "failed to read MessagePack marker", "failed to read MessagePack data",
// "the type decoded isn't match with the expected one", "out of range
// integral type conversion attempted".
std::string_view fault_text(ReadFault fault);

// The outline of the item whose marker starts `bytes`.
struct ItemShape {
  enum class Status : std::uint8_t { Ok, MarkerMissing, LengthCut, Reserved } status = Status::Ok;
  std::uint8_t header = 0;    // marker plus length/type bytes (Ok only)
  std::uint64_t payload = 0;  // bytes after the header: scalar data, str/bin/ext data
  std::uint64_t children = 0; // nested values that follow (array elements, 2 x map entries)
  bool blob = false;          // str, bin or ext: the payload is data of unknown extent
};
ItemShape item_shape(std::span<const std::uint8_t> bytes);

// The skip rule: the position just past the value that starts at `start`.
// The position may lie beyond the end of `buffer` when only the last
// str/bin/ext payload is incomplete. Fails with MarkerMissing when the input
// ended where a marker was due, DataMissing when a length field is cut or on
// the marker 0xC1 (`end_of_input` tells the two DataMissing causes apart).
struct SkipError {
  ReadFault fault;
  bool end_of_input;
};
Expected<std::uint64_t, SkipError> skip_object(std::span<const std::uint8_t> buffer, std::size_t start);

// An integer read in whichever form it came.
struct Integer {
  std::uint8_t marker = 0;
  bool negative = false;  // then `value` holds the two's-complement bits of an i64
  std::uint64_t value = 0;

  bool fits_u64() const { return !negative; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(value); }
  // Whether the value lies within [min, max] of a signed or unsigned target.
  bool fits(std::int64_t min, std::uint64_t max) const {
    return negative ? as_i64() >= min : value <= max;
  }
};

Expected<Integer, ReadFault> read_integer(ByteCursor& cursor);
Expected<std::uint8_t, ReadFault> read_marker(ByteCursor& cursor);
// Array or map header of any form; TypeMismatch for anything else.
Expected<std::uint32_t, ReadFault> read_array_len(ByteCursor& cursor);
Expected<std::uint32_t, ReadFault> read_map_len(ByteCursor& cursor);
Expected<bool, ReadFault> read_bool(ByteCursor& cursor);
// bin 8/16/32; DataMissing when the bytes run past the end.
Expected<std::span<const std::uint8_t>, ReadFault> read_bin(ByteCursor& cursor);

// Integer read checked against an unsigned/signed target type.
template <class T>
Expected<T, ReadFault> read_int_as(ByteCursor& cursor, std::int64_t min, std::uint64_t max) {
  auto i = read_integer(cursor);
  if (!i) return unexpected(i.error());
  if (!i->fits(min, max)) return unexpected(ReadFault::OutOfRange);
  return static_cast<T>(i->value);
}

// The `width` bytes at p as a big-endian number (width at most 8). The
// widths MessagePack uses (1, 2, 4, 8) are one load each: every voice frame
// reads several.
inline std::uint64_t load_be(const std::uint8_t* p, unsigned width) {
  if constexpr (std::endian::native == std::endian::little) {
    switch (width) {
      case 1: return p[0];
      case 2: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return __builtin_bswap16(v);
      }
      case 4: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return __builtin_bswap32(v);
      }
      case 8: {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
      }
      default: break;
    }
  }
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace weft_common::codec::msgpack

namespace weft_common::codec {
using msgpack::skip_object;
}  // namespace weft_common::codec
