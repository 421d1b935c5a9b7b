#pragma once
// The key a token is signed with: either none (unsigned tokens, algorithm
// "none") or an Ed25519 key pair (algorithm "EdDSA", plain Ed25519 of
// RFC 8032 over SHA-512, no context, no pre-hash).
//
// A key pair is derived from its 32-byte seed; it owns a copy of the seed and
// wipes it when destroyed. The seed never appears in any text the library
// makes. Verifiers use only the public half.
// Immutable after creation; any thread may sign or verify with it at once.

#include <array>
#include <cstdint>
#include <span>

namespace weft_common::token {

// Numbering and JSON names ("none", "EdDSA") are part of the token format.
enum class Algorithm : std::uint8_t { none = 0, EdDSA = 1 };

class SigningKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
  using Signature = std::array<std::uint8_t, kSignatureSize>;

  // The key that signs nothing.
  static SigningKey none() { return SigningKey(); }
  // The Ed25519 key pair of a seed (RFC 8032 section 5.1.5). Every 32-byte
  // seed gives a key pair.
  static SigningKey from_seed(std::span<const std::uint8_t, kSeedSize> seed);

  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  ~SigningKey();

  Algorithm algorithm() const { return pair_ ? Algorithm::EdDSA : Algorithm::none; }
  bool is_none() const { return !pair_; }

  // The encoded point A; all zero for none.
  const PublicKey& public_key() const { return public_; }

  // Ed25519 signature of the message. Precondition: a key pair.
  Signature sign(std::span<const std::uint8_t> message) const;
  // Whether the signature is valid for the message under the public key; a
  // none key verifies nothing.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  SigningKey() = default;
  void wipe();

  bool pair_ = false;
  std::array<std::uint8_t, kSeedSize> seed_{};
  PublicKey public_{};
};

}  // namespace weft_common::token
