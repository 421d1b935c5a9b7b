#include "crypto/keys.hpp"

#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

#include <cstring>

#include "crypto/utils.hpp"

namespace vesk::crypto {

namespace {

// Whether two tags are equal, in a time that does not depend on where they
// differ. nettle's memeql_sec does the same a byte at a time, which costs a
// tenth of opening a voice datagram; two words folded into one value do it
// at once. The empty asm keeps the compiler from turning the fold back into
// early exits.
static_assert(kTagSize == 16);
bool same_tag(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  std::uint64_t difference = (a0 ^ b0) | (a1 ^ b1);
  asm volatile("" : "+r"(difference));
  return difference == 0;
}

// nettle's CTR mode is fastest into a 16-byte aligned output, and a unit's
// ciphertext sits wherever its header ends. Sealing units up to kAlignedMax
// bytes (every voice frame) goes through an aligned buffer on the stack and
// one copy, which costs less. (Opening gains nothing from it: the plaintext
// copy would have to be wiped.)
constexpr std::size_t kAlignedMax = 1536;

bool goes_through_aligned(std::size_t size, const std::uint8_t* out) noexcept {
  return size <= kAlignedMax && reinterpret_cast<std::uintptr_t>(out) % 16 != 0;
}

}  // namespace

Aes256Gcm::Aes256Gcm(std::span<const std::uint8_t, kKeySize> key) noexcept {
  gcm_aes256_set_key(&context_, key.data());
}

Aes256Gcm::~Aes256Gcm() { wipe(&context_, sizeof context_); }

void Aes256Gcm::seal(const Nonce& nonce, std::span<const std::uint8_t> associated,
                     std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                     std::span<std::uint8_t, kTagSize> tag) noexcept {
  gcm_aes256_set_iv(&context_, nonce.size(), nonce.data());
  gcm_aes256_update(&context_, associated.size(), associated.data());
  if (goes_through_aligned(plaintext.size(), out.data())) {
    alignas(16) std::array<std::uint8_t, kAlignedMax> aligned;  // ciphertext only: no wiping
    gcm_aes256_encrypt(&context_, plaintext.size(), aligned.data(), plaintext.data());
    std::memcpy(out.data(), aligned.data(), plaintext.size());
  } else {
    gcm_aes256_encrypt(&context_, plaintext.size(), out.data(), plaintext.data());
  }
  gcm_aes256_digest(&context_, tag.size(), tag.data());
}

bool Aes256Gcm::open(const Nonce& nonce, std::span<const std::uint8_t> associated,
                     std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out,
                     std::span<const std::uint8_t, kTagSize> tag) noexcept {
  const auto data = out.first(ciphertext.size());
  gcm_aes256_set_iv(&context_, nonce.size(), nonce.data());
  gcm_aes256_update(&context_, associated.size(), associated.data());
  gcm_aes256_decrypt(&context_, data.size(), data.data(), ciphertext.data());
  std::array<std::uint8_t, kTagSize> expected;
  gcm_aes256_digest(&context_, expected.size(), expected.data());
  const bool authentic = same_tag(expected.data(), tag.data());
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
