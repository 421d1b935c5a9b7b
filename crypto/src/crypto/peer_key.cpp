/*
 * Opens sealed units for the receiving side and re-opens stored user data under a new master key.
 * A unit is read as a MessagePack counter followed by a bin, and the bin holds the ciphertext with
 * its tag at the end. The counter and the unit kind build the GCM nonce. Each DecryptionKey keeps
 * one replay window per unit kind. KeyingMaterial derives a fresh DecryptionKey from the master
 * key and the stored salt, then opens the stored blob with replay checking off.
 */
#include "crypto/peer_key.hpp"

#include <cstring>
#include <optional>

#include "codec/msgpack_read.hpp"

namespace vesk::crypto::decryption {

namespace {
// Size of the datagram replay window, counted in counters.
constexpr std::size_t kDatagramWindow = 32;
}

// Windows are indexed by UnitKind: Datagram gets 32 slots, and UserData and Message get 0.
DecryptionKey::DecryptionKey(std::unique_ptr<Aes256Gcm> cipher) noexcept
    : cipher_(std::move(cipher)),
      windows_{anti_replay::AntiReplay(kDatagramWindow), anti_replay::AntiReplay(0),
               anti_replay::AntiReplay(0)} {}

namespace {

namespace msgpack = weft_common::codec::msgpack;

// The counter: any MessagePack integer with a value up to 2^32 - 1. The forms
// our writer uses (a positive fixint, 0xCC to 0xCE) are read here, since
// every voice frame passes; the others go to the wire library's reader.
std::optional<std::uint32_t> read_counter(utils::Reader& unit) {
  const auto rest = unit.rest();
  // A positive fixint byte is the counter itself, so 0x05 reads as 5.
  if (!rest.empty() && rest[0] <= 0x7F) {
    unit.pos += 1;
    return rest[0];
  }
  if (!rest.empty() && rest[0] >= 0xCC && rest[0] <= 0xCE) {
    // 0xCC gives width 1, 0xCD gives 2 and 0xCE gives 4. For example, CD 01 00 reads as 256.
    const std::size_t width = std::size_t{1} << (rest[0] - 0xCC);
    // The marker and all width bytes must be present. A shorter unit falls through to the general
    // reader.
    if (rest.size() > width) {
      unit.pos += 1 + width;
      return static_cast<std::uint32_t>(msgpack::load_be(rest.data() + 1, static_cast<unsigned>(width)));
    }
  }
  const auto counter = msgpack::read_integer(unit);
  // Negative integers and values above 2^32 - 1, for example a 0xCF uint64 of 2^32, are refused.
  if (!counter || !counter->fits(0, UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(counter->value);
}

// The sealed bytes: a bin (0xC4 to 0xC6 with its whole length field) that
// ends exactly where the unit ends and holds at least a tag.
std::optional<std::span<const std::uint8_t>> read_sealed(utils::Reader& unit) {
  const auto rest = unit.rest();
  if (rest.empty() || rest[0] < 0xC4 || rest[0] > 0xC6) return std::nullopt;
  // 0xC4 gives a 1-byte length field, 0xC5 a 2-byte field and 0xC6 a 4-byte field.
  const std::size_t width = std::size_t{1} << (rest[0] - 0xC4);
  if (rest.size() <= width) return std::nullopt;
  const std::uint64_t length = msgpack::load_be(rest.data() + 1, static_cast<unsigned>(width));
  // The bin must end the unit exactly. For example, C4 14 followed by 20 bytes gives 22 - 1 - 1 =
  // 20. Exactly 16 bytes leaves an empty plaintext.
  if (length != rest.size() - 1 - width || length < kTagSize) return std::nullopt;
  // Marks the unit as fully read.
  unit.pos = unit.data.size();
  return rest.subspan(1 + width);
}

}  // namespace

Result<std::size_t> DecryptionKey::decrypt(utils::Reader unit, std::span<std::uint8_t> out, UnitKind kind,
                                           bool check_replay) {
  const auto counter = read_counter(unit);
  if (!counter) return fail(CryptoError::InvalidFormat);
  const auto sealed = read_sealed(unit);
  if (!sealed) return fail(CryptoError::InvalidFormat);
  // The associated data is every byte of the unit before the ciphertext, including any bytes
  // before the counter, the counter itself and the bin header.
  const std::size_t associated_end = unit.data.size() - sealed->size();
  const std::size_t length = sealed->size() - kTagSize;
  // Checked before opening, so nothing is written to `out` when it is too short.
  if (out.size() < length) return fail(CryptoError::UnexpectedEndOfData);

  auto data = out.first(length);
  // The kind is part of the nonce, so the same counter in two kinds never gives the same nonce.
  if (!cipher_->open(make_nonce(*counter, kind), unit.data.first(associated_end), sealed->first(length), data,
                     sealed->last<kTagSize>())) {
    return fail(CryptoError::AuthenticationFailed);
  }
  // Bytes that fail authentication never reach a window, so they cannot mark a counter as seen.
  if (check_replay && windows_[static_cast<std::size_t>(kind)].is_replay(*counter)) {
    // The plaintext was already written, so it is zeroed before the error is returned.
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
  // The whole blob is an upper bound for the plaintext length, since the plaintext is always
  // shorter than the blob that carries it.
  Unpacked unpacked{derive_peer_key(*master), std::vector<std::uint8_t>(blob_->size())};
  // Replay checking is off, so the new key's UserData window stays untouched by this re-opening.
  auto opened = unpacked.key->decrypt(utils::reader_at(*blob_, counter_offset_), unpacked.plaintext,
                                      UnitKind::UserData, false);
  if (!opened) return fail(opened.error());
  // Trims the buffer to the plaintext length that decrypt returned.
  unpacked.plaintext.resize(opened.value());
  return unpacked;
}

}  // namespace vesk::crypto::peer_key
