// Sealed units as a room's cipher meets them. The first input byte picks the
// path; the rest is the unit:
//   0  a datagram (QUIC prefix included) from peer 5, whose key is known
//   1  a message from peer 5
//   2  user data from peer 9 (a new or changed salt, or plain)
//   3  the rest sealed as a datagram, a message and user data by one cipher
//      and opened by another: each must open to exactly what was sealed
// Paths 0 to 2 also run against a cipher without a password. The key and the
// sender's salts are fixed, so the seed corpus holds units sealed for them;
// the round trips have a receiver of their own, whose replay windows see the
// sender's counters only.
#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/cipher.hpp"
#include "crypto/test_support.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vesk::crypto;
using ravo_fuzz::Bytes;

constexpr std::uint32_t kSender = 5;
constexpr std::uint32_t kStranger = 9;

struct NoCallbacks final : RoomCallbacks {
  Result<void> set_user_data(std::uint32_t, std::span<const std::uint8_t>) override { return {}; }
  Result<void> resend_user_data() override { return {}; }
};

// Salts 1, 2, ..., 32 for the first own key, then counting on: fixed, so the
// seed corpus can be sealed for it, and never repeating, so a rekeyed sender
// never reuses a nonce.
std::unique_ptr<CipherImpl> cipher(SharedMasterKey master) {
  return std::move(
      CipherImpl::create(std::make_unique<NoCallbacks>(), std::move(master), test::counting_random()).value());
}

struct Room {
  std::unique_ptr<CipherImpl> sender;
  std::unique_ptr<CipherImpl> receiver;  // opens what the sender seals, in order
  std::unique_ptr<CipherImpl> opener;    // knows the sender's first key; meets the fuzzed units
  std::unique_ptr<CipherImpl> plain;     // no password

  Room() {
    const auto master = test::fixed_master_key(0x42);
    sender = cipher(master);
    receiver = cipher(master);
    opener = cipher(master);
    plain = cipher(nullptr);
    const Bytes first = seal_user_data(Bytes{0xC0});
    open_user_data(*receiver, first);
    open_user_data(*opener, first);
  }

  Bytes seal_user_data(std::span<const std::uint8_t> user_data) {
    Bytes sealed(user_data.size() + kUserDataOverhead);
    auto n = sender->outgoing_user_data(user_data, sealed);
    FUZZ_CHECK(n.has_value());
    sealed.resize(*n);
    return sealed;
  }

  // After this the cipher holds the sender's key of that user data.
  static Bytes open_user_data(CipherImpl& cipher, std::span<const std::uint8_t> sealed) {
    Bytes opened(sealed.size());
    auto m = cipher.incoming_user_data(kSender, sealed, opened);
    FUZZ_CHECK(m.has_value());
    opened.resize(*m);
    return opened;
  }
};

Room& room() {
  static Room r;
  return r;
}

// Opening writes at most the unit's length, and never more than it returns.
template <class Open>
void open_unit(std::span<const std::uint8_t> unit, Open&& open) {
  Bytes out(unit.size());
  if (auto n = open(std::span<std::uint8_t>(out))) {
    FUZZ_CHECK(*n <= unit.size());
  } else {
    (void)to_string(n.error());
  }
}

void round_trips(Room& r, std::span<const std::uint8_t> plain) {
  Bytes sealed(plain.size() + kDatagramOverhead);
  if (auto n = r.sender->encrypt_datagram(plain, sealed)) {
    Bytes opened(*n);
    auto m = r.receiver->decrypt_datagram(kSender, std::span(sealed).first(*n), opened);
    FUZZ_CHECK(m.has_value() && std::equal(opened.begin(), opened.begin() + *m, plain.begin(), plain.end()));
  }

  sealed.assign(plain.size() + kMessageOverhead, 0);
  auto n = r.sender->outgoing_message(plain, sealed);
  FUZZ_CHECK(n.has_value());
  Bytes opened(*n);
  auto m = r.receiver->incoming_message(kSender, std::span(sealed).first(*n), opened);
  FUZZ_CHECK(m.has_value() && std::equal(opened.begin(), opened.begin() + *m, plain.begin(), plain.end()));

  const Bytes user_data = Room::open_user_data(*r.receiver, r.seal_user_data(plain));
  FUZZ_CHECK(std::equal(user_data.begin(), user_data.end(), plain.begin(), plain.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Room& r = room();
  const std::span<const std::uint8_t> unit(data + 1, size - 1);
  for (CipherImpl* c : {r.opener.get(), r.plain.get()}) {
    switch (data[0] & 3) {
      case 0:
        open_unit(unit, [&](std::span<std::uint8_t> out) { return c->decrypt_datagram(kSender, unit, out); });
        break;
      case 1:
        open_unit(unit, [&](std::span<std::uint8_t> out) { return c->incoming_message(kSender, unit, out); });
        break;
      case 2:
        open_unit(unit, [&](std::span<std::uint8_t> out) { return c->incoming_user_data(kStranger, unit, out); });
        (void)c->peer_status(kStranger);
        break;
      case 3:
        if (c == r.opener.get()) round_trips(r, unit);
        break;
    }
  }
  return 0;
}
