#pragma once
// Strict Base64 (RFC 4648) in the standard and the URL-safe alphabets.
//
// Tokens and access keys fix their encodings exactly: token parts are URL-safe
// without padding, access keys standard with canonical padding, and both
// refuse an encoding whose last character carries non-zero unused bits. The
// decoder therefore accepts exactly one text per byte string; no whitespace,
// no mixed alphabets.
//
// Errors name what is wrong and where, never the offending character: the
// decoded text may be a secret (an access key).
// Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"

namespace weft_common::base64 {

enum class Alphabet { Standard, UrlSafe };

enum class Padding {
  None,       // writes no "=", refuses any "=" when reading
  Canonical,  // writes "=" up to a multiple of 4, requires exactly that when reading
};

struct DecodeError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidLength;
  std::size_t offset = 0;  // of the symbol, for InvalidSymbol and InvalidLastSymbol

  // "invalid symbol at offset 3", "invalid input length", "invalid last symbol
  // at offset 42", "invalid padding".
  std::string to_string() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding);

Expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet,
                                                        Padding padding);

}  // namespace weft_common::base64
