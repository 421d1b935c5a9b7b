/*
 * Exercises the receiving side with real units sealed by one Encryption per sending peer, and with
 * units built byte by byte from their layout. Covered are opening each kind, replay rules, wrong
 * passwords, malformed and altered bodies, datagram shapes, how messages follow the sender's last
 * user data, a peer's status through a chain of transitions, and reopening stored user data on a
 * password change. Each opening gets an out area as long as its input, since opening never adds
 * bytes.
 */
#include "crypto/decryption.hpp"

#include <gtest/gtest.h>

#include "crypto/encryption.hpp"
#include "crypto/test_support.hpp"

namespace vesk::crypto::decryption {
namespace {

using encryption::Encryption;
using test::Bytes;
using test::hex;
using test::to_hex;

// Default sender id for every opening helper.
constexpr std::uint32_t kPeer = 7;

// On success error is empty and data holds the opened bytes; on failure data is empty.
struct Opened {
  std::optional<CryptoError> error;
  Bytes data;
};

// One sending peer with its own Encryption.
struct Peer {
  explicit Peer(SharedMasterKey key, std::uint8_t random_start = 1)
      : e(std::move(Encryption::create(std::move(key), test::counting_random(random_start)).value())) {}

  Bytes user_data(std::span<const std::uint8_t> plain) { return sealed(plain, kUserDataOverhead, &Encryption::encrypt_user_data); }
  Bytes message(std::span<const std::uint8_t> plain) { return sealed(plain, kMessageOverhead, &Encryption::encrypt_message); }
  Bytes datagram(std::span<const std::uint8_t> plain) { return sealed(plain, kDatagramOverhead, &Encryption::encrypt_datagram); }

  template <class F>
  Bytes sealed(std::span<const std::uint8_t> plain, std::size_t overhead, F f) {
    // The out area is grown by the kind's overhead. A failed sealing is flagged through
    // EXPECT_TRUE and yields an empty unit.
    Bytes out(plain.size() + overhead);
    auto n = (e.*f)(plain, out);
    EXPECT_TRUE(n);
    out.resize(n ? n.value() : 0);
    return out;
  }

  Encryption e;
};

template <class F>
Opened open_with(Decryption& d, F f, std::uint32_t sender, std::span<const std::uint8_t> unit) {
  Bytes out(unit.size());
  auto n = (d.*f)(sender, unit, out);
  if (!n) return {n.error(), {}};
  out.resize(n.value());
  return {{}, out};
}

Opened open_user_data(Decryption& d, std::span<const std::uint8_t> unit, std::uint32_t sender = kPeer) {
  return open_with(d, &Decryption::decrypt_user_data, sender, unit);
}
Opened open_message(Decryption& d, std::span<const std::uint8_t> unit, std::uint32_t sender = kPeer) {
  return open_with(d, &Decryption::decrypt_message, sender, unit);
}
Opened open_datagram(Decryption& d, std::span<const std::uint8_t> unit, std::uint32_t sender = kPeer) {
  return open_with(d, &Decryption::decrypt_datagram, sender, unit);
}

// A small user data payload used by most tests.
const Bytes kUserData = hex("81 A1 61 01");

TEST(Decryption, OpensEveryKindFromAKeyedPeer) {
  const auto key = test::fixed_master_key(0x11);
  Peer peer(key);
  Decryption d(key);
  // The user data comes first because it gives the peer the key that the datagram and message
  // below need.
  const auto ud = open_user_data(d, peer.user_data(kUserData));
  ASSERT_FALSE(ud.error) << to_string(*ud.error);
  EXPECT_EQ(ud.data, kUserData);
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::Encrypted);

  const Bytes audio = test::audio_datagram(hex("AA BB CC"));
  const auto dg = open_datagram(d, peer.datagram(audio));
  ASSERT_FALSE(dg.error) << to_string(*dg.error);
  EXPECT_EQ(dg.data, audio);

  const auto msg = open_message(d, peer.message(hex("A5 68 65 6C 6C 6F")));
  ASSERT_FALSE(msg.error) << to_string(*msg.error);
  EXPECT_EQ(msg.data, hex("A5 68 65 6C 6C 6F"));
}

TEST(Decryption, ReplaysAreRefusedPerKind) {
  const auto key = test::fixed_master_key(0x11);
  Peer peer(key);
  Decryption d(key);
  ASSERT_FALSE(open_user_data(d, peer.user_data(kUserData)).error);

  const Bytes first = peer.datagram(test::audio_datagram(hex("01")));
  const Bytes second = peer.datagram(test::audio_datagram(hex("02")));
  EXPECT_FALSE(open_datagram(d, second).error);
  // Datagrams tolerate reordering: the earlier counter still opens after a later one, but only
  // once.
  EXPECT_FALSE(open_datagram(d, first).error) << "reordered within the window";
  EXPECT_EQ(open_datagram(d, first).error, CryptoError::Replayed);

  const Bytes m1 = peer.message(hex("01"));
  const Bytes m2 = peer.message(hex("02"));
  EXPECT_FALSE(open_message(d, m2).error);
  // Each message counter must exceed the last one seen, so the older m1 fails even though it never
  // opened.
  EXPECT_EQ(open_message(d, m1).error, CryptoError::Replayed) << "messages must increase strictly";
  EXPECT_EQ(open_message(d, m2).error, CryptoError::Replayed);

  // The same user data twice: refused, and the peer waits for its next one.
  const Bytes ud = peer.user_data(kUserData);
  EXPECT_FALSE(open_user_data(d, ud).error);
  // The copy has the same salt, so the kept key sees its counter again.
  EXPECT_EQ(open_user_data(d, ud).error, CryptoError::Replayed);
  // The refusal leaves the entry Undecryptable, reported as PasswordMismatch. Messages lack a key
  // until a later user data, with a new counter, opens.
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::PasswordMismatch);
  EXPECT_EQ(open_message(d, peer.message(hex("03"))).error, CryptoError::MissingPeerKey);
  EXPECT_FALSE(open_user_data(d, peer.user_data(kUserData)).error);
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::Encrypted);
}

TEST(Decryption, AWrongPasswordIsAnAuthenticationFailure) {
  Peer peer(test::fixed_master_key(0x11));
  Decryption d(test::fixed_master_key(0x22));
  // Under the other password the salt derives another key, so the tag does not match.
  EXPECT_EQ(open_user_data(d, peer.user_data(kUserData)).error, CryptoError::AuthenticationFailed);
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::PasswordMismatch);
  // The failed user data left no key, so even a well-formed datagram is refused.
  EXPECT_EQ(open_datagram(d, peer.datagram(test::audio_datagram(hex("01")))).error, CryptoError::MissingPeerKey);
}

// Opening faults, on units built by hand from their layout.
TEST(Decryption, MalformedOrAlteredSealedBodies) {
  const auto key = test::fixed_master_key(0x11);
  const Bytes salt(32, 0x5A);
  const Bytes magic = hex("52 41 56 4F 01 51 65 6C");
  // The layout before the counter: the magic, a three-item array header, a 32-byte bin header and
  // the salt, 43 bytes in all.
  const Bytes user_data_prefix = test::concat({magic, hex("93 C4 20"), salt});
  const Bytes body = hex("A1 61");

  struct Case {
    const char* name;
    Bytes unit;
    std::optional<CryptoError> error;
  };
  // Builds a user data from the given counter encoding and value and the given bin header,
  // followed by the sealed body.
  auto by_hand = [&](const char* counter, std::uint32_t value, const char* bin) {
    return test::seal_by_hand(*key, salt, user_data_prefix, hex(counter), value, hex(bin), body, UnitKind::UserData);
  };
  Bytes trailing = by_hand("01", 1, "C4 12");
  trailing.push_back(0x00);
  Bytes short_bin = by_hand("01", 1, "C4 12");
  // prefix+2 is the bin's length byte, after the counter 01 and the marker C4; 0x0F is shorter
  // than the tag alone.
  short_bin[user_data_prefix.size() + 2] = 0x0F;
  // Wider or signed encodings open as long as the value fits. Counter zero can be read but is
  // refused as Replayed, not as malformed.
  Case cases[] = {
      {"valid", by_hand("01", 1, "C4 12"), {}},
      {"bin16 for a short length", by_hand("01", 1, "C5 00 12"), {}},
      {"counter in a signed form", by_hand("D0 05", 5, "C4 12"), {}},
      {"byte after the tag", trailing, CryptoError::InvalidFormat},
      {"bin shorter than a tag", short_bin, CryptoError::InvalidFormat},
      {"negative counter", by_hand("FF", 1, "C4 12"), CryptoError::InvalidFormat},
      {"counter above 32 bits", by_hand("CF 00 00 00 01 00 00 00 00", 1, "C4 12"), CryptoError::InvalidFormat},
      {"counter zero", by_hand("00", 0, "C4 12"), CryptoError::Replayed},
      {"other marker for the bin", by_hand("01", 1, "A2"), CryptoError::InvalidFormat},
  };
  for (auto& c : cases) {
    // A fresh table per case, so no case sees another's entry.
    Decryption d(key);
    const auto opened = open_user_data(d, c.unit);
    EXPECT_EQ(opened.error, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(opened.data, body) << c.name;
    }
  }

  // Any changed byte of the salt, the counter, the ciphertext or the tag.
  const Bytes valid = by_hand("01", 1, "C4 12");
  // Byte 8 is the array header after the eight-byte magic, and byte 20 lies inside the salt (bytes
  // 11 to 42). user_data_prefix.size() is the counter, valid.size() - 18 is the first byte of the
  // 18-byte bin, and the last byte is its end.
  const std::pair<std::size_t, CryptoError> alterations[] = {
      {8, CryptoError::InvalidFormat},  // the array header
      {20, CryptoError::AuthenticationFailed},
      {user_data_prefix.size(), CryptoError::AuthenticationFailed},
      {valid.size() - 18, CryptoError::AuthenticationFailed},
      {valid.size() - 1, CryptoError::AuthenticationFailed},
  };
  for (const auto& [at, error] : alterations) {
    Bytes altered = valid;
    altered[at] ^= 0x01;
    Decryption d(key);
    EXPECT_EQ(open_user_data(d, altered).error, error) << "byte " << at;
  }

  // A sealed datagram's clear header is authenticated too.
  Peer peer(key);
  Decryption d(key);
  // The peer is keyed first, or the altered datagram would stop at MissingPeerKey before
  // authentication.
  ASSERT_FALSE(open_user_data(d, peer.user_data(kUserData)).error);
  Bytes moved = peer.datagram(test::audio_datagram(hex("01")));
  moved[5] ^= 0x01;  // the position's x coordinate
  EXPECT_EQ(open_datagram(d, moved).error, CryptoError::AuthenticationFailed);
}

TEST(Decryption, DatagramShapeAndPassword) {
  const auto key = test::fixed_master_key(0x11);
  struct Case {
    const char* name;
    const char* datagram;
    bool with_password;
    std::optional<CryptoError> error;
  };
  // No user data keys the peer here, so the sealed shapes stop at MissingPeerKey. "key 6 as uint8"
  // writes the map key as CC 06, which counts as plain. In "header not skippable", 92 announces
  // two items but only one follows.
  const Case cases[] = {
      {"plain audio, password", "01 00 90 83 01 01 02 02 04 C4 00", true, CryptoError::PlainDataInEncryptedRoom},
      {"plain audio, no password", "01 00 90 83 01 01 02 02 04 C4 00", false, {}},
      {"key 6 as uint8", "01 00 90 81 CC 06 93 CE 52 41 56 4F 01 C4 10", true, CryptoError::PlainDataInEncryptedRoom},
      {"key 6 as uint8, no password", "01 00 90 81 CC 06 93 CE 52 41 56 4F 01 C4 10", false, {}},
      {"sealed shape, unknown peer", "01 00 90 81 06 93 CE 52 41 56 4F 01 C4 10", true, CryptoError::MissingPeerKey},
      {"sealed shape, no password", "01 00 90 81 06 93 CE 52 41 56 4F 01 C4 10", false, CryptoError::MissingPeerKey},
      {"header not skippable", "01 00 92 90", true, CryptoError::InvalidFormat},
      {"header not skippable, no password", "01 00 92 90", false, CryptoError::InvalidFormat},
      {"empty", "", false, CryptoError::InvalidFormat},
      {"kind 0x80", "80", false, CryptoError::InvalidFormat},
      {"media only", "00 00 90", true, {}},
      {"socket", "02 01 00 00 AA", true, {}},
  };
  for (const auto& c : cases) {
    Decryption d(c.with_password ? key : nullptr);
    const Bytes input = hex(c.datagram);
    const auto opened = open_datagram(d, input);
    EXPECT_EQ(opened.error, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(opened.data, input) << c.name;
    }
    // Even successful openings leave peer 7 without an entry.
    EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::Unknown) << "datagrams never change the table";
  }
}

TEST(Decryption, MessagesFollowTheSendersLastUserData) {
  const auto key = test::fixed_master_key(0x11);
  Decryption d(key);
  const Bytes plain = hex("A1 61");
  // Sender 0 passes whatever it sends, even from an empty table.
  EXPECT_FALSE(open_message(d, plain, 0).error) << "the room server always passes";
  EXPECT_EQ(open_message(d, plain).error, CryptoError::MissingPeerKey) << "never seen";

  // Refused under a password, yet the peer becomes Plain, which lets its plain messages pass.
  EXPECT_EQ(open_user_data(d, hex("C0")).error, CryptoError::PlainDataInEncryptedRoom);
  EXPECT_FALSE(open_message(d, plain).error) << "a plain peer's plain message passes";
  Peer peer(key);
  // A Plain peer has no key, so its sealed message is refused.
  EXPECT_EQ(open_message(d, peer.message(plain)).error, CryptoError::MissingPeerKey);

  ASSERT_FALSE(open_user_data(d, peer.user_data(kUserData)).error);
  EXPECT_EQ(open_message(d, plain).error, CryptoError::MissingPeerKey) << "a keyed peer's plain message";

  const Bytes magic = hex("52 41 56 4F 01 51 65 6C");
  // Three malformed frames after the magic: none at all, a three-item array where two are needed,
  // and an array16 header cut short.
  EXPECT_EQ(open_message(d, magic).error, CryptoError::InvalidFormat);
  EXPECT_EQ(open_message(d, test::concat({magic, hex("93 01 C4 10")})).error, CryptoError::InvalidFormat);
  EXPECT_EQ(open_message(d, test::concat({magic, hex("DC 00")})).error, CryptoError::InvalidFormat);
}

TEST(Decryption, PeerStatusFollowsTheTransitions) {
  const auto key = test::fixed_master_key(0x11);
  const Bytes magic = hex("52 41 56 4F 01 51 65 6C");
  struct Step {
    const char* name;
    enum { PlainUd, SealedUd, OtherPasswordUd, MalformedUd, SaltPastEnd, Left, RoomLeft } action;
    std::optional<CryptoError> error;
    PeerStatus with_password;
  };
  // The steps share one table, so each status depends on the steps before it. A malformed first
  // user data leaves the fresh Plain entry, which reads as PasswordMismatch under a password. A
  // salt past the end fails before the material is built and keeps the Keyed entry. Leaving
  // removes the entry, so the next user data starts over.
  const Step steps[] = {
      {"malformed first user data", Step::MalformedUd, CryptoError::InvalidFormat, PeerStatus::PasswordMismatch},
      {"sealed", Step::SealedUd, {}, PeerStatus::Encrypted},
      {"salt past the end", Step::SaltPastEnd, CryptoError::UnexpectedEndOfData, PeerStatus::Encrypted},
      {"other password", Step::OtherPasswordUd, CryptoError::AuthenticationFailed, PeerStatus::PasswordMismatch},
      {"sealed again", Step::SealedUd, {}, PeerStatus::Encrypted},
      {"plain", Step::PlainUd, CryptoError::PlainDataInEncryptedRoom, PeerStatus::PasswordMismatch},
      {"left", Step::Left, {}, PeerStatus::Unknown},
      {"sealed after leaving", Step::SealedUd, {}, PeerStatus::Encrypted},
      {"room left", Step::RoomLeft, {}, PeerStatus::Unknown},
  };
  Decryption d(key);
  Peer peer(key);
  // Another master key, so its user data fails authentication here.
  Peer stranger(test::fixed_master_key(0x22), 100);
  for (const auto& s : steps) {
    std::optional<CryptoError> error;
    switch (s.action) {
      case Step::PlainUd: error = open_user_data(d, kUserData).error; break;
      case Step::SealedUd: error = open_user_data(d, peer.user_data(kUserData)).error; break;
      case Step::OtherPasswordUd: error = open_user_data(d, stranger.user_data(kUserData)).error; break;
      case Step::MalformedUd: error = open_user_data(d, magic).error; break;
      // The bin header announces 32 salt bytes, but only two follow.
      case Step::SaltPastEnd: error = open_user_data(d, test::concat({magic, hex("93 C4 20 01 02")})).error; break;
      case Step::Left: d.peer_left(kPeer); break;
      case Step::RoomLeft: d.room_left(); break;
    }
    EXPECT_EQ(error, s.error) << s.name;
    EXPECT_EQ(d.get_peer_status(kPeer), s.with_password) << s.name;
  }

  // Without a password, plain user data makes the peer Unencrypted. A sealed one is stored as
  // Undecryptable and reported as PasswordMismatch.
  Decryption plain_room(nullptr);
  EXPECT_FALSE(open_user_data(plain_room, kUserData).error);
  EXPECT_EQ(plain_room.get_peer_status(kPeer), PeerStatus::Unencrypted);
  EXPECT_EQ(open_user_data(plain_room, peer.user_data(kUserData)).error, CryptoError::EncryptedDataInPlainRoom);
  EXPECT_EQ(plain_room.get_peer_status(kPeer), PeerStatus::PasswordMismatch);
  EXPECT_EQ(plain_room.get_peer_status(99), PeerStatus::Unknown);
}

TEST(Decryption, PasswordChangeReopensStoredUserData) {
  const auto key = test::fixed_master_key(0x11);
  Peer peer(key);
  Decryption d(nullptr);
  test::RecordingCallbacks callbacks;
  // Peer 7's sealed user data is stored unopened; peer 8 becomes Plain.
  EXPECT_EQ(open_user_data(d, peer.user_data(kUserData)).error, CryptoError::EncryptedDataInPlainRoom);
  EXPECT_EQ(open_user_data(d, hex("C0"), 8).error, std::nullopt);

  // Another password cannot open the stored user data, so nothing is delivered.
  d.change_master_key(test::fixed_master_key(0x22), callbacks);
  EXPECT_TRUE(callbacks.user_data.empty()) << "another password opens nothing";
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::PasswordMismatch);

  d.change_master_key(key, callbacks);
  // The right password opens it: it is delivered once, for peer 7, with the original bytes, and
  // the peer is keyed for datagrams.
  ASSERT_EQ(callbacks.user_data.size(), 1u);
  EXPECT_EQ(callbacks.user_data[0].first, kPeer);
  EXPECT_EQ(callbacks.user_data[0].second, kUserData);
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::Encrypted);
  EXPECT_EQ(d.get_peer_status(8), PeerStatus::PasswordMismatch) << "a plain peer stays plain";
  const Bytes audio = test::audio_datagram(hex("01"));
  EXPECT_FALSE(open_datagram(d, peer.datagram(audio)).error);

  // The same password (other object, same bytes): nothing is dropped or re-delivered.
  d.change_master_key(test::fixed_master_key(0x11), callbacks);
  EXPECT_EQ(callbacks.user_data.size(), 1u);
  EXPECT_FALSE(open_datagram(d, peer.datagram(audio)).error);

  // A real change drops the key; the stored user data is kept for later.
  d.change_master_key(nullptr, callbacks);
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::PasswordMismatch);
  EXPECT_EQ(d.get_peer_status(8), PeerStatus::Unencrypted);
  // Returning to the password reopens the material kept since the key was dropped, so it is
  // delivered a second time.
  d.change_master_key(key, callbacks);
  EXPECT_EQ(callbacks.user_data.size(), 2u);
  EXPECT_EQ(d.get_peer_status(kPeer), PeerStatus::Encrypted);
}

TEST(KeyingMaterial, UnpackNeedsAMasterKey) {
  const auto key = test::fixed_master_key(0x11);
  Peer peer(key);
  const Bytes ud = peer.user_data(kUserData);
  // The offsets of this layout: salt at 11, 32 bytes long, counter at 43.
  peer_key::KeyingMaterial material(std::make_shared<const Bytes>(ud), 11, 32, 43);
  // Without a master key no peer key can be derived.
  const auto missing = material.unpack(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CryptoError::MissingMasterKey);
  auto unpacked = material.unpack(key);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->plaintext, kUserData);
  // Unpacking left the new key's windows untouched: counter 1 still opens.
  Bytes out(ud.size());
  EXPECT_TRUE(unpacked->key->decrypt(utils::reader_at(ud, 43), out, UnitKind::UserData, true));
}

}  // namespace
}  // namespace vesk::crypto::decryption
