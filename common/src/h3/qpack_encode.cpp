/*
 * Encodes field sections for QPACK with the static table only and without Huffman coding.
 * `encode_headers` writes the zero section prefix, then one field line per pseudo-header and one
 * per value of each regular field. `encode_field_line` picks the shortest form that `search`
 * allows, and all output is appended to the caller's vector.
 */
#include "h3/qpack.hpp"

namespace weft_common::h3::qpack {

SearchResult search(std::string_view name, std::string_view value) {
  SearchResult result;
  // The scan compares names exactly and case-sensitively. The first full match wins at once;
  // otherwise the first name-only match is kept. The empty-name return keeps `entry[0]` and
  // `name[0]` in range.
  if (name.empty()) return result;
  for (std::size_t i = 0; i < kStaticTable.size(); ++i) {
    // Length and first byte settle almost every entry without a memcmp.
    const std::string_view entry = kStaticTable[i].name;
    if (entry.size() != name.size() || entry[0] != name[0] || entry != name) continue;
    if (kStaticTable[i].value == value) return {SearchResult::NameValue, i};
    if (result.kind == SearchResult::None) result = {SearchResult::Name, i};
  }
  return result;
}

void encode_prefix_int(std::uint8_t flags, int prefix_bits, std::uint64_t value, std::vector<std::uint8_t>& out) {
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  // Example: 69 in 6 bits is at least 63, so the encoder writes 0xFF, then 69 - 63 = 6 as 0x06.
  // `flags` must leave the prefix bits clear.
  if (value < max_prefix) {
    out.push_back(static_cast<std::uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void encode_string(std::uint8_t flags, int prefix_bits, std::string_view bytes, std::vector<std::uint8_t>& out) {
  encode_prefix_int(flags, prefix_bits, bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Required Insert Count 0 and Delta Base 0, the only prefix the decoder accepts.
void encode_section_prefix(std::vector<std::uint8_t>& out) {
  out.push_back(0x00);
  out.push_back(0x00);
}

void encode_field_line(std::string_view name, std::string_view value, std::vector<std::uint8_t>& out) {
  const SearchResult found = search(name, value);
  switch (found.kind) {
    case SearchResult::NameValue:
      // 11xxxxxx: indexed field line, static table.
      encode_prefix_int(0xC0, 6, found.index, out);
      return;
    case SearchResult::Name:
      // 0101xxxx: literal with static name reference, never-indexed bit clear.
      encode_prefix_int(0x50, 4, found.index, out);
      encode_string(0x00, 7, value, out);
      return;
    case SearchResult::None:
      // 0010xxxx: literal with literal name.
      encode_string(0x20, 3, name, out);
      encode_string(0x00, 7, value, out);
      return;
  }
}

void encode_headers(const PseudoHeaders& pseudo, const HeaderMap& fields, std::vector<std::uint8_t>& out) {
  encode_section_prefix(out);
  for (auto [name, value] : pseudo) encode_field_line(name, value, out);
  for (const HeaderMap::Entry& e : fields.entries()) {
    for (const std::string& value : e.values) encode_field_line(e.name, value, out);
  }
}

}  // namespace weft_common::h3::qpack
