#include "crypto/encryption.hpp"

#include <cstring>
#include <limits>

#include "codec/msgpack_read.hpp"
#include "codec/msgpack_write.hpp"

namespace vesk::crypto::encryption {

namespace {

namespace msgpack = weft_common::codec::msgpack;

// End of the clear header objects of a datagram of kind 3..127: a sender id
// and a list of positions of at most four integers each. Loose on purpose:
// unknown kinds may carry ids and coordinates our own format would refuse,
// and they only have to be copied, not understood.
bool skip_unknown_header(utils::Reader& reader) {
  if (!msgpack::read_integer(reader)) return false;
  const auto positions = msgpack::read_array_len(reader);
  if (!positions) return false;
  for (std::uint32_t p = 0; p < *positions; ++p) {
    const auto entries = msgpack::read_array_len(reader);
    if (!entries || *entries > 4) return false;
    for (std::uint32_t e = 0; e < *entries; ++e) {
      const auto value = msgpack::read_integer(reader);
      if (!value || !value->fits(INT64_MIN, INT64_MAX)) return false;
    }
  }
  return true;
}

// Bytes after the marker of the smallest MessagePack form of `value` in a
// family whose 1-, 2- and 4-byte forms have consecutive markers.
constexpr unsigned width_of(std::uint32_t value) { return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4; }

// Writes `value` in that form: the marker base + 0, 1 or 2 for widths 1, 2
// and 4 (uint: 0xCC.., bin header: 0xC4..), then the value big-endian.
std::uint8_t* put_sized(std::uint8_t* out, std::uint32_t value, std::uint8_t base) {
  const unsigned width = width_of(value);
  *out++ = static_cast<std::uint8_t>(base + (width >> 1));
  for (unsigned i = width; i-- > 0;) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace

Result<std::unique_ptr<OwnKey>> OwnKey::create(const MasterKey& master, const RandomSource& random) {
  std::unique_ptr<OwnKey> key(new OwnKey());
  if (!random || !random->try_fill(key->salt_)) return fail(CryptoError::RandomSourceFailed);
  key->cipher_ = master.derive_peer_key(key->salt_);
  return key;
}

OwnKey::~OwnKey() { wipe(salt_.data(), salt_.size()); }

Result<void> OwnKey::encrypt(utils::Buffer& out, std::span<const std::uint8_t> plaintext, UnitKind kind) {
  auto& counter = counters_[static_cast<std::size_t>(kind)];
  // A wrapped counter would repeat a nonce under this key, which breaks GCM.
  if (counter == std::numeric_limits<std::uint32_t>::max()) return fail(CryptoError::CounterExhausted);
  if (plaintext.size() > std::numeric_limits<std::uint32_t>::max() - kTagSize) {
    return fail(CryptoError::InvalidFormat);
  }
  const std::uint32_t next = counter + 1;
  const auto sealed_length = static_cast<std::uint32_t>(plaintext.size() + kTagSize);

  // Counter (a positive fixint below 128) and bin header in their smallest
  // forms, written straight into the area: this runs for every voice frame.
  const std::size_t counter_length = next <= 0x7F ? 1 : 1 + width_of(next);
  const std::size_t head_length = counter_length + 1 + width_of(sealed_length);
  const std::size_t associated_end = out.length() + head_length;
  const auto unit = out.extend(head_length + sealed_length);
  if (unit.empty()) return fail(CryptoError::UnexpectedEndOfData);
  counter = next;
  if (next <= 0x7F) {
    unit[0] = static_cast<std::uint8_t>(next);
  } else {
    put_sized(unit.data(), next, 0xCC);
  }
  put_sized(unit.data() + counter_length, sealed_length, 0xC4);

  cipher_->seal(make_nonce(next, kind), out.area().first(associated_end), plaintext,
                unit.subspan(head_length, plaintext.size()), unit.last<kTagSize>());

  total_packets_ += 1;
  total_bytes_ += sealed_length;
  return {};
}

Result<Encryption> Encryption::create(SharedMasterKey master, RandomSource random) {
  Encryption encryption(std::move(random));
  if (master) {
    auto key = OwnKey::create(*master, encryption.random_);
    if (!key) return fail(key.error());
    encryption.own_key_ = std::move(key.value());
  }
  return encryption;
}

Result<void> Encryption::change_master_key(const SharedMasterKey& master) {
  if (!master) {
    own_key_.reset();
    return {};
  }
  auto key = OwnKey::create(*master, random_);
  if (!key) return fail(key.error());
  own_key_ = std::move(key.value());
  return {};
}

Result<std::size_t> Encryption::encrypt_datagram(std::span<const std::uint8_t> datagram,
                                                 std::span<std::uint8_t> out) {
  if (!own_key_) return utils::copy_unchanged(datagram, out);
  if (datagram.empty() || datagram[0] >= 0x80) return fail(CryptoError::InvalidFormat);
  const std::uint8_t kind = datagram[0];
  if (kind == 0 || kind == 2) return utils::copy_unchanged(datagram, out);

  auto reader = utils::reader_at(datagram, 1);
  if (kind == 1) {
    if (!rpc::skip_objects(reader, 2)) return fail(CryptoError::InvalidFormat);
  } else if (!skip_unknown_header(reader)) {
    return fail(CryptoError::InvalidFormat);
  }
  const std::size_t header_end = reader.pos;

  utils::Buffer buffer(out);
  static constexpr std::array<std::uint8_t, 8> kSealedSection = {
      0x81, 0x06, 0x93, 0xCE, kDatagramMagic >> 24, (kDatagramMagic >> 16) & 0xFF,
      (kDatagramMagic >> 8) & 0xFF, kDatagramMagic & 0xFF};
  if (!buffer.write(datagram.first(header_end)) || !buffer.write(kSealedSection)) {
    return fail(CryptoError::UnexpectedEndOfData);
  }
  if (auto sealed = own_key_->encrypt(buffer, datagram.subspan(header_end), UnitKind::Datagram); !sealed) {
    return fail(sealed.error());
  }
  return buffer.length();
}

Result<std::size_t> Encryption::encrypt_message(std::span<const std::uint8_t> message,
                                                std::span<std::uint8_t> out) {
  if (!own_key_) return utils::copy_unchanged(message, out);
  utils::Buffer buffer(out);
  if (!buffer.write(kUnitMagic) || !buffer.write_byte(0x92)) return fail(CryptoError::UnexpectedEndOfData);
  if (auto sealed = own_key_->encrypt(buffer, message, UnitKind::Message); !sealed) return fail(sealed.error());
  return buffer.length();
}

Result<std::size_t> Encryption::encrypt_user_data(std::span<const std::uint8_t> user_data,
                                                  std::span<std::uint8_t> out) {
  if (!own_key_) return utils::copy_unchanged(user_data, out);
  utils::Buffer buffer(out);
  if (!buffer.write(kUnitMagic) || !buffer.write_byte(0x93) || !msgpack::write_bin_header(buffer, kSaltSize) ||
      !buffer.write(own_key_->salt())) {
    return fail(CryptoError::UnexpectedEndOfData);
  }
  if (auto sealed = own_key_->encrypt(buffer, user_data, UnitKind::UserData); !sealed) return fail(sealed.error());
  return buffer.length();
}

}  // namespace vesk::crypto::encryption
