/*
 * Encodes and strictly decodes Base64 through a 64-character alphabet per variant and a 256-entry
 * reverse table built at compile time. Decoding checks in a fixed order: symbols, then length,
 * then padding, then the unused low bits of the last symbol. The first fault found decides the
 * error, and only the one canonical text of a byte string is accepted.
 */
#include "token/base64.hpp"

#include <array>

namespace weft_common::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view symbols(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
}

// 0xFF marks a byte outside the alphabet.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view chars) {
  // Every entry starts as 0xFF and the alphabet then writes 0..63 at its own characters, so '='
  // and the two characters of the other alphabet stay 0xFF.
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "invalid symbol at offset " + std::to_string(offset);
    case Kind::InvalidLength:
      return "invalid input length";
    case Kind::InvalidLastSymbol:
      return "invalid last symbol at offset " + std::to_string(offset);
    case Kind::InvalidPadding:
      return "invalid padding";
  }
  return "invalid input";
}

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
  const std::string_view chars = symbols(alphabet);
  std::string out;
  // Four symbols per started group of three bytes: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    out += chars[(n >> 6) & 63];
    out += chars[n & 63];
  }
  // One leftover byte gives two symbols (12 bits, the low 4 zero) and two give three (18 bits, the
  // low 2 zero); padding, if asked for, completes the group of four.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    if (padding == Padding::Canonical) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    out += chars[(n >> 6) & 63];
    if (padding == Padding::Canonical) out += '=';
  }
  return out;
}

Expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet,
                                                        Padding padding) {
  using Kind = DecodeError::Kind;
  const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;

  // Split off the padding: "=" may only form the tail of the text.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  // Any '=' left before the stripped tail stays in the data and is refused as a symbol, as with
  // "Zm9v=Yg=" at offset 4.
  const std::size_t pad_len = text.size() - data_len;

  for (std::size_t i = 0; i < data_len; ++i) {
    if (table[static_cast<unsigned char>(text[i])] == 0xFF) {
      return unexpected(DecodeError{Kind::InvalidSymbol, i});
    }
  }
  // One symbol past the last whole group carries only 6 bits, less than a byte, so no encoding has
  // that length.
  if (data_len % 4 == 1) return unexpected(DecodeError{Kind::InvalidLength, 0});
  if (padding == Padding::None) {
    if (pad_len != 0) return unexpected(DecodeError{Kind::InvalidPadding, 0});
  } else {
    // Canonical padding fills the data up to a multiple of four: 6 data symbols need exactly 2 '='
    // and 8 need none.
    const std::size_t need = (4 - data_len % 4) % 4;
    if (pad_len != need) return unexpected(DecodeError{Kind::InvalidPadding, 0});
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  // acc holds the bits not yet written and bits their count, below 8 after each step; for "Zg", 12
  // bits give one byte and leave 4 bits, which must be zero.
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | table[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over in the last symbol carry no data and must be zero,
  // so that every byte string has exactly one encoding.
  if (bits > 0 && acc != 0) return unexpected(DecodeError{Kind::InvalidLastSymbol, data_len - 1});
  return out;
}

}  // namespace weft_common::base64
