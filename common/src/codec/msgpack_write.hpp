#pragma once
// MessagePack item writers. Ours rather than msgpack-cxx's packer because the
// formats of this system fix forms a generic packer does not give (the audio
// section's always-5-byte 0xCE integers, f32 vs f64 kept as they are, writing
// into a caller's fixed buffer without allocating). Every other integer and
// length takes its smallest form (str8 included).
//
// Each function writes one item header or scalar as a single sink write and
// returns false when the sink refused it (a fixed buffer that is full) or the
// length does not fit in 32 bits. Pure functions, any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "codec/bytes.hpp"

namespace weft_common::codec::msgpack {

bool write_nil(ByteSink& out);
bool write_bool(ByteSink& out, bool value);
bool write_uint(ByteSink& out, std::uint64_t value);
// Non-negative values take the unsigned forms.
bool write_int(ByteSink& out, std::int64_t value);
// Always 0xCE and 4 bytes big-endian.
bool write_u32_fixed(ByteSink& out, std::uint32_t value);
bool write_f32(ByteSink& out, float value);
bool write_f64(ByteSink& out, double value);
bool write_str_header(ByteSink& out, std::size_t length);
bool write_str(ByteSink& out, std::string_view text);
bool write_bin_header(ByteSink& out, std::size_t length);
bool write_bin(ByteSink& out, std::span<const std::uint8_t> bytes);
bool write_array_header(ByteSink& out, std::size_t count);
bool write_map_header(ByteSink& out, std::size_t count);
bool write_ext(ByteSink& out, std::int8_t type, std::span<const std::uint8_t> data);

}  // namespace weft_common::codec::msgpack
