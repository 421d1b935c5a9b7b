#pragma once
// Access keys: the secret from which a token issuer signs access tokens.
//
// Text: 44 characters of standard Base64 (with canonical padding, of which a
// 33-byte key needs none) encoding 33 bytes: byte 0 the version 1, bytes
// 1..31 random, byte 32 CRC-8/NRSC-5 over bytes 1..31. The Ed25519 seed is
// bytes 1..32; the key id is 0x01 followed by the 8-byte XOR fold of
// SHA-512(public key), in standard Base64 (12 characters).
//
// The key text is not kept by AccessKey; callers that need it keep their own
// copy. Errors (TokenError Base64 or Format) never contain the key's bytes.
// parse is pure; create reads the random source. Any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "expected.hpp"
#include "random/random.hpp"
#include "token/signing_key.hpp"
#include "token/token.hpp"

namespace weft_common::token {

// CRC-8/NRSC-5: polynomial 0x31, initial 0xFF, not reflected, no final XOR.
std::uint8_t crc8_nrsc5(std::span<const std::uint8_t> bytes);

struct AccessKey {
  static constexpr std::size_t kSize = 33;
  static constexpr std::uint8_t kVersion = 1;

  std::string key_id;      // 12 characters, begins with "A"
  SigningKey signing_key;  // always an Ed25519 key pair

  // A new access key text of 44 characters, its 31 random bytes drawn from
  // `source` (tests inject one). There is no error result: the system source
  // stops the process with "unable to source randomness" when it fails.
  static std::string create(random::RandomSource& source = random::system_random());

  // Checks a key text and derives the key pair and key id.
  static Expected<AccessKey, TokenError> parse(std::string_view text);

  // The public key in URL-safe Base64 without padding (43 characters), the
  // form the token service is given.
  std::string public_key_text() const;
};

}  // namespace weft_common::token
