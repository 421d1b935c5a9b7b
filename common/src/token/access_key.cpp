/*
 * Creates and parses base64 access keys that hold a version byte, random seed bytes and a
 * checksum, and derives a signing key and a key id from them. create fills the buffer from a
 * RandomSource and encodes it. parse reverses that, rejects a wrong length, version or checksum,
 * and wipes each decoded buffer before returning.
 */
#include "token/access_key.hpp"

#include <array>

#include <nettle/sha2.h>

#include "token/base64.hpp"

namespace weft_common::token {
namespace {

constexpr std::array<std::uint8_t, 256> make_crc_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = i;
    // Each byte is shifted left eight times, folding in 0x31 whenever the top bit was set; the
    // result is truncated to eight bits.
    for (int bit = 0; bit < 8; ++bit) v = (v & 0x80) ? ((v << 1) ^ 0x31) : (v << 1);
    table[i] = static_cast<std::uint8_t>(v);
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

void wipe(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

std::uint8_t crc8_nrsc5(std::span<const std::uint8_t> bytes) {
  std::uint8_t reg = 0xFF;
  // The register starts at 0xFF with no final XOR; one table lookup per input byte.
  for (std::uint8_t b : bytes) reg = kCrcTable[reg ^ b];
  return reg;
}

std::string AccessKey::create(random::RandomSource& source) {
  std::array<std::uint8_t, kSize> bytes{};
  bytes[0] = kVersion;
  // Bytes 1 through 31 are random; byte 32 is the checksum over them.
  source.fill(std::span<std::uint8_t>(bytes).subspan(1, 31));
  bytes[32] = crc8_nrsc5(std::span<const std::uint8_t>(bytes).subspan(1, 31));
  std::string text = base64::encode(bytes, base64::Alphabet::Standard, base64::Padding::Canonical);
  wipe(bytes);
  return text;
}

Expected<AccessKey, TokenError> AccessKey::parse(std::string_view text) {
  auto decoded = base64::decode(text, base64::Alphabet::Standard, base64::Padding::Canonical);
  if (!decoded) return unexpected(TokenError::base64(decoded.error()));
  std::vector<std::uint8_t>& bytes = *decoded;
  const bool ok = bytes.size() == kSize && bytes[0] == kVersion &&
                  bytes[32] == crc8_nrsc5(std::span<const std::uint8_t>(bytes).subspan(1, 31));
  if (!ok) {
    wipe(bytes);
    return unexpected(TokenError(TokenError::Kind::Format));
  }
  // The seed is the 32 bytes after the version, so it ends with the checksum byte.
  AccessKey key{{}, SigningKey::from_seed(std::span<const std::uint8_t, 32>(bytes.data() + 1, 32))};
  wipe(bytes);

  std::array<std::uint8_t, SHA512_DIGEST_SIZE> digest{};
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, key.signing_key.public_key().size(), key.signing_key.public_key().data());
  sha512_digest(&ctx, digest.size(), digest.data());
  std::array<std::uint8_t, 9> id{};
  id[0] = kVersion;
  // Folds the 64-byte digest into 8 bytes: id[1] is digest[0]^digest[8]^...^digest[56], and the
  // 9-byte id encodes to 12 characters without padding.
  for (std::size_t i = 0; i < digest.size(); ++i) id[1 + i % 8] ^= digest[i];
  key.key_id = base64::encode(id, base64::Alphabet::Standard, base64::Padding::Canonical);
  return key;
}

std::string AccessKey::public_key_text() const {
  // URL-safe and unpadded, unlike the standard padded text of the key and the key id.
  return base64::encode(signing_key.public_key(), base64::Alphabet::UrlSafe, base64::Padding::None);
}

}  // namespace weft_common::token
