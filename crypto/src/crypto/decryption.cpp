/*
 * Opens what peers send in one room and keeps a table from sender id to that peer's state. Each
 * entry is Plain, Keyed (a derived key plus the user data it came from) or Undecryptable (that
 * user data alone). Only user data writes the table; datagrams and messages read the key it holds,
 * so a peer's datagrams and messages open only after its user data has. A password change demotes
 * keyed entries and tries stored user data under the new key, handing any that opens to the host.
 */
#include "crypto/decryption.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/msgpack_read.hpp"
#include "crypto/encryption.hpp"

namespace vesk::crypto::decryption {

namespace {

namespace msgpack = weft_common::codec::msgpack;
using peer_key::Keyed;
using peer_key::KeyingMaterial;
using peer_key::Plain;
using peer_key::Undecryptable;

bool has_magic(std::span<const std::uint8_t> unit) {
  // A unit shorter than the magic has no magic.
  return unit.size() >= kUnitMagic.size() && std::equal(kUnitMagic.begin(), kUnitMagic.end(), unit.begin());
}

// Reads the array header after the magic and checks its count.
Result<void> read_frame(utils::Reader& reader, std::uint32_t expected) {
  const auto count = msgpack::read_array_len(reader);
  if (!count || *count != expected) return fail(CryptoError::InvalidFormat);
  return {};
}

// The sealed section behind a datagram's clear header: {6: [magic, ...]}.
// Leaves the reader at the counter when the shape holds.
bool has_sealed_shape(utils::Reader& reader) {
  // Our own writer's form first: 0x81 0x06 0x93 0xCE and the magic.
  static constexpr std::array<std::uint8_t, 8> kOwnForm = {0x81, 0x06, 0x93, 0xCE, 0x52, 0x41, 0x56, 0x4F};
  // Eight fixed bytes: a one-entry map, key 6, a three-item array, and the magic as a 32-bit
  // unsigned integer. Matching them replaces four msgpack reads.
  if (reader.remaining() >= kOwnForm.size() &&
      std::memcmp(reader.rest().data(), kOwnForm.data(), kOwnForm.size()) == 0) {
    reader.pos += kOwnForm.size();
    return true;
  }
  const auto entries = msgpack::read_map_len(reader);
  if (!entries || *entries != 1) return false;
  const auto key = msgpack::read_marker(reader);
  // The key must be the single-byte form of 6. A key written wider, such as CC 06, fails here, and
  // the datagram then counts as plain.
  if (!key || *key != 0x06) return false;
  const auto items = msgpack::read_array_len(reader);
  if (!items || *items != 3) return false;
  const auto magic = msgpack::read_integer(reader);
  return magic && !magic->negative && magic->value == kDatagramMagic;
}

DecryptionKey* key_of(peer_key::PeerKey* entry) {
  // Missing, Plain and Undecryptable entries all yield no key.
  if (entry == nullptr) return nullptr;
  auto* keyed = std::get_if<Keyed>(entry);
  return keyed != nullptr ? keyed->key.get() : nullptr;
}

}  // namespace

Result<std::size_t> Decryption::decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                                                 std::span<std::uint8_t> out) {
  // Kinds from 0x80 up and empty datagrams are refused. Kinds 0 and 2 carry nothing to open and
  // pass as they are.
  if (datagram.empty() || datagram[0] >= 0x80) return fail(CryptoError::InvalidFormat);
  const std::uint8_t kind = datagram[0];
  if (kind == 0 || kind == 2) return utils::copy_unchanged(datagram, out);

  auto reader = utils::reader_at(datagram, 1);
  // The clear header is the two msgpack objects after the kind byte; for "01 00 90 ..." they are
  // 00 and 90, so header_end is 3.
  if (!rpc::skip_objects(reader, 2)) return fail(CryptoError::InvalidFormat);
  const std::size_t header_end = reader.pos;
  if (out.size() < header_end) return fail(CryptoError::UnexpectedEndOfData);
  // memmove tolerates `out` overlapping `datagram`.
  std::memmove(out.data(), datagram.data(), header_end);

  if (!has_sealed_shape(reader)) {
    // The shape decides before the password. A plain body is refused only when there is a
    // password, while a sealed one needs a peer key either way, so it gives MissingPeerKey even
    // without a password.
    if (master_key_) return fail(CryptoError::PlainDataInEncryptedRoom);
    return utils::copy_unchanged(datagram, out);
  }
  const auto found = peers_.find(sender);
  DecryptionKey* key = key_of(found == peers_.end() ? nullptr : &found->second);
  if (key == nullptr) return fail(CryptoError::MissingPeerKey);
  auto opened = key->decrypt(reader, out.subspan(header_end), UnitKind::Datagram, true);
  if (!opened) return fail(opened.error());
  return header_end + opened.value();
}

Result<std::size_t> Decryption::decrypt_message(std::uint32_t sender, std::span<const std::uint8_t> message,
                                                std::span<std::uint8_t> out) {
  if (sender == 0) return utils::copy_unchanged(message, out);
  const auto found = peers_.find(sender);
  peer_key::PeerKey* entry = found == peers_.end() ? nullptr : &found->second;
  if (!has_magic(message)) {
    // Without the magic, a message passes only from a peer whose last user data was plain. An
    // unknown, keyed or undecryptable sender gets MissingPeerKey.
    if (entry != nullptr && std::holds_alternative<Plain>(*entry)) return utils::copy_unchanged(message, out);
    return fail(CryptoError::MissingPeerKey);
  }
  auto reader = utils::reader_at(message, kUnitMagic.size());
  // The frame is checked before the key, so a malformed sealed message reports InvalidFormat even
  // from a sender without a key.
  if (auto frame = read_frame(reader, 2); !frame) return fail(frame.error());
  DecryptionKey* key = key_of(entry);
  if (key == nullptr) return fail(CryptoError::MissingPeerKey);
  return key->decrypt(reader, out, UnitKind::Message, true);
}

Result<std::size_t> Decryption::decrypt_user_data(std::uint32_t sender, std::span<const std::uint8_t> user_data,
                                                  std::span<std::uint8_t> out) {
  // Any user data creates an entry, starting as Plain. Refusals before the material is built leave
  // an existing entry as it was; those after it replace the entry.
  auto& entry = peers_.try_emplace(sender, Plain{}).first->second;
  if (!has_magic(user_data)) {
    // Plain user data makes the peer Plain even with a password, which get_peer_status then
    // reports as PasswordMismatch.
    entry = Plain{};
    if (master_key_) return fail(CryptoError::PlainDataInEncryptedRoom);
    return utils::copy_unchanged(user_data, out);
  }

  auto reader = utils::reader_at(user_data, kUnitMagic.size());
  if (auto frame = read_frame(reader, 3); !frame) return fail(frame.error());
  // A salt whose length field is cut short is malformed; one whose bytes run
  // past the end is cut off.
  const auto shape = msgpack::item_shape(reader.rest());
  if (shape.status != msgpack::ItemShape::Status::Ok) return fail(CryptoError::InvalidFormat);
  const auto salt = msgpack::read_bin(reader);
  if (!salt) {
    return fail(salt.error() == msgpack::ReadFault::DataMissing ? CryptoError::UnexpectedEndOfData
                                                                 : CryptoError::InvalidFormat);
  }
  // After an eight-byte magic and the header bytes 93 C4 20, a 32-byte salt starts at 11 and
  // reader.pos is 43, where the counter begins.
  const std::size_t salt_offset = reader.pos - salt->size();

  // The whole user data is copied into shared storage, so it can be opened again after a password
  // change without the caller's buffer.
  KeyingMaterial material(std::make_shared<const std::vector<std::uint8_t>>(user_data.begin(), user_data.end()),
                          salt_offset, salt->size(), reader.pos);
  if (!master_key_) {
    entry = Undecryptable{std::move(material)};
    return fail(CryptoError::EncryptedDataInPlainRoom);
  }

  std::unique_ptr<DecryptionKey> key;
  // The same salt means the same peer key. It is moved out and reused with its replay state, so a
  // repeated user data gives Replayed; a new salt derives a fresh key.
  if (auto* keyed = std::get_if<Keyed>(&entry)) {
    const auto old_salt = keyed->material.salt();
    const auto new_salt = material.salt();
    if (std::equal(old_salt.begin(), old_salt.end(), new_salt.begin(), new_salt.end())) {
      key = std::move(keyed->key);
    }
  }
  if (!key) key = material.derive_peer_key(*master_key_);

  auto opened = key->decrypt(utils::reader_at(material.blob(), material.counter_offset()), out,
                             UnitKind::UserData, true);
  if (!opened) {
    // The peer stays Undecryptable, and its datagrams and messages get MissingPeerKey, until a
    // later user data opens.
    entry = Undecryptable{std::move(material)};
    return fail(opened.error());
  }
  entry = Keyed{std::move(key), std::move(material)};
  return opened.value();
}

PeerStatus Decryption::get_peer_status(std::uint32_t peer_id) const noexcept {
  const auto found = peers_.find(peer_id);
  if (found == peers_.end()) return PeerStatus::Unknown;
  if (std::holds_alternative<Keyed>(found->second)) return PeerStatus::Encrypted;
  // Plain with a password and every Undecryptable entry are reported as PasswordMismatch.
  if (std::holds_alternative<Plain>(found->second) && !master_key_) return PeerStatus::Unencrypted;
  return PeerStatus::PasswordMismatch;
}

void Decryption::change_master_key(const SharedMasterKey& master, RoomCallbacks& callbacks) {
  if (same_master_key(master_key_, master)) return;
  master_key_ = master;
  for (auto& [peer_id, entry] : peers_) {
    if (auto* keyed = std::get_if<Keyed>(&entry)) {
      // A keyed entry only loses its key in this pass and keeps its material. It is tried again
      // under a later change or on its next user data.
      entry = Undecryptable{std::move(keyed->material)};
    } else if (auto* stored = std::get_if<Undecryptable>(&entry)) {
      auto unpacked = stored->material.unpack(master_key_);
      // Stored user data that does not open stays Undecryptable; the tests show every unpack
      // failing when the new key is null.
      if (!unpacked) continue;
      (void)callbacks.set_user_data(peer_id, unpacked->plaintext);
      // Wiped once handed to the host; the host's result is not checked.
      wipe(unpacked->plaintext.data(), unpacked->plaintext.size());
      entry = Keyed{std::move(unpacked->key), std::move(stored->material)};
    }
  }
}

}  // namespace vesk::crypto::decryption
