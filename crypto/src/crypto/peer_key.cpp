#include "crypto/peer_key.hpp"

#include <cstring>

#include "codec/msgpack_read.hpp"

namespace vesk::crypto::decryption {

namespace {
constexpr std::size_t kDatagramWindow = 32;
}

DecryptionKey::DecryptionKey(std::unique_ptr<Aes256Gcm> cipher) noexcept
    : cipher_(std::move(cipher)),
      windows_{anti_replay::AntiReplay(kDatagramWindow), anti_replay::AntiReplay(0),
               anti_replay::AntiReplay(0)} {}

Result<std::size_t> DecryptionKey::decrypt(utils::Reader unit, std::span<std::uint8_t> out, UnitKind kind,
                                           bool check_replay) {
  namespace msgpack = weft_common::codec::msgpack;
  const auto counter = msgpack::read_integer(unit);
  if (!counter || !counter->fits(0, UINT32_MAX)) return fail(CryptoError::InvalidFormat);
  // The bin must end exactly where the unit ends.
  const auto sealed = msgpack::read_bin(unit);
  if (!sealed || sealed->size() < kTagSize || !unit.empty()) return fail(CryptoError::InvalidFormat);
  const std::size_t associated_end = unit.pos - sealed->size();
  const std::size_t length = sealed->size() - kTagSize;
  if (out.size() < length) return fail(CryptoError::UnexpectedEndOfData);

  auto data = out.first(length);
  const auto value = static_cast<std::uint32_t>(counter->value);
  if (!cipher_->open(make_nonce(value, kind), unit.data.first(associated_end), sealed->first(length), data,
                     sealed->last<kTagSize>())) {
    return fail(CryptoError::AuthenticationFailed);
  }
  if (check_replay && windows_[static_cast<std::size_t>(kind)].is_replay(value)) {
    wipe(data.data(), data.size());
    return fail(CryptoError::Replayed);
  }
  return length;
}

}  // namespace vesk::crypto::decryption

namespace vesk::crypto::peer_key {

std::unique_ptr<decryption::DecryptionKey> KeyingMaterial::derive_peer_key(const MasterKey& master) const {
  return std::make_unique<decryption::DecryptionKey>(master.derive_peer_key(salt()));
}

Result<KeyingMaterial::Unpacked> KeyingMaterial::unpack(const SharedMasterKey& master) const {
  if (!master) return fail(CryptoError::MissingMasterKey);
  Unpacked unpacked{derive_peer_key(*master), std::vector<std::uint8_t>(blob_->size())};
  auto opened = unpacked.key->decrypt(utils::reader_at(*blob_, counter_offset_), unpacked.plaintext,
                                      UnitKind::UserData, false);
  if (!opened) return fail(opened.error());
  unpacked.plaintext.resize(opened.value());
  return unpacked;
}

}  // namespace vesk::crypto::peer_key
