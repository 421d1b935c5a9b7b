/*
 * Tests the cipher state, its filter, the binding of a cipher object and the context registry by
 * wiring bound ciphers together the way two rooms would. Each Peer makes a room without a runner,
 * binds its own cipher, wraps the state in a filter and registers a context whose event callback
 * records every text. The room's command receiver is kept so a test can count resend requests.
 * Tests feed one peer's outgoing hooks into another's incoming hooks under an explicit sender id,
 * then check peer status, recorded events and resends.
 */
#include "cipher_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto/test_support.hpp"
#include "room/room.hpp"

namespace ravo_voice::cipher {
namespace {

using vesk::crypto::test::audio_datagram;
using vesk::crypto::test::concat;
using vesk::crypto::test::hex;
using weft_client_lib::room::HelloRoom;
using weft_client_lib::room::Room;
using weft_client_lib::room::RoomMessage;

// Equal fills give equal master keys, so two peers built with the same fill share a password and
// different fills mismatch.
SharedMasterKey key(std::uint8_t fill) { return vesk::crypto::test::fixed_master_key(fill); }

const Bytes kUserData = hex("81 A1 61 01");  // {"a": 1}
// The shape encrypt_datagram takes: a prefix byte, then the stamped audio datagram.
const Bytes kPlainDatagram = concat({hex("00"), audio_datagram(hex("01 02 03"))});

// One bound cipher as a room would hold it: the filter over its state, and
// a registered context over a room without a runner, whose commands stay
// queued for the test to count.
struct Peer {
  explicit Peer(SharedMasterKey master, EngineOptions options = {})
      : inner(std::make_shared<RavoCipherInner>(std::move(master), std::move(options))) {
    // The first element is the room and the second the receiving end of its command queue; with no
    // runner, commands stay queued until resends() drains them.
    auto made = Room::make({}, std::nullopt, HelloRoom{}, nullptr);
    room = std::move(made.first);
    commands.emplace(std::move(made.second));
    auto bound = inner->bind();
    // A failed binding throws here, so a test never goes on with an unbound peer.
    if (!bound) throw std::runtime_error(std::string(bound.error().text()));
    binding = std::move(bound.value());
    filter = std::make_shared<CryptoRpcFilter>(binding.state);
    // The lambda captures this, so a Peer must stay where it was built. Setting throw_on_event
    // makes the event callback fail while the engine holds the cipher-state mutex, which the
    // poisoning test relies on.
    context = std::make_shared<CipherContext>(CipherContext{room, [this](std::string text) {
                                                               if (throw_on_event) throw std::runtime_error("full");
                                                               events.push_back(std::move(text));
                                                               return true;
                                                             }});
    // Registered under the binding's key so this engine's callbacks reach this room; the
    // destructor removes the entry again.
    register_context(binding.key, context);
  }
  ~Peer() { unregister_context(binding.key); }

  // Drains every queued command and counts only ResendUserData, so each call reports the resends
  // since the previous call.
  int resends() {
    int count = 0;
    while (auto command = commands->try_recv()) {
      count += std::holds_alternative<RoomMessage::ResendUserData>(command->value);
    }
    return count;
  }
  PeerStatus status(PeerId peer) const { return inner->peer_status(peer); }

  std::shared_ptr<RavoCipherInner> inner;
  std::shared_ptr<Room> room;
  std::optional<weft_client_lib::room::CommandReceiver> commands;
  CipherBinding binding;
  std::shared_ptr<CryptoRpcFilter> filter;
  std::shared_ptr<CipherContext> context;
  std::vector<std::string> events;
  bool throw_on_event = false;
};

// `to` learns `from`'s own key from its user data, as the room would deliver it.
std::optional<Bytes> introduce(Peer& from, Peer& to, PeerId as) {
  // Nothing comes back both when the sender's hook drops the data and when the receiver's hook
  // refuses it.
  auto sealed = from.filter->outgoing_user_data(kUserData);
  if (!sealed) return std::nullopt;
  return to.filter->incoming_user_data(as, *sealed);
}

TEST(CipherState, OnePasswordSealsAndOpensEveryKindOfUnit) {
  Peer alice(key(1));
  Peer bob(key(1));
  EXPECT_EQ(bob.status(7), PeerStatus::Unknown);
  // Bob learns alice's own key as peer 7; from then on, units that alice seals open on bob's side
  // when they arrive from 7.
  EXPECT_EQ(introduce(alice, bob, 7), kUserData);
  EXPECT_EQ(bob.status(7), PeerStatus::Encrypted);

  const auto sealed = alice.binding.state->encrypt_datagram(kPlainDatagram);
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, kPlainDatagram);
  EXPECT_EQ(bob.binding.state->decrypt_datagram(7, *sealed), kPlainDatagram);
  EXPECT_EQ(bob.binding.state->decrypt_datagram(7, *sealed), std::nullopt) << "replayed";
  EXPECT_EQ(bob.binding.state->decrypt_datagram(8, *sealed), std::nullopt) << "a peer without a key";

  const auto message = alice.filter->outgoing_message(hex("A2 68 69"));
  ASSERT_TRUE(message);
  EXPECT_EQ(bob.filter->incoming_message(7, *message), hex("A2 68 69"));
  EXPECT_EQ(bob.filter->incoming_message(0, hex("A2 68 69")), hex("A2 68 69")) << "the room server's own";
  EXPECT_EQ(bob.filter->incoming_message(7, hex("A2 68 69")), std::nullopt) << "plain from a keyed peer";

  // The sink's prefix rule, and kinds that are never sealed.
  EXPECT_EQ(bob.binding.state->decrypt_datagram(7, hex("40")), std::nullopt);
  const Bytes positions_only = hex("00 00 00 91 92 00 10");
  EXPECT_EQ(bob.binding.state->decrypt_datagram(7, positions_only), positions_only);

  // Room events forget peers.
  bob.binding.state->notify_event(R"({"PeerLeft":{"peer_id":7}})");
  // The PeerLeft event removes the key learned from 7, so the status falls back to Unknown.
  EXPECT_EQ(bob.status(7), PeerStatus::Unknown);
}

TEST(CipherState, DifferentPasswordsDeliverNothing) {
  Peer alice(key(1));
  Peer bob(key(2));
  EXPECT_EQ(introduce(alice, bob, 7), std::nullopt);
  // A failed opening is recorded against the peer, so the status is PasswordMismatch rather than
  // Unknown.
  EXPECT_EQ(bob.status(7), PeerStatus::PasswordMismatch);
  EXPECT_EQ(bob.binding.state->decrypt_datagram(7, *alice.binding.state->encrypt_datagram(kPlainDatagram)),
            std::nullopt);
  // Messages sealed under the other password are dropped in the same way as datagrams.
  EXPECT_EQ(bob.filter->incoming_message(7, *alice.filter->outgoing_message(hex("C0"))), std::nullopt);
}

TEST(CipherState, WithoutAPasswordValidDatagramsPassAndEmptyOnesAreRefused) {
  // A null master key means no password.
  Peer plain(nullptr);
  EXPECT_EQ(plain.binding.state->encrypt_datagram(kPlainDatagram).value(), kPlainDatagram);
  // Even with no password, an empty datagram is still refused.
  const auto empty = plain.binding.state->encrypt_datagram({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), CryptoError::InvalidFormat);
  EXPECT_EQ(plain.filter->outgoing_user_data(kUserData), kUserData);
}

TEST(RavoCipherInner, BindsOnceAndNeverReusesAKey) {
  auto failing = std::make_shared<bool>(true);
  RavoCipherInner first(key(1));
  const auto bound = first.bind();
  ASSERT_TRUE(bound);
  // Context keys start at 1 at least, so key 0 is never handed out.
  EXPECT_GE(bound->key, 1u);
  const auto again = first.bind();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cipher is already bound to another room");

  // switchable_random reads the shared flag, so writing to *failing turns the random source off
  // and on between calls.
  RavoCipherInner second(key(1), {vesk::crypto::test::switchable_random(failing)});
  const auto refused = second.bind();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to get randomized value");
  EXPECT_EQ(second.peer_status(1), PeerStatus::Unknown) << "still unbound";
  *failing = false;
  const auto later = second.bind();
  ASSERT_TRUE(later);
  // Keys come from one process-wide counter, and the failed binding took bound->key + 1.
  EXPECT_EQ(later->key, bound->key + 2) << "the failed binding used up its key";

  // Without a password no key is made, so no random source is needed.
  *failing = true;
  RavoCipherInner plain(nullptr, {vesk::crypto::test::switchable_random(failing)});
  EXPECT_TRUE(plain.bind());
}

TEST(RavoCipherInner, APasswordChangeWithoutRandomnessChangesNothing) {
  auto failing = std::make_shared<bool>(false);
  Peer alice(key(1), {vesk::crypto::test::switchable_random(failing)});
  Peer bob(key(1));
  ASSERT_TRUE(introduce(alice, bob, 7));

  *failing = true;
  // With the random source failing, the old password stays in force and no resend is queued.
  const auto changed = alice.inner->set_master_key(key(2));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), CryptoError::RandomSourceFailed);
  EXPECT_EQ(alice.resends(), 0);

  // Everything still leaves sealed under the old password, which bob opens.
  EXPECT_EQ(introduce(alice, bob, 7), kUserData);
  EXPECT_EQ(bob.binding.state->decrypt_datagram(7, *alice.binding.state->encrypt_datagram(kPlainDatagram)),
            kPlainDatagram);
  const auto message = alice.filter->outgoing_message(hex("C0"));
  ASSERT_TRUE(message);
  EXPECT_NE(*message, hex("C0"));

  // An unbound cipher only keeps the key; its engine is made at binding.
  RavoCipherInner unbound(nullptr, {vesk::crypto::test::switchable_random(failing)});
  // An unbound cipher only stores key(2). The engine is made at bind() with that password and the
  // failing source, so bind() fails.
  EXPECT_TRUE(unbound.set_master_key(key(2)));
  EXPECT_FALSE(unbound.bind());
}

TEST(RavoCipherInner, PasswordChangesReachTheRoom) {
  Peer alice(key(1));
  Peer bob(nullptr);
  EXPECT_EQ(introduce(alice, bob, 7), std::nullopt) << "sealed user data in a room without a password";
  EXPECT_EQ(bob.status(7), PeerStatus::PasswordMismatch);

  // Bob's engine re-evaluates peer 7 under the new password. This turns the earlier mismatch into
  // Encrypted, queues one PeerChanged event with the opened user data and asks for one resend.
  ASSERT_TRUE(bob.inner->set_master_key(key(1)));
  EXPECT_EQ(bob.status(7), PeerStatus::Encrypted);
  EXPECT_EQ(bob.events, std::vector<std::string>{R"({"PeerChanged":{"peer_id":7,"user_data":{"a":1}}})"});
  EXPECT_EQ(bob.resends(), 1) << "the own user data goes out under the new key";

  // No password: the own user data is re-sent, and now plain.
  ASSERT_TRUE(alice.inner->set_master_key(nullptr));
  EXPECT_EQ(alice.resends(), 1);
  EXPECT_EQ(alice.filter->outgoing_user_data(kUserData), kUserData);
}

TEST(RavoCipherInner, ARekeyAsksTheRoomOnceForTheUserData) {
  // The lowered limits make three datagrams enough for exactly one re-key, which shows up as
  // exactly one resend.
  Peer alice(key(1), {vesk::crypto::system_random(), {2, 1u << 31}});
  const Bytes first = *alice.filter->outgoing_user_data(kUserData);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(alice.binding.state->encrypt_datagram(kPlainDatagram));
  EXPECT_EQ(alice.resends(), 1);
  const Bytes second = *alice.filter->outgoing_user_data(kUserData);
  EXPECT_NE(Bytes(first.begin() + 11, first.begin() + 43), Bytes(second.begin() + 11, second.begin() + 43))
      << "a new salt";
  // The resend was drained above and no further re-key has happened, so the count is 0.
  EXPECT_EQ(alice.resends(), 0);
}

TEST(CipherContexts, CallbacksFindOnlyRegisteredLiveContexts) {
  Peer alice(key(1));
  Peer bob(nullptr);
  ASSERT_EQ(introduce(alice, bob, 7), std::nullopt);

  // After the room's release the cipher goes on, reaching nobody.
  unregister_context(bob.binding.key);
  EXPECT_EQ(lookup_context(bob.binding.key), nullptr);
  ASSERT_TRUE(bob.inner->set_master_key(key(1)));
  EXPECT_EQ(bob.status(7), PeerStatus::Encrypted);
  EXPECT_TRUE(bob.events.empty());
  EXPECT_EQ(bob.resends(), 0);

  // The registry holds contexts weakly; a key registered again is replaced.
  auto context = std::make_shared<CipherContext>();
  register_context(bob.binding.key, context);
  EXPECT_EQ(lookup_context(bob.binding.key), context);
  register_context(bob.binding.key, bob.context);
  EXPECT_EQ(lookup_context(bob.binding.key), bob.context);
  auto gone = std::make_shared<CipherContext>();
  register_context(bob.binding.key, gone);
  gone.reset();
  // The registry holds only weak references, so dropping the last strong reference makes the
  // lookup return nothing.
  EXPECT_EQ(lookup_context(bob.binding.key), nullptr);

  // A context whose room is gone is asked for nothing.
  register_context(alice.binding.key, alice.context);
  alice.room.reset();
  // The context is found but its room has expired, so the callbacks skip the room and the password
  // change still succeeds.
  ASSERT_TRUE(alice.inner->set_master_key(key(3)));
}

TEST(CipherState, AFailureUnderTheLockMakesTheStateUnusable) {
  Peer alice(key(1));
  Peer bob(nullptr);
  ASSERT_EQ(introduce(alice, bob, 7), std::nullopt);
  bob.throw_on_event = true;
  // The PeerChanged callback throws while the state's mutex is held; the exception escapes
  // set_master_key and leaves the state poisoned.
  EXPECT_THROW((void)bob.inner->set_master_key(key(1)), std::runtime_error);

  // The pool thread's paths drop everything; the caller's paths throw.
  EXPECT_EQ(bob.filter->outgoing_user_data(kUserData), std::nullopt);
  EXPECT_EQ(bob.filter->incoming_message(0, hex("C0")), std::nullopt);
  EXPECT_EQ(bob.binding.state->decrypt_datagram(7, kPlainDatagram), std::nullopt);
  // This only has to return without throwing on a poisoned state.
  bob.binding.state->notify_event(R"({"PeerLeft":{"peer_id":7}})");
  EXPECT_THROW((void)bob.binding.state->encrypt_datagram(kPlainDatagram), CipherStatePoisoned);
  EXPECT_THROW((void)bob.status(7), CipherStatePoisoned);
}

}  // namespace
}  // namespace ravo_voice::cipher
