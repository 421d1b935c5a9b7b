// The receiving side of one room's cipher: the table of sending peers, the
// receive rules for datagrams, messages and user data, peer status, and what
// happens to the table on a password change or when peers leave.
//
// Single-threaded by contract: the host calls it under its cipher-state lock,
// from the pool thread (incoming units, room events) and the caller's thread
// (status, password change). Owns the peer table; shares the master key.
// Errors are those of CryptoError; every refusal leaves the unit to be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "crypto/peer_key.hpp"

namespace vesk::crypto {

// How the library reaches its host. `set_user_data` delivers a peer's stored
// user data that opened after a password change; `resend_user_data` asks the
// room to send the own user data again. Called with the host's cipher-state
// lock held, so implementations must not wait on another cipher operation.
class RoomCallbacks {
 public:
  virtual ~RoomCallbacks() = default;
  virtual Result<void> set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) = 0;
  virtual Result<void> resend_user_data() = 0;
};

// Encryption status of a peer, with the values the Python enumeration uses.
enum class PeerStatus : std::int8_t {
  PasswordMismatch = -1,
  Unknown = 0,
  Unencrypted = 1,
  Encrypted = 2,
};

}  // namespace vesk::crypto

namespace vesk::crypto::decryption {

class Decryption {
 public:
  explicit Decryption(SharedMasterKey master) : master_key_(std::move(master)) {}

  // Input: the datagram after its QUIC prefix; `out` at least as long.
  // Returns the plain datagram's length in `out`. Never changes the table.
  Result<std::size_t> decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                                       std::span<std::uint8_t> out);
  // Sender 0 is the room server, whose messages always pass.
  Result<std::size_t> decrypt_message(std::uint32_t sender, std::span<const std::uint8_t> message,
                                      std::span<std::uint8_t> out);
  // Updates the sender's entry even when the user data is refused.
  Result<std::size_t> decrypt_user_data(std::uint32_t sender, std::span<const std::uint8_t> user_data,
                                        std::span<std::uint8_t> out);

  PeerStatus get_peer_status(std::uint32_t peer_id) const noexcept;

  // Keyed peers lose their keys; stored user data that opens under the new
  // key is delivered through `callbacks.set_user_data`. Same key: nothing.
  void change_master_key(const SharedMasterKey& master, RoomCallbacks& callbacks);

  void peer_left(std::uint32_t peer_id) { peers_.erase(peer_id); }
  void room_left() { peers_.clear(); }

  const SharedMasterKey& master_key() const noexcept { return master_key_; }

 private:
  std::unordered_map<std::uint32_t, peer_key::PeerKey> peers_;
  SharedMasterKey master_key_;
};

}  // namespace vesk::crypto::decryption
