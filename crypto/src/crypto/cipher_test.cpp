/*
 * Checks the room engine end to end: QUIC prefixes around sealed datagrams, the room without a
 * password, the packet and byte rekey limits, a failing random source during rekey and password
 * change, and room events clearing the peer table. Engine builds a CipherImpl on recording
 * callbacks and a random source that a shared flag can switch to failing. It runs one sealing
 * method with an out area grown by that kind's overhead and trimmed to the returned length.
 */
#include "crypto/cipher.hpp"

#include <gtest/gtest.h>

#include "crypto/test_support.hpp"

namespace vesk::crypto {
namespace {

using test::Bytes;
using test::hex;
using test::to_hex;

struct Engine {
  // start_failing makes create itself fail, leaving cipher empty and error set.
  explicit Engine(SharedMasterKey key, RekeyLimits limits = {}, bool start_failing = false)
      : failing(std::make_shared<bool>(start_failing)) {
    auto owned = std::make_unique<test::RecordingCallbacks>();
    // Kept so tests can read the re-send count after ownership moves into the cipher.
    callbacks = owned.get();
    auto created = CipherImpl::create(std::move(owned), std::move(key), test::switchable_random(failing), limits);
    if (created) cipher = std::move(created.value());
    else error = created.error();
  }

  Result<Bytes> datagram(const Bytes& in) { return run(in, kDatagramOverhead, &CipherImpl::encrypt_datagram); }
  Result<Bytes> user_data(const Bytes& in) { return run(in, kUserDataOverhead, &CipherImpl::outgoing_user_data); }
  Result<Bytes> message(const Bytes& in) { return run(in, kMessageOverhead, &CipherImpl::outgoing_message); }

  template <class F>
  Result<Bytes> run(const Bytes& in, std::size_t overhead, F f) {
    Bytes out(in.size() + overhead);
    auto n = ((*cipher).*f)(in, out);
    if (!n) return fail(n.error());
    out.resize(n.value());
    return out;
  }

  // Shared with the random source, so a test can flip it to make later key generation fail.
  std::shared_ptr<bool> failing;
  test::RecordingCallbacks* callbacks = nullptr;
  std::unique_ptr<CipherImpl> cipher;
  std::optional<CryptoError> error;
};

TEST(CipherImpl, DatagramsKeepTheirQuicPrefix) {
  Engine engine(test::fixed_master_key(1));
  const Bytes body = test::audio_datagram(hex("01 02"));
  // One prefix of each length a first byte can announce: 1, 2, 4 and 8 bytes.
  for (const Bytes& prefix : {hex("00"), hex("40 01"), hex("80 00 00 04"), hex("C0 00 00 00 00 00 00 08")}) {
    const auto sealed = engine.datagram(test::concat({prefix, body}));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + prefix.size()), prefix);
    // Six bytes past the prefix, the sealed section is expected in its writer's form: a one-entry
    // map (0x81) under key 6 holding a three-item array (0x93).
    EXPECT_EQ(to_hex(std::span(*sealed).subspan(prefix.size() + 6, 3)), "81 06 93");
  }
  // An empty datagram, prefixes cut short by one or more bytes, and a complete one-byte prefix
  // with no body are all expected to be refused.
  for (const Bytes& bad : {Bytes{}, hex("40"), hex("80 00 00"), hex("00")}) {
    const auto refused = engine.datagram(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CryptoError::InvalidFormat) << to_hex(bad);
  }

  // The receiving side: the same prefix rule, then the receive rules.
  Engine receiver(test::fixed_master_key(1));
  // The receiver first learns the sender's key from a user data under peer id 9; without it the
  // datagram would give MissingPeerKey.
  Bytes ud = *engine.user_data(hex("C0"));
  Bytes out(ud.size());
  ASSERT_TRUE(receiver.cipher->incoming_user_data(9, ud, out));
  const Bytes plain = test::concat({hex("40 01"), body});
  const Bytes sealed = *engine.datagram(plain);
  Bytes opened(sealed.size());
  const auto n = receiver.cipher->decrypt_datagram(9, sealed, opened);
  ASSERT_TRUE(n);
  opened.resize(n.value());
  EXPECT_EQ(opened, plain);
  Bytes tiny(1);
  // The prefix check comes before the out-size check, so the incomplete prefix "40" gives
  // InvalidFormat even with a one-byte out area.
  EXPECT_EQ(receiver.cipher->decrypt_datagram(9, hex("40"), tiny).error(), CryptoError::InvalidFormat);
}

TEST(CipherImpl, WithoutAPasswordValidDatagramsPassAndEmptyOnesAreRefused) {
  Engine engine(nullptr);
  const Bytes plain = test::concat({hex("00"), test::audio_datagram(hex("01"))});
  // Without a master key, a valid datagram comes back byte for byte.
  EXPECT_EQ(*engine.datagram(plain), plain);
  EXPECT_EQ(engine.datagram({}).error(), CryptoError::InvalidFormat);
}

TEST(CipherImpl, RekeysOnceThePacketLimitIsPassed) {
  // A limit of 3 packets, with the byte limit out of reach. The first user data is unit 1 and the
  // three datagrams are units 2 to 4.
  Engine engine(test::fixed_master_key(1), RekeyLimits{3, 1u << 31});
  const Bytes first_ud = *engine.user_data(hex("C0"));
  const Bytes dg = test::concat({hex("00"), test::audio_datagram(hex("01"))});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.datagram(dg));
  EXPECT_EQ(engine.callbacks->resends, 1) << "the fourth unit passed the limit of 3";
  EXPECT_TRUE(engine.cipher->rekey_requested());
  ASSERT_TRUE(engine.message({}));
  // Further units of the same key do not raise the pending request again.
  EXPECT_EQ(engine.callbacks->resends, 1) << "one request per key";

  const Bytes second_ud = *engine.user_data(hex("C0"));
  EXPECT_FALSE(engine.cipher->rekey_requested());
  // In a user data, bytes 11 to 42 are the salt and byte 43 is the counter.
  EXPECT_NE(Bytes(first_ud.begin() + 11, first_ud.begin() + 43), Bytes(second_ud.begin() + 11, second_ud.begin() + 43))
      << "new salt";
  EXPECT_EQ(second_ud[43], 0x01) << "new key, counter 1";
  // The user data was unit 1 of the new key, so three more datagrams again make four units and a
  // second re-send.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.datagram(dg));
  EXPECT_EQ(engine.callbacks->resends, 2);
}

TEST(CipherImpl, RekeysOnceTheByteLimitIsPassed) {
  // The first sealed message stays within 100 bytes; the second brings the total past them.
  Engine engine(test::fixed_master_key(1), RekeyLimits{999999, 100});
  ASSERT_TRUE(engine.message(Bytes(80, 1)));
  EXPECT_EQ(engine.callbacks->resends, 0);
  ASSERT_TRUE(engine.message(Bytes(10, 1)));
  EXPECT_EQ(engine.callbacks->resends, 1);
}

TEST(CipherImpl, AFailingRekeyDropsTheUserDataAndTriesAgain) {
  // A packet limit of 0 means the first sealed unit already requests a rekey.
  Engine engine(test::fixed_master_key(1), RekeyLimits{0, 1u << 31});
  ASSERT_TRUE(engine.message({}));
  ASSERT_TRUE(engine.cipher->rekey_requested());
  *engine.failing = true;
  const auto dropped = engine.user_data(hex("C0"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), CryptoError::RandomSourceFailed);
  // The failed attempt keeps the request, so the next user data tries again and goes out under a
  // new key with counter 1.
  EXPECT_TRUE(engine.cipher->rekey_requested());
  *engine.failing = false;
  const auto sent = engine.user_data(hex("C0"));
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)[43], 0x01);
}

TEST(CipherImpl, PasswordChanges) {
  Engine failing(test::fixed_master_key(1), {}, true);
  // With a master key and no random bytes, create itself fails.
  ASSERT_EQ(failing.error, CryptoError::RandomSourceFailed) << "binding fails without an own key";

  Engine engine(test::fixed_master_key(1));
  const Bytes before = *engine.user_data(hex("C0"));

  // The random source fails: nothing changes, the caller hears of it.
  *engine.failing = true;
  const auto refused = engine.cipher->change_master_key(test::fixed_master_key(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::RandomSourceFailed);
  EXPECT_TRUE(same_master_key(engine.cipher->master_key(), test::fixed_master_key(1)));
  EXPECT_EQ(engine.callbacks->resends, 0);
  const Bytes still = *engine.user_data(hex("C0"));
  EXPECT_EQ(Bytes(still.begin() + 11, still.begin() + 43), Bytes(before.begin() + 11, before.begin() + 43));
  // The unchanged own key sealed its second unit here, so the counter is 2.
  EXPECT_EQ(still[43], 0x02);

  // The same password still makes a new own key and re-sends the user data.
  *engine.failing = false;
  ASSERT_TRUE(engine.cipher->change_master_key(test::fixed_master_key(1)));
  EXPECT_EQ(engine.callbacks->resends, 1);
  // Even the same password gives a new own key, so the counter starts again at 1.
  EXPECT_EQ((*engine.user_data(hex("C0")))[43], 0x01);

  // No password: own traffic goes out unsealed.
  ASSERT_TRUE(engine.cipher->change_master_key(nullptr));
  EXPECT_EQ(engine.callbacks->resends, 2);
  // With no master key, the own user data goes out unchanged.
  EXPECT_EQ(*engine.user_data(hex("C0")), hex("C0"));
}

TEST(CipherImpl, RoomEventsForgetPeers) {
  const auto key = test::fixed_master_key(1);
  Engine sender(key);
  Engine receiver(key);
  const Bytes ud = *sender.user_data(hex("C0"));
  auto learn = [&](std::uint32_t peer) {
    // Each call seals a fresh user data with a higher counter, so peers 1 and 2 both end up
    // Encrypted.
    const Bytes fresh = *sender.user_data(hex("C0"));
    Bytes out(fresh.size());
    ASSERT_TRUE(receiver.cipher->incoming_user_data(peer, fresh, out));
  };
  learn(1);
  learn(2);
  receiver.cipher->notify_event(R"({"PeerLeft":{"peer_id":1}})");
  EXPECT_EQ(receiver.cipher->peer_status(1), PeerStatus::Unknown);
  EXPECT_EQ(receiver.cipher->peer_status(2), PeerStatus::Encrypted);
  // Events other than PeerLeft and RoomStatusChanged, and text that does not parse, leave the
  // table as it was.
  receiver.cipher->notify_event(R"({"PeerChanged":{"peer_id":2,"user_data":null}})");
  receiver.cipher->notify_event(R"({"PeerJoined":{"peer_id":2}})");
  receiver.cipher->notify_event("garbage");
  EXPECT_EQ(receiver.cipher->peer_status(2), PeerStatus::Encrypted);
  receiver.cipher->notify_event(R"({"RoomStatusChanged":{"status":"joined","message":""}})");
  EXPECT_EQ(receiver.cipher->peer_status(2), PeerStatus::Unknown);
  (void)ud;
}

}  // namespace
}  // namespace vesk::crypto
