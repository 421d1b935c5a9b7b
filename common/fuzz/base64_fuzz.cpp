// Strict Base64 in both alphabets and both padding rules (the first input
// byte picks them). Exactly one text per byte string: a text that decodes
// encodes back to itself, and any bytes encoded decode back to themselves.
#include <string_view>

#include "fuzz_support.hpp"
#include "token/base64.hpp"

using namespace weft_common::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Alphabet alphabet = (data[0] & 1) ? Alphabet::UrlSafe : Alphabet::Standard;
  const Padding padding = (data[0] & 2) ? Padding::Canonical : Padding::None;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

  if (auto decoded = decode(text, alphabet, padding)) {
    FUZZ_CHECK(encode(*decoded, alphabet, padding) == text);
  } else {
    const DecodeError& error = decoded.error();
    FUZZ_CHECK(error.offset <= text.size());
    (void)error.to_string();
  }

  const std::string encoded = encode(rest, alphabet, padding);
  auto back = decode(encoded, alphabet, padding);
  FUZZ_CHECK(back.has_value() && std::equal(back->begin(), back->end(), rest.begin(), rest.end()));
  return 0;
}
