/*
 * Decodes QPACK field sections that use only the static table. `decode_prefix_int` and
 * `decode_string` read the primitive encodings. `HeadersDecoder::next` reads the two-byte section
 * prefix once, then yields one raw field line per call, and `decode_headers` drives it to the end,
 * sorting lines into pseudo-headers and regular fields. Every reader pulls from the same
 * `LimitedCursor`, so each call resumes where the previous one stopped, and the first error ends
 * the section.
 */
#include "h3/huffman.hpp"
#include "h3/qpack.hpp"

namespace weft_common::h3::qpack {

namespace bc = buffer_chain;

namespace {

// RFC 9204 allows any length; ten bytes (first + 9 continuations) carry 63
// bits beyond the prefix, more than any length or index we could hold.
constexpr int kMaxContinuationBytes = 9;

}  // namespace

std::string_view text(QpackError e) {
  switch (e) {
    case QpackError::Malformed: return "malformed";
    case QpackError::UnexpectedEnd: return "unexpected end";
    case QpackError::NotSupported: return "not supported";
    case QpackError::RepeatedPseudoHeader: return "repeated pseudo-header";
    case QpackError::InvalidHeaderName: return kInvalidHeaderNameText;
    case QpackError::InvalidHeaderValue: return kInvalidHeaderValueText;
  }
  return {};
}

Expected<std::uint64_t, QpackError> decode_prefix_int(std::uint8_t first, int prefix_bits, bc::LimitedCursor& view) {
  // The low `prefix_bits` of `first` hold the value unless they are all ones; then each
  // continuation byte adds 7 more bits, lowest group first. Example with 7 prefix bits: 0x7F,
  // 0xAD, 0x01 gives 127 + 0x2D + (1 << 7) = 300.
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  std::uint64_t value = first & max_prefix;
  if (value < max_prefix) return value;
  for (int i = 0; i < kMaxContinuationBytes; ++i) {
    const auto b = view.get_u8();
    if (!b) return unexpected(QpackError::UnexpectedEnd);
    value += std::uint64_t{*b & 0x7Fu} << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  return unexpected(QpackError::Malformed);
}

Expected<std::string, QpackError> decode_string(std::uint8_t first, int prefix_bits, bc::LimitedCursor& view) {
  // The flag bit just above the length prefix marks Huffman coding; the length counts encoded
  // bytes, not decoded characters.
  const bool huffman = (first >> prefix_bits) & 1;
  auto len = decode_prefix_int(first, prefix_bits, view);
  if (!len) return unexpected(len.error());
  // Comparing before the cast turns a huge announced length into `UnexpectedEnd` before anything
  // is allocated or truncated.
  if (len.value() > view.remaining()) return unexpected(QpackError::UnexpectedEnd);
  const auto n = static_cast<std::size_t>(len.value());
  std::string out;
  if (huffman) {
    if (!huffman_decode(view, n, out)) return unexpected(QpackError::Malformed);
    return out;
  }
  out.resize(n);
  if (!view.copy_to_slice(std::span(reinterpret_cast<std::uint8_t*>(out.data()), n))) {
    return unexpected(QpackError::UnexpectedEnd);
  }
  return out;
}

Expected<std::optional<FieldLine>, QpackError> HeadersDecoder::next() {
  bc::LimitedCursor& view = *view_;
  // The section prefix is read on the first call only, one byte per field: a Required Insert Count
  // other than 0 would need the dynamic table, and the Delta Base byte is skipped unread.
  if (!prefix_read_) {
    if (view.remaining() < 2) return unexpected(QpackError::UnexpectedEnd);
    const std::uint8_t required_insert_count = *view.get_u8();
    if (required_insert_count != 0) return unexpected(QpackError::NotSupported);
    (void)view.get_u8();  // Delta Base: meaningless without a dynamic table.
    prefix_read_ = true;
  }
  const auto first = view.get_u8();
  // Running out of bytes at a line boundary is the normal end of the section: an empty optional,
  // not an error.
  if (!first) return std::optional<FieldLine>();
  const std::uint8_t b = *first;

  // The static entry whose index is the prefix integer of `b`.
  auto static_entry = [&view, b](int prefix_bits) -> Expected<StaticEntry, QpackError> {
    // An index at or past `kStaticTableSize` is `Malformed`, not unsupported.
    auto index = decode_prefix_int(b, prefix_bits, view);
    if (!index) return unexpected(index.error());
    if (index.value() >= kStaticTableSize) return unexpected(QpackError::Malformed);
    return kStaticTable[index.value()];
  };
  auto read_value = [&view]() -> Expected<std::string, QpackError> {
    const auto vb = view.get_u8();
    if (!vb) return unexpected(QpackError::UnexpectedEnd);
    return decode_string(*vb, 7, view);
  };

  if (b & 0x80) {
    // 1Txxxxxx: indexed field line.
    if ((b & 0x40) == 0) return unexpected(QpackError::NotSupported);
    // The T bit (0x40) is set, so this is a static index in 6 bits; for example, 0xD9 gives 25,
    // ':status: 200'.
    auto entry = static_entry(6);
    if (!entry) return unexpected(entry.error());
    return std::optional<FieldLine>(FieldLine{std::string(entry->name), std::string(entry->value)});
  }
  if (b & 0x40) {
    // 01NTxxxx: literal with name reference; N is not interpreted.
    if ((b & 0x10) == 0) return unexpected(QpackError::NotSupported);
    // Static name index in 4 bits, e.g. 0x5F 0x4B gives 15 + 75 = 90; in this form the value is
    // always a literal string.
    auto entry = static_entry(4);
    if (!entry) return unexpected(entry.error());
    auto value = read_value();
    if (!value) return unexpected(value.error());
    return std::optional<FieldLine>(FieldLine{std::string(entry->name), std::move(value).value()});
  }
  if (b & 0x20) {
    // 001NHxxx: literal with literal name.
    auto name = decode_string(b, 3, view);
    // The name length uses a 3-bit prefix with the Huffman flag at 0x08; the N bit (0x10) is
    // ignored, as in the name-reference case.
    if (!name) return unexpected(name.error());
    auto value = read_value();
    if (!value) return unexpected(value.error());
    return std::optional<FieldLine>(FieldLine{std::move(name).value(), std::move(value).value()});
  }
  // 0001xxxx and 0000xxxx: post-base references, dynamic table only.
  return unexpected(QpackError::NotSupported);
}

Expected<FieldSection, QpackError> decode_headers(bc::LimitedCursor& view) {
  FieldSection section;
  HeadersDecoder decoder(view);
  for (;;) {
    auto line = decoder.next();
    if (!line) return unexpected(line.error());
    if (!line.value()) return section;
    FieldLine& field = *line.value();
    // Values are checked here, not in `next`, for every line including pseudo-headers, before the
    // line is stored.
    if (!is_valid_header_value(field.value)) return unexpected(QpackError::InvalidHeaderValue);
    if (!field.name.empty() && field.name.front() == ':') {
      // A null slot is `Malformed`, as for ':Path'. A pseudo-header that follows regular fields is
      // still accepted, and an empty name skips this branch and fails in `append`.
      std::optional<std::string>* slot = section.pseudo.slot(field.name);
      if (slot == nullptr) return unexpected(QpackError::Malformed);
      if (slot->has_value()) return unexpected(QpackError::RepeatedPseudoHeader);
      *slot = std::move(field.value);
      continue;
    }
    if (auto err = section.fields.append(std::move(field.name), std::move(field.value))) {
      switch (*err) {
        case HeaderMap::AppendError::InvalidName: return unexpected(QpackError::InvalidHeaderName);
        case HeaderMap::AppendError::InvalidValue: return unexpected(QpackError::InvalidHeaderValue);
        case HeaderMap::AppendError::TooManyNames: return unexpected(QpackError::Malformed);
      }
    }
  }
}

}  // namespace weft_common::h3::qpack
