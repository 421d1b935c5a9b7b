/*
 * Wraps the Ed25519 calls of the Nettle library. from_seed copies the seed and derives the public
 * key from it, sign and verify pass the stored halves through, and each destroyed key zeroes its
 * seed.
 */
#include "token/signing_key.hpp"

#include <cassert>
#include <cstring>

#include <nettle/eddsa.h>

namespace weft_common::token {

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  SigningKey key;
  key.pair_ = true;
  std::memcpy(key.seed_.data(), seed.data(), kSeedSize);
  ed25519_sha512_public_key(key.public_.data(), key.seed_.data());
  return key;
}

// Each copy owns its own seed array and wipes it when destroyed.
SigningKey::SigningKey(const SigningKey& other)
    : pair_(other.pair_), seed_(other.seed_), public_(other.public_) {}

SigningKey& SigningKey::operator=(const SigningKey& other) {
  if (this != &other) {
    pair_ = other.pair_;
    seed_ = other.seed_;
    public_ = other.public_;
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(); }

void SigningKey::wipe() {
  // volatile stores, so the compiler keeps them although the object dies.
  volatile std::uint8_t* p = seed_.data();
  for (std::size_t i = 0; i < seed_.size(); ++i) p[i] = 0;
}

SigningKey::Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  assert(pair_);
  Signature sig{};
  ed25519_sha512_sign(public_.data(), seed_.data(), message.size(), message.data(), sig.data());
  return sig;
}

bool SigningKey::verify(std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) const {
  // A none key, or a signature not exactly 64 bytes long, is refused before the library reads it.
  if (!pair_ || signature.size() != kSignatureSize) return false;
  return ed25519_sha512_verify(public_.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace weft_common::token
