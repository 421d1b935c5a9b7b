// The cipher engine of one room: the sending side, the receiving side, the
// current master key, the host's callbacks and the rekey flag, with the
// operations the room binding calls. The binding only adds its lock, its
// output allocation and the Python faces.
//
// Not thread-safe: every call must hold the host's cipher-state lock. Owns
// both sides and the callbacks. Output areas are the caller's: a datagram of
// n bytes (QUIC prefix included) needs n + kDatagramOverhead, a message
// n + kMessageOverhead, user data n + kUserDataOverhead, and every opening n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "crypto/utils.hpp"

namespace vesk::crypto {

// When an own key has done enough work, the own user data is sent again and
// carries a fresh key: far below the 32-bit counters and the GCM limits.
struct RekeyLimits {
  std::uint64_t max_packets = 999999;        // units sealed, all kinds together
  std::uint64_t max_bytes = (1ull << 31) - 1;  // sealed bytes, tags included
};

class CipherImpl {
 public:
  // RandomSourceFailed when a master key is given and no own key can be made.
  static Result<std::unique_ptr<CipherImpl>> create(std::unique_ptr<RoomCallbacks> callbacks,
                                                    SharedMasterKey master,
                                                    RandomSource random = system_random(),
                                                    RekeyLimits limits = {});

  // New own key (also for the same password), peers re-evaluated, own user
  // data re-sent. When no own key can be made nothing changes and
  // RandomSourceFailed is returned: better an error to the caller than own
  // traffic going out under a state the caller did not ask for.
  Result<void> change_master_key(const SharedMasterKey& master);

  // `datagram` starts with its QUIC prefix, which is copied unchanged.
  // InvalidFormat for an empty datagram or one shorter than its prefix.
  Result<std::size_t> encrypt_datagram(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                                       std::span<std::uint8_t> out);

  // The room client's filter hooks; an error means the item is dropped.
  Result<std::size_t> outgoing_user_data(std::span<const std::uint8_t> user_data, std::span<std::uint8_t> out);
  Result<std::size_t> incoming_user_data(std::uint32_t sender, std::span<const std::uint8_t> user_data,
                                         std::span<std::uint8_t> out);
  Result<std::size_t> outgoing_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> out);
  Result<std::size_t> incoming_message(std::uint32_t sender, std::span<const std::uint8_t> message,
                                       std::span<std::uint8_t> out);

  // A room event text: "PeerLeft" forgets that peer, every
  // "RoomStatusChanged" forgets all; anything else changes nothing.
  void notify_event(std::string_view text);

  PeerStatus peer_status(std::uint32_t peer_id) const noexcept { return decryption_.get_peer_status(peer_id); }
  bool rekey_requested() const noexcept { return rekey_requested_; }
  const SharedMasterKey& master_key() const noexcept { return master_key_; }
  const encryption::Encryption& encryption() const noexcept { return encryption_; }
  encryption::Encryption& encryption() noexcept { return encryption_; }

 private:
  CipherImpl(encryption::Encryption encryption, SharedMasterKey master, std::unique_ptr<RoomCallbacks> callbacks,
             RekeyLimits limits);
  void apply_rekey_rule();

  encryption::Encryption encryption_;
  decryption::Decryption decryption_;
  SharedMasterKey master_key_;
  std::unique_ptr<RoomCallbacks> callbacks_;
  RekeyLimits limits_;
  bool rekey_requested_ = false;
};

}  // namespace vesk::crypto
