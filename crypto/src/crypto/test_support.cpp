#include "crypto/test_support.hpp"

#include <stdexcept>

namespace vesk::crypto::test {

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // spaces between bytes
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

SharedMasterKey fixed_master_key(std::uint8_t fill) {
  std::array<std::uint8_t, kKeySize> bytes;
  bytes.fill(fill);
  return MasterKey::from_bytes(bytes);
}

namespace {

class Counting : public weft_common::random::RandomSource {
 public:
  explicit Counting(std::uint8_t start) : next_(start) {}
  bool try_fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return true;
  }

 private:
  std::uint8_t next_;
};

class Switchable final : public Counting {
 public:
  explicit Switchable(std::shared_ptr<bool> failing) : Counting(1), failing_(std::move(failing)) {}
  bool try_fill(std::span<std::uint8_t> out) override { return !*failing_ && Counting::try_fill(out); }

 private:
  std::shared_ptr<bool> failing_;
};

}  // namespace

RandomSource counting_random(std::uint8_t start) { return std::make_shared<Counting>(start); }

RandomSource switchable_random(std::shared_ptr<bool> failing) {
  return std::make_shared<Switchable>(std::move(failing));
}

Bytes seal_by_hand(const MasterKey& master, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> prefix,
                   std::span<const std::uint8_t> counter, std::uint32_t counter_value, std::span<const std::uint8_t> bin,
                   std::span<const std::uint8_t> plaintext, UnitKind kind) {
  Bytes unit = concat({prefix, counter, bin});
  const std::size_t associated = unit.size();
  unit.insert(unit.end(), plaintext.begin(), plaintext.end());
  unit.resize(unit.size() + kTagSize);
  auto cipher = master.derive_peer_key(salt);
  auto data = std::span(unit).subspan(associated, plaintext.size());
  cipher->seal(make_nonce(counter_value, kind), std::span(unit).first(associated), data, data,
               std::span(unit).last<kTagSize>());
  return unit;
}

Bytes audio_datagram(std::span<const std::uint8_t> payload) {
  Bytes out = hex("01 00 91 92 00 10 83 01 CE 00 00 00 07 02 CE 00 00 07 08 04");
  if (payload.size() < 256) {
    out.push_back(0xC4);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(0xC5);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace vesk::crypto::test
