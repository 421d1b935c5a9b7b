#include "crypto/keys.hpp"

#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

#include <bit>
#include <cstring>

#include "crypto/utils.hpp"

namespace vesk::crypto {

Nonce make_nonce(std::uint32_t counter, UnitKind kind) noexcept {
  const auto kind_byte = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  Nonce nonce{};
  if constexpr (std::endian::native == std::endian::little) {
    // One word store: GCM reads the nonce back at once, and byte stores
    // would stall that load.
    const std::uint64_t head = counter | std::uint64_t{kind_byte} << 40;
    std::memcpy(nonce.data(), &head, sizeof head);
  } else {
    for (int i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    nonce[5] = kind_byte;
  }
  return nonce;
}

Aes256Gcm::Aes256Gcm(std::span<const std::uint8_t, kKeySize> key) noexcept {
  gcm_aes256_set_key(&context_, key.data());
}

Aes256Gcm::~Aes256Gcm() { wipe(&context_, sizeof context_); }

void Aes256Gcm::seal(const Nonce& nonce, std::span<const std::uint8_t> associated,
                     std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                     std::span<std::uint8_t, kTagSize> tag) noexcept {
  gcm_aes256_set_iv(&context_, nonce.size(), nonce.data());
  gcm_aes256_update(&context_, associated.size(), associated.data());
  gcm_aes256_encrypt(&context_, plaintext.size(), out.data(), plaintext.data());
  gcm_aes256_digest(&context_, tag.size(), tag.data());
}

bool Aes256Gcm::open(const Nonce& nonce, std::span<const std::uint8_t> associated,
                     std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out,
                     std::span<const std::uint8_t, kTagSize> tag) noexcept {
  const auto data = out.first(ciphertext.size());
  gcm_aes256_set_iv(&context_, nonce.size(), nonce.data());
  gcm_aes256_update(&context_, associated.size(), associated.data());
  gcm_aes256_decrypt(&context_, ciphertext.size(), data.data(), ciphertext.data());
  std::array<std::uint8_t, kTagSize> expected;
  gcm_aes256_digest(&context_, expected.size(), expected.data());
  const bool authentic = memeql_sec(expected.data(), tag.data(), kTagSize) != 0;
  if (!authentic) wipe(data.data(), data.size());
  return authentic;
}

SharedMasterKey MasterKey::generate(std::span<const std::uint8_t> password) {
  std::shared_ptr<MasterKey> key(new MasterKey());
  const auto& salt = KeyDerivation::kMasterSalt;
  pbkdf2_hmac_sha256(password.size(), password.data(), KeyDerivation::kMasterIterations,
                     salt.size(), reinterpret_cast<const std::uint8_t*>(salt.data()),
                     key->bytes_.size(), key->bytes_.data());
  return key;
}

SharedMasterKey MasterKey::from_bytes(std::span<const std::uint8_t, kKeySize> bytes) {
  std::shared_ptr<MasterKey> key(new MasterKey());
  std::copy(bytes.begin(), bytes.end(), key->bytes_.begin());
  return key;
}

MasterKey::~MasterKey() { wipe(bytes_.data(), bytes_.size()); }

std::unique_ptr<Aes256Gcm> MasterKey::derive_peer_key(std::span<const std::uint8_t> salt) const {
  std::array<std::uint8_t, kKeySize> key;
  pbkdf2_hmac_sha256(bytes_.size(), bytes_.data(), KeyDerivation::kPeerIterations, salt.size(),
                     salt.data(), key.size(), key.data());
  auto cipher = std::make_unique<Aes256Gcm>(std::span<const std::uint8_t, kKeySize>(key));
  wipe(key.data(), key.size());
  return cipher;
}

bool same_master_key(const SharedMasterKey& a, const SharedMasterKey& b) noexcept {
  if (a == b) return true;
  if (!a || !b) return false;
  return memeql_sec(a->bytes_.data(), b->bytes_.data(), kKeySize) != 0;
}

}  // namespace vesk::crypto
