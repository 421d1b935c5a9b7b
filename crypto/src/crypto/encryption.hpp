// The sending side: one own key per password, and the sealing of datagrams,
// messages and user data into the caller's output area.
//
// Single-threaded by contract (the host serialises calls under its
// cipher-state lock). Owns its own key; the master key it was made from is
// not kept. Errors: InvalidFormat (malformed datagram), UnexpectedEndOfData
// (output area too small), RandomSourceFailed (making a key),
// CounterExhausted (a kind's 32-bit counter is used up). On an error the
// output area holds nothing usable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "crypto/utils.hpp"

namespace vesk::crypto {

// "RAVO" 0x01 "Qel": opens every sealed message and user data.
inline constexpr std::array<std::uint8_t, 8> kUnitMagic = {0x52, 0x41, 0x56, 0x4F,
                                                            0x01, 0x51, 0x65, 0x6C};
// "RAVO" read big-endian, written as 0xCE and four bytes in sealed datagrams.
inline constexpr std::uint32_t kDatagramMagic = 0x5241564F;

inline constexpr std::size_t kSaltSize = 32;

// Output area needed to seal n input bytes, for the largest counter and bin
// header forms. The datagram figure counts the QUIC prefix in n, so it also
// covers n bytes after the prefix.
inline constexpr std::size_t kDatagramOverhead = 34;
inline constexpr std::size_t kMessageOverhead = 35;
inline constexpr std::size_t kUserDataOverhead = 72;

}  // namespace vesk::crypto

namespace vesk::crypto::encryption {

// The sender's key for everything it sends: a random salt (sent clear in
// sealed user data), the cipher derived from it, and counters per unit kind.
class OwnKey {
 public:
  // A fresh salt from `random`; RandomSourceFailed when the source fails.
  static Result<std::unique_ptr<OwnKey>> create(const MasterKey& master, const RandomSource& random);

  ~OwnKey();
  OwnKey(const OwnKey&) = delete;
  OwnKey& operator=(const OwnKey&) = delete;

  // Appends the sealed body (counter, bin header, ciphertext, tag) to `out`,
  // whose written bytes so far are the unit's clear prefix and become the
  // associated data. On error `out` is left as it was. The plaintext must not
  // overlap the output area.
  Result<void> encrypt(utils::Buffer& out, std::span<const std::uint8_t> plaintext, UnitKind kind);

  std::span<const std::uint8_t, kSaltSize> salt() const noexcept { return salt_; }
  std::uint64_t total_packets() const noexcept { return total_packets_; }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  // Last counter used for a kind; 0 before the first unit.
  std::uint32_t counter(UnitKind kind) const noexcept { return counters_[static_cast<std::size_t>(kind)]; }

  // Test hook: start a kind's counter elsewhere (to reach the larger
  // encodings and the end of the counter range without billions of units).
  void set_counter_for_test(UnitKind kind, std::uint32_t value) noexcept {
    counters_[static_cast<std::size_t>(kind)] = value;
  }

 private:
  OwnKey() = default;

  std::array<std::uint8_t, kSaltSize> salt_{};
  std::unique_ptr<Aes256Gcm> cipher_;
  std::uint64_t total_packets_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::array<std::uint32_t, kUnitKinds> counters_{};
};

// The sending side of one room: an optional own key. Without one every
// operation copies its input unchanged.
class Encryption {
 public:
  // With a master key makes an own key; RandomSourceFailed when that fails.
  static Result<Encryption> create(SharedMasterKey master, RandomSource random = system_random());

  // A new own key (fresh salt, counters from 1) for the master key, or none
  // without one. When the random source fails the current own key stays and
  // RandomSourceFailed is returned, so a password change never leaves the
  // sender sealing nothing while the caller believes it has a password.
  Result<void> change_master_key(const SharedMasterKey& master);

  // Input: the datagram after its QUIC prefix. Kinds 0 and 2 are copied;
  // other kinds get their audio section sealed. Returns bytes written.
  Result<std::size_t> encrypt_datagram(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  Result<std::size_t> encrypt_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> out);
  Result<std::size_t> encrypt_user_data(std::span<const std::uint8_t> user_data, std::span<std::uint8_t> out);

  // The current own key, or null without a password.
  const OwnKey* own_key() const noexcept { return own_key_.get(); }
  OwnKey* own_key() noexcept { return own_key_.get(); }

 private:
  explicit Encryption(RandomSource random) : random_(std::move(random)) {}

  RandomSource random_;
  std::unique_ptr<OwnKey> own_key_;
};

}  // namespace vesk::crypto::encryption
