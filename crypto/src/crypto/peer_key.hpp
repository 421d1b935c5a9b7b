// What the receiving side knows about one sender: its key (derived from the
// salt in its sealed user data) with one replay window per unit kind, the
// sealed user data that carried the salt, and the peer's state.
//
// Single-threaded by contract; owned by the peer table of Decryption.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/anti_replay.hpp"
#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "crypto/utils.hpp"

namespace vesk::crypto::decryption {

// One sender's AES-256-GCM key and its replay windows: 32 slots for
// datagrams, none for user data and messages.
class DecryptionKey {
 public:
  explicit DecryptionKey(std::unique_ptr<Aes256Gcm> cipher) noexcept;

  // Opens the sealed body that `unit` stands at (counter, bin with ciphertext
  // and tag, ending exactly at the end of the unit); the unit's bytes before
  // the end of the bin header are the associated data. Writes the plaintext
  // to `out` (which must not partly overlap the unit) and returns its length. InvalidFormat for a malformed counter or
  // bin, UnexpectedEndOfData when `out` is too small, AuthenticationFailed for
  // a wrong key or altered bytes, Replayed when `check_replay` is set and the
  // counter's window refuses it (consulted only once the tag verified).
  Result<std::size_t> decrypt(utils::Reader unit, std::span<std::uint8_t> out, UnitKind kind,
                              bool check_replay);

 private:
  std::unique_ptr<Aes256Gcm> cipher_;
  std::array<anti_replay::AntiReplay, kUnitKinds> windows_;
};

}  // namespace vesk::crypto::decryption

namespace vesk::crypto::peer_key {

// A copy of one sealed user data as received, with where its salt is and
// where its sealed body starts; kept so a later password can retry it.
class KeyingMaterial {
 public:
  KeyingMaterial(std::shared_ptr<const std::vector<std::uint8_t>> blob, std::size_t salt_offset,
                 std::size_t salt_length, std::size_t counter_offset) noexcept
      : blob_(std::move(blob)),
        salt_offset_(salt_offset),
        salt_length_(salt_length),
        counter_offset_(counter_offset) {}

  std::span<const std::uint8_t> salt() const noexcept {
    return std::span<const std::uint8_t>(*blob_).subspan(salt_offset_, salt_length_);
  }
  std::span<const std::uint8_t> blob() const noexcept { return *blob_; }
  std::size_t counter_offset() const noexcept { return counter_offset_; }

  // The sender's key under `master` (600 PBKDF2 iterations), new windows.
  std::unique_ptr<decryption::DecryptionKey> derive_peer_key(const MasterKey& master) const;

  // Re-opens the stored user data under `master` without touching the new
  // key's windows. MissingMasterKey without a master key; otherwise the
  // opening's errors.
  struct Unpacked {
    std::unique_ptr<decryption::DecryptionKey> key;
    std::vector<std::uint8_t> plaintext;
  };
  Result<Unpacked> unpack(const SharedMasterKey& master) const;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> blob_;
  std::size_t salt_offset_;
  std::size_t salt_length_;
  std::size_t counter_offset_;
};

// The peer's last user data arrived unsealed.
struct Plain {};
// The peer's last sealed user data opened; its key opens datagrams and messages.
struct Keyed {
  std::unique_ptr<decryption::DecryptionKey> key;
  KeyingMaterial material;
};
// The peer's last sealed user data did not open; kept for a later password.
struct Undecryptable {
  KeyingMaterial material;
};

using PeerKey = std::variant<Plain, Keyed, Undecryptable>;

}  // namespace vesk::crypto::peer_key
