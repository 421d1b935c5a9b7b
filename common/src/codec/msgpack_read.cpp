/*
 * Decodes MessagePack from caller-owned byte spans. item_shape reads one marker and reports the
 * item's header size, payload bytes and child count; skip_object loops over it with a count of
 * items still pending, so nested arrays and maps are skipped without recursion. The read_*
 * functions take one typed value from a ByteCursor: each first consumes the marker byte, then any
 * big-endian length or value bytes, checking remaining() before every read.
 */
#include "codec/msgpack_read.hpp"

namespace weft_common::codec::msgpack {

std::string_view fault_text(ReadFault fault) {
  switch (fault) {
    case ReadFault::MarkerMissing: return "failed to read MessagePack marker";
    case ReadFault::DataMissing: return "failed to read MessagePack data";
    case ReadFault::TypeMismatch: return "the type decoded isn't match with the expected one";
    case ReadFault::OutOfRange: return "out of range integral type conversion attempted";
  }
  return "";
}

ItemShape item_shape(std::span<const std::uint8_t> bytes) {
  using S = ItemShape::Status;
  if (bytes.empty()) return {S::MarkerMissing};
  const std::uint8_t m = bytes[0];
  // Fixed-size items: a header and a payload whose size the marker alone gives, checked by
  // skip_object because blob is false.
  auto fixed = [](std::uint8_t header, std::uint64_t payload) { return ItemShape{S::Ok, header, payload, 0, false}; };
  // fixext: the marker and the type byte form a two-byte header, and the data counts as a blob
  // payload.
  auto fixext = [](std::uint64_t payload) { return ItemShape{S::Ok, 2, payload, 0, true}; };
  // A length field of `width` bytes after the marker; `extra` more header
  // bytes (the ext type byte) and `per` children or payload bytes per unit.
  auto counted = [&](unsigned width, bool is_children, std::uint64_t per, std::uint8_t extra) {
    // LengthCut when the input ends inside the length field.
    if (bytes.size() < 1u + width) return ItemShape{S::LengthCut};
    const std::uint64_t n = load_be(bytes.data() + 1, width);
    // Example: 0xC7 (ext 8) has width 1 and extra 1, so a three-byte header followed by n payload
    // bytes.
    ItemShape s{S::Ok, static_cast<std::uint8_t>(1 + width + extra), 0, 0, !is_children};
    // Maps pass per = 2, since every entry is a key item and a value item.
    if (is_children) s.children = n * per; else s.payload = n;
    return s;
  };
  // Positive and negative fixints, nil, false and true are a single byte with nothing after it.
  if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) return fixed(1, 0);
  // fixmap: the low nibble counts entries, so there are twice as many child items.
  if ((m & 0xF0) == 0x80) return {S::Ok, 1, 0, std::uint64_t{m & 0x0Fu} * 2};
  if ((m & 0xF0) == 0x90) return {S::Ok, 1, 0, std::uint64_t{m & 0x0Fu}};
  // fixstr: the low five bits are the string's byte length.
  if ((m & 0xE0) == 0xA0) return {S::Ok, 1, std::uint64_t{m & 0x1Fu}, 0, true};
  switch (m) {
    case 0xC1: return {S::Reserved};
    case 0xC4: case 0xD9: return counted(1, false, 0, 0);
    case 0xC5: case 0xDA: return counted(2, false, 0, 0);
    case 0xC6: case 0xDB: return counted(4, false, 0, 0);
    case 0xC7: return counted(1, false, 0, 1);
    case 0xC8: return counted(2, false, 0, 1);
    case 0xC9: return counted(4, false, 0, 1);
    case 0xCA: return fixed(1, 4);
    case 0xCB: return fixed(1, 8);
    case 0xCC: case 0xD0: return fixed(1, 1);
    case 0xCD: case 0xD1: return fixed(1, 2);
    case 0xCE: case 0xD2: return fixed(1, 4);
    case 0xCF: case 0xD3: return fixed(1, 8);
    case 0xD4: return fixext(1);
    case 0xD5: return fixext(2);
    case 0xD6: return fixext(4);
    case 0xD7: return fixext(8);
    case 0xD8: return fixext(16);
    case 0xDC: return counted(2, true, 1, 0);
    case 0xDD: return counted(4, true, 1, 0);
    case 0xDE: return counted(2, true, 2, 0);
    case 0xDF: return counted(4, true, 2, 0);
  }
  return {S::Reserved};  // not reached: every marker is covered above
}

Expected<std::uint64_t, SkipError> skip_object(std::span<const std::uint8_t> buffer, std::size_t start) {
  std::uint64_t pos = start;
  // pending counts items not yet skipped; each item removes one and adds its children. Example: 92
  // 01 02 goes 1, then 2, 1, 0, and returns start + 3.
  std::uint64_t pending = 1;
  while (pending > 0) {
    if (pos >= buffer.size()) return unexpected(SkipError{ReadFault::MarkerMissing, true});
    const ItemShape s = item_shape(buffer.subspan(pos));
    switch (s.status) {
      case ItemShape::Status::Ok: break;
      case ItemShape::Status::MarkerMissing: return unexpected(SkipError{ReadFault::MarkerMissing, true});
      case ItemShape::Status::LengthCut: return unexpected(SkipError{ReadFault::DataMissing, true});
      // Reserved is the one failure with the second field false; every other failure here is the
      // input running out and sets it true.
      case ItemShape::Status::Reserved: return unexpected(SkipError{ReadFault::DataMissing, false});
    }
    pos += s.header;
    // A cut scalar is an input that ended inside a value. A str/bin/ext
    // payload is not checked: a position past the end tells the caller that
    // the last payload is incomplete.
    if (!s.blob && s.payload > buffer.size() - pos) return unexpected(SkipError{ReadFault::DataMissing, true});
    pos += s.payload;
    pending = pending - 1 + s.children;
  }
  return pos;
}

Expected<std::uint8_t, ReadFault> read_marker(ByteCursor& c) {
  if (c.empty()) return unexpected(ReadFault::MarkerMissing);
  // Callers take the marker through here, so when they then refuse it as a TypeMismatch the cursor
  // has still moved one byte.
  return c.data[c.pos++];
}

namespace {

Expected<std::uint64_t, ReadFault> read_be(ByteCursor& c, unsigned width) {
  if (c.remaining() < width) return unexpected(ReadFault::DataMissing);
  const std::uint64_t v = load_be(c.data.data() + c.pos, width);
  c.pos += width;
  return v;
}

}  // namespace

Expected<Integer, ReadFault> read_integer(ByteCursor& c) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  const std::uint8_t k = *m;
  if (k <= 0x7F) return Integer{k, false, k};
  // 0xE0-0xFF read as int8 are -32 to -1, sign-extended to 64 bits and kept as two's-complement
  // bits: 0xFF gives 0xFFFFFFFFFFFFFFFF.
  if (k >= 0xE0) return Integer{k, true, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(k)))};
  unsigned width = 0;
  bool is_signed = false;
  switch (k) {
    case 0xCC: width = 1; break;
    case 0xCD: width = 2; break;
    case 0xCE: width = 4; break;
    case 0xCF: width = 8; break;
    case 0xD0: width = 1; is_signed = true; break;
    case 0xD1: width = 2; is_signed = true; break;
    case 0xD2: width = 4; is_signed = true; break;
    case 0xD3: width = 8; is_signed = true; break;
    default: return unexpected(ReadFault::TypeMismatch);
  }
  auto raw = read_be(c, width);
  if (!raw) return unexpected(raw.error());
  if (!is_signed) return Integer{k, false, *raw};
  // Sign-extend from `width` bytes.
  const unsigned shift = 64 - 8 * width;
  // Example: width 2, raw 0xFFFE; shift 48 moves it to the top, and the arithmetic shift back
  // gives -2.
  const std::int64_t v = static_cast<std::int64_t>(*raw << shift) >> shift;
  return Integer{k, v < 0, static_cast<std::uint64_t>(v)};
}

namespace {

Expected<std::uint32_t, ReadFault> read_container(ByteCursor& c, std::uint8_t fix_tag, std::uint8_t m16,
                                                  std::uint8_t m32) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  // The fix forms keep the count in the low nibble: fixarray is 0x9N, fixmap 0x8N.
  if ((*m & 0xF0) == fix_tag) return std::uint32_t{*m & 0x0Fu};
  unsigned width = *m == m16 ? 2 : *m == m32 ? 4 : 0;
  if (width == 0) return unexpected(ReadFault::TypeMismatch);
  auto n = read_be(c, width);
  if (!n) return unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

Expected<std::uint32_t, ReadFault> read_array_len(ByteCursor& c) { return read_container(c, 0x90, 0xDC, 0xDD); }
Expected<std::uint32_t, ReadFault> read_map_len(ByteCursor& c) { return read_container(c, 0x80, 0xDE, 0xDF); }

Expected<bool, ReadFault> read_bool(ByteCursor& c) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  if (*m == 0xC2) return false;
  if (*m == 0xC3) return true;
  return unexpected(ReadFault::TypeMismatch);
}

Expected<std::span<const std::uint8_t>, ReadFault> read_bin(ByteCursor& c) {
  auto m = read_marker(c);
  if (!m) return unexpected(m.error());
  unsigned width = *m == 0xC4 ? 1 : *m == 0xC5 ? 2 : *m == 0xC6 ? 4 : 0;
  if (width == 0) return unexpected(ReadFault::TypeMismatch);
  auto n = read_be(c, width);
  if (!n) return unexpected(n.error());
  // The length is checked against the bytes left; on failure the marker and length field are
  // already consumed.
  if (*n > c.remaining()) return unexpected(ReadFault::DataMissing);
  // The span views the caller's buffer; nothing is copied.
  auto bytes = c.data.subspan(c.pos, *n);
  c.pos += *n;
  return bytes;
}

}  // namespace weft_common::codec::msgpack
