#include "crypto/encryption.hpp"

#include <cstring>
#include <limits>

#include "codec/msgpack_read.hpp"
#include "codec/msgpack_write.hpp"

namespace vesk::crypto::encryption {

namespace {

namespace msgpack = weft_common::codec::msgpack;

// Copies the input unchanged, as a sender without a password does.
Result<std::size_t> pass_through(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  utils::Buffer buffer(out);
  if (!buffer.write(input)) return fail(CryptoError::UnexpectedEndOfData);
  return input.size();
}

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

}  // namespace

Result<std::unique_ptr<OwnKey>> OwnKey::create(const MasterKey& master, const RandomSource& random) {
  std::unique_ptr<OwnKey> key(new OwnKey());
  if (!random || !random(key->salt_)) return fail(CryptoError::RandomSourceFailed);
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

  const std::size_t start = out.length();
  if (!msgpack::write_uint(out, next) || !msgpack::write_bin_header(out, sealed_length) ||
      out.remaining() < sealed_length) {
    out.truncate(start);
    return fail(CryptoError::UnexpectedEndOfData);
  }
  const std::size_t associated_end = out.length();
  auto body = out.extend(sealed_length);
  counter = next;

  auto data = body.first(plaintext.size());
  if (!plaintext.empty()) std::memmove(data.data(), plaintext.data(), plaintext.size());
  cipher_->seal(make_nonce(next, kind), out.area().first(associated_end), data,
                body.subspan(plaintext.size()).first<kTagSize>());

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
  if (!own_key_) return pass_through(datagram, out);
  if (datagram.empty() || datagram[0] >= 0x80) return fail(CryptoError::InvalidFormat);
  const std::uint8_t kind = datagram[0];
  if (kind == 0 || kind == 2) return pass_through(datagram, out);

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
  if (!own_key_) return pass_through(message, out);
  utils::Buffer buffer(out);
  if (!buffer.write(kUnitMagic) || !buffer.write_byte(0x92)) return fail(CryptoError::UnexpectedEndOfData);
  if (auto sealed = own_key_->encrypt(buffer, message, UnitKind::Message); !sealed) return fail(sealed.error());
  return buffer.length();
}

Result<std::size_t> Encryption::encrypt_user_data(std::span<const std::uint8_t> user_data,
                                                  std::span<std::uint8_t> out) {
  if (!own_key_) return pass_through(user_data, out);
  utils::Buffer buffer(out);
  if (!buffer.write(kUnitMagic) || !buffer.write_byte(0x93) || !msgpack::write_bin_header(buffer, kSaltSize) ||
      !buffer.write(own_key_->salt())) {
    return fail(CryptoError::UnexpectedEndOfData);
  }
  if (auto sealed = own_key_->encrypt(buffer, user_data, UnitKind::UserData); !sealed) return fail(sealed.error());
  return buffer.length();
}

}  // namespace vesk::crypto::encryption
