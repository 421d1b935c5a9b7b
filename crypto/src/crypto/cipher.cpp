/*
 * Seals and opens one room's traffic. It pairs an encryption side for own units with a decryption
 * side that keeps the peer table, and it also holds the current master key and the host callbacks.
 * For datagrams, the QUIC prefix is copied unchanged and only the rest is handed on. After each
 * own sealing and each datagram opening, the own key's use is checked against the rekey limits.
 * Passing a limit sets a flag and asks the host to re-send the own user data, so the next outgoing
 * user data carries a fresh own key.
 */
#include "crypto/cipher.hpp"

#include <cstring>

#include "crypto/room_events.hpp"
#include "datagram/datagram.hpp"

namespace vesk::crypto {

namespace {

// Copies the QUIC prefix in front of a datagram, unchanged, to the front of
// `out` and returns its length; InvalidFormat when the datagram is empty or
// shorter than the prefix its first byte announces. The prefix is nearly
// always the one byte of session 0, which a call to memcpy would cost more
// than it copies.
Result<std::size_t> copy_prefix(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  const auto body = weft_common::datagram::skip_session_prefix(datagram);
  if (!body) return fail(CryptoError::InvalidFormat);
  // The prefix length is what skipping it removed: for "40 01" followed by a body, the body starts
  // two bytes in, so prefix is 2.
  const std::size_t prefix = datagram.size() - body->size();
  // Checked before any write, so a too-small out area is left untouched.
  if (out.size() < prefix) return fail(CryptoError::UnexpectedEndOfData);
  if (prefix == 1) {
    out[0] = datagram[0];
  } else {
    std::memcpy(out.data(), datagram.data(), prefix);
  }
  return prefix;
}

}  // namespace

Result<std::unique_ptr<CipherImpl>> CipherImpl::create(std::unique_ptr<RoomCallbacks> callbacks,
                                                       SharedMasterKey master, RandomSource random,
                                                       RekeyLimits limits) {
  auto encryption = encryption::Encryption::create(master, std::move(random));
  if (!encryption) return fail(encryption.error());
  // The constructor is private, so std::make_unique cannot reach it and new is wrapped directly.
  return std::unique_ptr<CipherImpl>(
      new CipherImpl(std::move(encryption.value()), std::move(master), std::move(callbacks), limits));
}

// decryption_ is initialised from `master` before master_key_ moves it away. This relies on
// decryption_ being declared ahead of master_key_; reordering those members would hand the
// receiving side a moved-from key.
CipherImpl::CipherImpl(encryption::Encryption encryption, SharedMasterKey master,
                       std::unique_ptr<RoomCallbacks> callbacks, RekeyLimits limits)
    : encryption_(std::move(encryption)),
      decryption_(master),
      master_key_(std::move(master)),
      callbacks_(std::move(callbacks)),
      limits_(limits) {}

Result<void> CipherImpl::change_master_key(const SharedMasterKey& master) {
  // The sending side goes first because it is the one step that can fail. Returning here leaves
  // the receiving side, the stored key and the callbacks untouched.
  if (auto changed = encryption_.change_master_key(master); !changed) return fail(changed.error());
  // May deliver stored user data through the callbacks; it does nothing when the key is the same,
  // while the sending side above still made a new own key.
  decryption_.change_master_key(master, *callbacks_);
  master_key_ = master;
  (void)callbacks_->resend_user_data();
  return {};
}

void CipherImpl::apply_rekey_rule() {
  const auto* key = encryption_.own_key();
  // With no own key there is nothing to wear out. Once a request is pending it is not repeated
  // until outgoing_user_data clears it, so each key asks for at most one re-send.
  if (key == nullptr || rekey_requested_) return;
  // Strict comparisons: with max_packets 3 the request comes on the fourth sealed unit, not the
  // third.
  if (key->total_packets() > limits_.max_packets || key->total_bytes() > limits_.max_bytes) {
    rekey_requested_ = true;
    (void)callbacks_->resend_user_data();
  }
}

Result<std::size_t> CipherImpl::encrypt_datagram(std::span<const std::uint8_t> datagram,
                                                 std::span<std::uint8_t> out) {
  const auto prefix = copy_prefix(datagram, out);
  if (!prefix) return fail(prefix.error());
  auto sealed = encryption_.encrypt_datagram(datagram.subspan(*prefix), out.subspan(*prefix));
  // Runs before the result is checked, so the limits are weighed after failed calls too.
  apply_rekey_rule();
  if (!sealed) return fail(sealed.error());
  // The returned length counts the copied prefix: a one-byte prefix and 20 sealed body bytes give
  // 21.
  return *prefix + sealed.value();
}

Result<std::size_t> CipherImpl::decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                                                 std::span<std::uint8_t> out) {
  const auto prefix = copy_prefix(datagram, out);
  if (!prefix) return fail(prefix.error());
  auto opened = decryption_.decrypt_datagram(sender, datagram.subspan(*prefix), out.subspan(*prefix));
  apply_rekey_rule();
  if (!opened) return fail(opened.error());
  return *prefix + opened.value();
}

Result<std::size_t> CipherImpl::outgoing_user_data(std::span<const std::uint8_t> user_data,
                                                   std::span<std::uint8_t> out) {
  // The new own key is made before sealing, so this very user data carries it; the flag is cleared
  // only once that has worked.
  if (rekey_requested_) {
    // On failure the user data is dropped and the next one tries again.
    if (auto rekeyed = encryption_.change_master_key(master_key_); !rekeyed) return fail(rekeyed.error());
    rekey_requested_ = false;
  }
  auto sealed = encryption_.encrypt_user_data(user_data, out);
  apply_rekey_rule();
  return sealed;
}

Result<std::size_t> CipherImpl::incoming_user_data(std::uint32_t sender, std::span<const std::uint8_t> user_data,
                                                   std::span<std::uint8_t> out) {
  // The incoming paths for user data and messages leave the rekey rule alone.
  return decryption_.decrypt_user_data(sender, user_data, out);
}

Result<std::size_t> CipherImpl::outgoing_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> out) {
  auto sealed = encryption_.encrypt_message(message, out);
  apply_rekey_rule();
  return sealed;
}

Result<std::size_t> CipherImpl::incoming_message(std::uint32_t sender, std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> out) {
  return decryption_.decrypt_message(sender, message, out);
}

void CipherImpl::notify_event(std::string_view text) {
  // Text that does not parse as an event is ignored.
  const auto event = rpc::Event::parse(text);
  if (!event) return;
  if (const auto* left = std::get_if<rpc::PeerLeft>(&event->value)) {
    decryption_.peer_left(left->peer_id);
  } else if (std::holds_alternative<rpc::RoomStatusChanged>(event->value)) {
    decryption_.room_left();
  }
}

}  // namespace vesk::crypto
