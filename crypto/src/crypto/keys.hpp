// The key hierarchy: a password becomes the room's master key, and the master
// key with one sender's salt becomes that sender's AES-256-GCM key.
//
// A MasterKey is immutable and shared (std::shared_ptr<const MasterKey>) by
// the cipher object, the engine and the receiver side; any thread may read
// it. An Aes256Gcm carries per-operation state and belongs to one owner at a
// time (the library is single-threaded by contract). Both wipe their key
// material when released and never print it.
#pragma once

#include <nettle/gcm.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace vesk::crypto {

// Index of the three kinds of sealed unit, used for counters, nonces and
// replay windows.
enum class UnitKind : std::uint8_t { Datagram = 0, UserData = 1, Message = 2 };
inline constexpr std::size_t kUnitKinds = 3;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Nonce of a unit: counter as u32 little-endian, 0x00, kind + 1, six zeros.
// Inline: every voice frame makes one.
inline Nonce make_nonce(std::uint32_t counter, UnitKind kind) noexcept {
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

// One AES-256-GCM key with a 12-byte nonce and a 16-byte tag. Reads the
// input and writes the output of the same length in the caller's bytes, in
// place when they are the same bytes (a partial overlap is not allowed);
// the key schedule is set up once.
class Aes256Gcm {
 public:
  explicit Aes256Gcm(std::span<const std::uint8_t, kKeySize> key) noexcept;
  ~Aes256Gcm();
  Aes256Gcm(const Aes256Gcm&) = delete;
  Aes256Gcm& operator=(const Aes256Gcm&) = delete;

  // Encrypts `plaintext` into `out` (same length) and writes the tag.
  void seal(const Nonce& nonce, std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plaintext,
            std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag) noexcept;
  // Decrypts `ciphertext` into `out` (same length) and checks the tag; on
  // failure `out` is zeroed and false is returned.
  bool open(const Nonce& nonce, std::span<const std::uint8_t> associated, std::span<const std::uint8_t> ciphertext,
            std::span<std::uint8_t> out, std::span<const std::uint8_t, kTagSize> tag) noexcept;

 private:
  struct gcm_aes256_ctx context_;
};

class MasterKey;
using SharedMasterKey = std::shared_ptr<const MasterKey>;

// Tuning of the derivations. Every peer of a room must use the same values,
// so these are fixed; they have names here so tests and tools can cite them.
struct KeyDerivation {
  static constexpr std::string_view kMasterSalt = "wisp_lantern_gate_mode";
  static constexpr unsigned kMasterIterations = 600000;
  static constexpr unsigned kPeerIterations = 600;
};

// 32 bytes derived from the room password.
class MasterKey {
 public:
  // PBKDF2-HMAC-SHA256 over the password with the fixed room salt. Any
  // password is valid, the empty one too. Costs 600000 iterations.
  static SharedMasterKey generate(std::span<const std::uint8_t> password);
  // For tests and tools that already hold the derived bytes.
  static SharedMasterKey from_bytes(std::span<const std::uint8_t, kKeySize> bytes);

  ~MasterKey();
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

  // The AES-256-GCM key of the sender whose salt this is (any length).
  std::unique_ptr<Aes256Gcm> derive_peer_key(std::span<const std::uint8_t> salt) const;

  // Equal when the same object or the same 32 bytes.
  friend bool same_master_key(const SharedMasterKey& a, const SharedMasterKey& b) noexcept;

 private:
  MasterKey() = default;
  std::array<std::uint8_t, kKeySize> bytes_{};
};

bool same_master_key(const SharedMasterKey& a, const SharedMasterKey& b) noexcept;

}  // namespace vesk::crypto
