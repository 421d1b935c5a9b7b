// QPACK field sections (RFC 9204) with the static table only.
//
// We never insert into a dynamic table and advertise capacity 0, so every
// section we write starts 0x00 0x00 and every reference to the dynamic table
// that we read is `NotSupported`. Our encoder never Huffman-codes; the decoder
// reads Huffman-coded strings from peers.
//
// Pure functions; any thread. The decoder reads only through the view it is
// given (the frame layer limits it to the HEADERS payload), checks every
// announced length against what is there before allocating, and allocates only
// for the names and values it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer_chain.hpp"
#include "h3/header_map.hpp"
#include "h3/pseudo_headers.hpp"
#include "expected.hpp"

namespace weft_common::h3::qpack {

// Why a field section could not be decoded.
//   Malformed            "malformed": static index above 98, prefix integer
//                        longer than 10 bytes, bad Huffman padding or EOS in a
//                        string, unknown pseudo-header name, more than
//                        HeaderMap::kMaxNames distinct names
//   UnexpectedEnd        "unexpected end": the section ends inside a field
//                        line, or is shorter than its 2-byte prefix
//   NotSupported         "not supported": any dynamic-table reference
//   RepeatedPseudoHeader "repeated pseudo-header"
//   InvalidHeaderName    kInvalidHeaderNameText: not a lowercase token name
//   InvalidHeaderValue   kInvalidHeaderValueText: a control byte other than TAB
enum class QpackError {
  Malformed,
  UnexpectedEnd,
  NotSupported,
  RepeatedPseudoHeader,
  InvalidHeaderName,
  InvalidHeaderValue,
};
std::string_view text(QpackError e);

// ---- static table (RFC 9204 Appendix A) ----

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
inline constexpr std::size_t kStaticTableSize = 99;
extern const std::array<StaticEntry, kStaticTableSize> kStaticTable;

// ---- encoding ----

struct SearchResult {
  enum Kind { None = 0, Name = 1, NameValue = 2 };
  Kind kind = None;
  std::size_t index = 0;  // meaningful unless kind == None
};
// (NameValue, i) when entry i has both; else (Name, first entry with the
// name); else None. Byte-wise, case-sensitive, linear.
SearchResult search(std::string_view name, std::string_view value);

// Appends a prefix integer (RFC 7541 5.1) with `prefix_bits` bits, OR-ing
// `flags` into the first byte above the prefix.
void encode_prefix_int(std::uint8_t flags, int prefix_bits, std::uint64_t value, std::vector<std::uint8_t>& out);
// Appends a string literal: length with `prefix_bits` bits and `flags` above
// them (Huffman bit clear), then the raw bytes.
void encode_string(std::uint8_t flags, int prefix_bits, std::string_view bytes, std::vector<std::uint8_t>& out);

// Appends the section prefix 0x00 0x00 (Required Insert Count 0, Base 0).
void encode_section_prefix(std::vector<std::uint8_t>& out);
// Appends one field line: indexed on an exact static match, literal with a
// static name reference on a name match, else literal name and value.
void encode_field_line(std::string_view name, std::string_view value, std::vector<std::uint8_t>& out);
// Appends one whole field section: the prefix, the pseudo-headers in their
// order, then every name of the map with all its values. Never fails.
void encode_headers(const PseudoHeaders& pseudo, const HeaderMap& fields, std::vector<std::uint8_t>& out);

// ---- decoding ----

// Reads a prefix integer whose first byte (already read) is `first`, with
// `prefix_bits` bits. At most 9 continuation bytes (Malformed beyond);
// running out is UnexpectedEnd.
Expected<std::uint64_t, QpackError> decode_prefix_int(std::uint8_t first, int prefix_bits,
                                                    buffer_chain::LimitedCursor& view);
// Reads one string literal whose first byte (already read) is `first`: the
// Huffman flag is bit `prefix_bits`, the length the prefix integer below it.
// The length is checked against the view before anything is allocated.
Expected<std::string, QpackError> decode_string(std::uint8_t first, int prefix_bits, buffer_chain::LimitedCursor& view);

// One field line as read, before any name or value check.
struct FieldLine {
  std::string name;
  std::string value;
};

// Yields the field lines of one section. The first call reads and checks the
// prefix. After an error the decoder must not be used further.
class HeadersDecoder {
 public:
  explicit HeadersDecoder(buffer_chain::LimitedCursor& view) : view_(&view) {}
  // The next line, nullopt once the view is exhausted, or the error.
  Expected<std::optional<FieldLine>, QpackError> next();

 private:
  buffer_chain::LimitedCursor* view_;
  bool prefix_read_ = false;
};

struct FieldSection {
  PseudoHeaders pseudo;
  HeaderMap fields;
  friend bool operator==(const FieldSection&, const FieldSection&) = default;
};

// Decodes a whole section: pseudo-headers (each at most once, in any order,
// also after regular fields) and regular fields (validated).
Expected<FieldSection, QpackError> decode_headers(buffer_chain::LimitedCursor& view);

}  // namespace weft_common::h3::qpack
