/*
 * Tests for the sending side. Each case builds a sender from a fixed master key and a counting
 * random source, seals input through Encryption, and checks the bytes at fixed offsets against the
 * layout: magic, array marker, counter, bin header, ciphertext and tag. Messages put the counter
 * at offset 9. User data put the 32-byte salt before it. Datagrams keep their clear header,
 * followed by the eight-byte opening of the sealed section. set_counter_for_test moves counters so
 * the wider encodings and the end of the range can be reached.
 */
#include "crypto/encryption.hpp"

#include <gtest/gtest.h>

#include "crypto/peer_key.hpp"
#include "crypto/test_support.hpp"

namespace vesk::crypto::encryption {
namespace {

using test::Bytes;
using test::hex;
using test::to_hex;

constexpr const char* kMagic = "52 41 56 4F 01 51 65 6C";

// Each call gives a fresh own key whose counters start at 0, so the first unit of each kind
// carries counter 1; key_fill only selects the fixed master key.
Encryption sender(std::uint8_t key_fill = 0x11) {
  auto created = Encryption::create(test::fixed_master_key(key_fill), test::counting_random());
  EXPECT_TRUE(created);
  return std::move(created.value());
}

// Seals through the entry point matching kind, into an area of input size plus that kind's
// overhead unless area_size is given. A failure is reported and yields an empty result, so any
// later byte comparison fails too.
Bytes seal(Encryption& e, UnitKind kind, std::span<const std::uint8_t> input, std::size_t area_size = 0) {
  const std::size_t overhead = kind == UnitKind::Datagram ? kDatagramOverhead
                               : kind == UnitKind::Message ? kMessageOverhead
                                                           : kUserDataOverhead;
  Bytes out(area_size ? area_size : input.size() + overhead);
  auto sealed = kind == UnitKind::Datagram ? e.encrypt_datagram(input, out)
                : kind == UnitKind::Message ? e.encrypt_message(input, out)
                                            : e.encrypt_user_data(input, out);
  if (!sealed) ADD_FAILURE() << to_string(sealed.error());
  out.resize(sealed ? sealed.value() : 0);
  return out;
}

TEST(MasterKey, GenerateIsPbkdf2WithTheRoomSalt) {
  // Reference value from an independent PBKDF2-HMAC-SHA256 of the empty password.
  const Bytes expected = hex("76eff7b29295537a54152a8e29d33a152c0a3e5c59a6de79d3b272817db8e28d");
  const auto key = MasterKey::generate({});
  EXPECT_TRUE(same_master_key(key, MasterKey::from_bytes(std::span<const std::uint8_t, 32>(expected.data(), 32))));
  EXPECT_FALSE(same_master_key(key, test::fixed_master_key(0)));
  EXPECT_TRUE(same_master_key(nullptr, nullptr));
  EXPECT_FALSE(same_master_key(key, nullptr));
}

// Empty message layout: 8 magic bytes, 0x92, fixint counter 01, then C4 10 as the bin header for
// the 16-byte tag alone, giving 8 + 1 + 1 + 2 + 16 = 28 bytes.
TEST(SealedMessage, EmptyMessageIsMagicArrayCounterBinAndTag) {
  auto e = sender();
  const Bytes first = seal(e, UnitKind::Message, {});
  ASSERT_EQ(first.size(), 28u);
  EXPECT_EQ(to_hex(std::span(first).first(12)), std::string(kMagic) + " 92 01 C4 10");
  const Bytes second = seal(e, UnitKind::Message, {});
  ASSERT_EQ(second.size(), 28u);
  // Byte 9 is the counter, so the second unit carries 2 and a different nonce; its tag after
  // offset 12 therefore differs even though the input is the same.
  EXPECT_EQ(second[9], 0x02);
  EXPECT_NE(Bytes(first.begin() + 12, first.end()), Bytes(second.begin() + 12, second.end()));
}

// The bin length is plaintext plus 16. Plaintext 239 gives 255, the last one-byte form; 240 gives
// 256 and needs C5; 65520 gives 65536 and needs C6. Offset 10 lies past the magic, 0x92 and a
// one-byte counter.
TEST(SealedMessage, BinHeaderTakesItsSmallestForm) {
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "C4 10"}, {239, "C4 FF"}, {240, "C5 01 00"}, {300, "C5 01 3C"}, {65520, "C6 00 01 00 00"}};
  for (const auto& [length, header] : cases) {
    auto e = sender();
    const Bytes sealed = seal(e, UnitKind::Message, Bytes(length, 0xAB));
    const std::size_t width = hex(header).size();
    EXPECT_EQ(to_hex(std::span(sealed).subspan(10, width)), header) << length;
    EXPECT_EQ(sealed.size(), 10 + width + length + 16) << length;
  }
}

// Layout: magic, 0x93 and C4 20, then the 32-byte salt at 11..42, then counter 01 at 43 and C4 14,
// since the four-byte map plus tag is 20 bytes.
TEST(SealedUserData, CarriesTheOwnSaltInClear) {
  auto e = sender();
  const Bytes sealed = seal(e, UnitKind::UserData, hex("81 A1 61 01"));
  const auto salt = e.own_key()->salt();
  EXPECT_EQ(to_hex(std::span(sealed).first(11)), std::string(kMagic) + " 93 C4 20");
  EXPECT_EQ(Bytes(sealed.begin() + 11, sealed.begin() + 43), Bytes(salt.begin(), salt.end()));
  EXPECT_EQ(to_hex(std::span(sealed).subspan(43, 3)), "01 C4 14");
  EXPECT_EQ(salt[0], 1);  // from the injected source
  EXPECT_EQ(salt[31], 32);
}

TEST(SealedUnits, CountersCountPerKindAndTakeTheirSmallestForm) {
  struct Case {
    std::uint32_t last;
    const char* counter;
  };
  // Each last value is the counter before sealing, so the unit carries last + 1. 126 gives 127,
  // still a fixint; 127 gives 128 and needs CC; 255 gives 256 and needs CD; 65535 gives 65536 and
  // needs CE.
  const Case cases[] = {{0, "01"},         {126, "7F"},       {127, "CC 80"},
                        {254, "CC FF"},     {255, "CD 01 00"}, {65534, "CD FF FF"},
                        {65535, "CE 00 01 00 00"}, {0xFFFFFFFE, "CE FF FF FF FF"}};
  for (const auto& c : cases) {
    auto e = sender();
    e.own_key()->set_counter_for_test(UnitKind::Message, c.last);
    const Bytes sealed = seal(e, UnitKind::Message, {});
    const std::size_t width = hex(c.counter).size();
    EXPECT_EQ(to_hex(std::span(sealed).subspan(9, width)), c.counter);
    EXPECT_EQ(e.own_key()->counter(UnitKind::Message), c.last + 1);
    // Counters are per kind, so sealing a message leaves the datagram counter at 0.
    EXPECT_EQ(e.own_key()->counter(UnitKind::Datagram), 0u);
  }
  auto e = sender();
  (void)seal(e, UnitKind::Message, hex("01 02"));
  (void)seal(e, UnitKind::UserData, hex("03"));
  // Totals add up across kinds, and bytes count sealed lengths (plaintext plus tag): 2 + 16 + 1 +
  // 16 = 35.
  EXPECT_EQ(e.own_key()->total_packets(), 2u);
  EXPECT_EQ(e.own_key()->total_bytes(), 2u + 16 + 1 + 16);
}

TEST(SealedUnits, OutputAreaSizesCoverTheLargestForms) {
  // Largest forms: a counter past 65535 (5 bytes) and a body of 65536 bytes
  // or more (bin32). The stated area must hold them, and a unit never fits
  // into fewer bytes than it has.
  struct Case {
    UnitKind kind;
    std::size_t plaintext;
    std::size_t overhead;
  };
  // The message overhead of 35 is 8 magic, 1 array marker, 5 counter, 5 bin header and 16 tag
  // bytes. The datagram's 34 is 8 section-opening bytes plus 5, 5 and 16. User data need at most 8
  // + 1 + 2 + 32 + 5 + 5 + 16 = 69 of the stated 72, which is why the exact-fill check skips them.
  const Case cases[] = {
      {UnitKind::Message, 0, kMessageOverhead},      {UnitKind::Message, 65520, kMessageOverhead},
      {UnitKind::UserData, 0, kUserDataOverhead},    {UnitKind::UserData, 70000, kUserDataOverhead},
      {UnitKind::Datagram, 0, kDatagramOverhead},    {UnitKind::Datagram, 65520, kDatagramOverhead},
  };
  for (const auto& c : cases) {
    // A last value of 70000 makes the next counter 70001, which is past 65535 and needs the
    // five-byte CE form. Plaintexts of 65520 or more push the bin length to at least 65536, which
    // needs the five-byte C6 form.
    for (std::uint32_t last : {0u, 70000u}) {
      auto e = sender();
      e.own_key()->set_counter_for_test(c.kind, last);
      const Bytes input = c.kind == UnitKind::Datagram ? test::audio_datagram(Bytes(c.plaintext, 7))
                                                       : Bytes(c.plaintext, 7);
      const Bytes sealed = seal(e, c.kind, input, input.size() + c.overhead);
      ASSERT_FALSE(sealed.empty());
      EXPECT_LE(sealed.size(), input.size() + c.overhead);
      if (last != 0 && c.plaintext >= 65520 && c.kind != UnitKind::UserData) {
        EXPECT_EQ(sealed.size(), input.size() + c.overhead) << "largest form fills the area exactly";
      }

      auto again = sender();
      again.own_key()->set_counter_for_test(c.kind, last);
      // An area one byte short of the sealed size must be refused. The area check comes before the
      // counter is stored, so the counter keeps its old value.
      Bytes small(sealed.size() - 1);
      auto refused = c.kind == UnitKind::Datagram ? again.encrypt_datagram(input, small)
                     : c.kind == UnitKind::Message ? again.encrypt_message(input, small)
                                                   : again.encrypt_user_data(input, small);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), CryptoError::UnexpectedEndOfData);
      EXPECT_EQ(again.own_key()->counter(c.kind), last) << "a refused unit uses no counter";
    }
  }
}

TEST(SealedDatagram, AudioSectionBecomesTheSealedMap) {
  auto e = sender();
  const Bytes plain = test::audio_datagram(hex("AA BB CC"));
  const Bytes sealed = seal(e, UnitKind::Datagram, plain);
  // kind, sender 0, one position [0, 16], then {6: [magic, counter, bin]}.
  EXPECT_EQ(to_hex(std::span(sealed).first(14)), "01 00 91 92 00 10 81 06 93 CE 52 41 56 4F");
  // The six clear header bytes stay in front, and everything after them is sealed whole. Its
  // length plus the tag must stay below 256 to match the one-byte C4 form checked here.
  const std::size_t audio_section = plain.size() - 6;
  EXPECT_EQ(to_hex(std::span(sealed).subspan(14, 3)), "01 C4 " + to_hex(std::array<std::uint8_t, 1>{
                                                                   static_cast<std::uint8_t>(audio_section + 16)}));
  EXPECT_EQ(sealed.size(), 14 + 3 + audio_section + 16);
}

TEST(SealedDatagram, KindsAndHeadersDecideWhatIsSealed) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<CryptoError> error;
    bool unchanged;
  };
  // Kind 1 needs two complete objects before the audio section, so 92 90 with its second element
  // missing fails. Kinds 3 and up accept any integer id, even the CF form of the largest uint64.
  // They refuse five coordinates and a string id. Kinds 0 and 2 come back byte for byte.
  const Case cases[] = {
      {"media only", "00 05 91 92 00 10", {}, true},
      {"socket", "02 CD 01 00 01 02 AA BB", {}, true},
      {"empty", "", CryptoError::InvalidFormat, false},
      {"kind 0x80", "80 00 90", CryptoError::InvalidFormat, false},
      {"audio header only", "01 00 90", {}, false},
      {"audio header cut", "01 00 92 90", CryptoError::InvalidFormat, false},
      {"unknown kind, 4 entries", "03 05 91 94 01 02 03 04 C0", {}, false},
      {"unknown kind, 5 entries", "03 05 91 95 01 02 03 04 05 C0", CryptoError::InvalidFormat, false},
      {"unknown kind, large id", "07 CF FF FF FF FF FF FF FF FF 90", {}, false},
      {"unknown kind, string id", "07 A1 61 90", CryptoError::InvalidFormat, false},
  };
  for (const auto& c : cases) {
    auto e = sender();
    const Bytes input = hex(c.input);
    Bytes out(input.size() + kDatagramOverhead);
    auto sealed = e.encrypt_datagram(input, out);
    if (c.error) {
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_EQ(sealed.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(sealed) << c.name;
    out.resize(sealed.value());
    if (c.unchanged) {
      EXPECT_EQ(out, input) << c.name;
    } else {
      EXPECT_NE(out, input) << c.name;
      // A sealed datagram keeps its clear header, so the kind byte is still first.
      EXPECT_EQ(out[0], input[0]) << c.name;
    }
  }
  // Header only: an empty plaintext sealed as a bin of 16 bytes.
  auto e = sender();
  // Kind 1 with id 00 and an empty position list has nothing after its header. The plaintext is
  // empty, so the bin holds only the 16-byte tag.
  const Bytes sealed = seal(e, UnitKind::Datagram, hex("01 00 90"));
  EXPECT_EQ(to_hex(std::span(sealed).first(13)), "01 00 90 81 06 93 CE 52 41 56 4F 01 C4");
  EXPECT_EQ(sealed[13], 16);
}

TEST(Encryption, WithoutAPasswordEverythingPassesUnchanged) {
  auto created = Encryption::create(nullptr, test::counting_random());
  ASSERT_TRUE(created);
  auto& e = created.value();
  EXPECT_EQ(e.own_key(), nullptr);
  // Even input that encrypt_datagram would refuse with a key, such as kind 0x80 or empty input, is
  // copied unchanged, because the own-key check comes first.
  for (const Bytes& input : {hex("01 00 90 81 01 02"), hex("80 01"), Bytes{}}) {
    EXPECT_EQ(seal(e, UnitKind::Datagram, input), input);
    EXPECT_EQ(seal(e, UnitKind::Message, input), input);
    EXPECT_EQ(seal(e, UnitKind::UserData, input), input);
  }
}

TEST(Encryption, FailingRandomSourceRefusesTheKeyAndKeepsTheOldOne) {
  auto failing = std::make_shared<bool>(true);
  auto refused = Encryption::create(test::fixed_master_key(1), test::switchable_random(failing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::RandomSourceFailed);

  *failing = false;
  auto created = Encryption::create(test::fixed_master_key(1), test::switchable_random(failing));
  ASSERT_TRUE(created);
  auto& e = created.value();
  const Bytes old_salt(e.own_key()->salt().begin(), e.own_key()->salt().end());
  (void)seal(e, UnitKind::Message, {});

  *failing = true;
  // The source fails again, so the change must leave the old key in place. The salt stays the same
  // and the message counter continues to 2.
  const auto changed = e.change_master_key(test::fixed_master_key(2));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), CryptoError::RandomSourceFailed);
  ASSERT_NE(e.own_key(), nullptr) << "the sender must not fall back to sending in clear";
  EXPECT_EQ(Bytes(e.own_key()->salt().begin(), e.own_key()->salt().end()), old_salt);
  EXPECT_EQ(seal(e, UnitKind::Message, {})[9], 0x02);

  *failing = false;
  // A successful change draws a fresh salt and restarts the counters at 1. A null master key then
  // drops the own key, so units are copied again.
  ASSERT_TRUE(e.change_master_key(test::fixed_master_key(2)));
  EXPECT_NE(Bytes(e.own_key()->salt().begin(), e.own_key()->salt().end()), old_salt);
  EXPECT_EQ(seal(e, UnitKind::Message, {})[9], 0x01) << "a new key starts its counters again";
  ASSERT_TRUE(e.change_master_key(nullptr));
  EXPECT_EQ(e.own_key(), nullptr);
}

TEST(Encryption, RefusesToSealPastTheLastCounter) {
  auto e = sender();
  // 0xFFFFFFFE is the last stored value that still allows a unit. That unit carries CE FF FF FF FF
  // at offset 14, after six header bytes and the eight-byte section opening. The next one must
  // fail with CounterExhausted and leave the counter at its maximum.
  e.own_key()->set_counter_for_test(UnitKind::Datagram, 0xFFFFFFFE);
  const Bytes last = seal(e, UnitKind::Datagram, test::audio_datagram(hex("01")));
  EXPECT_EQ(to_hex(std::span(last).subspan(14, 5)), "CE FF FF FF FF");

  const Bytes input = test::audio_datagram(hex("01"));
  Bytes out(input.size() + kDatagramOverhead);
  const auto refused = e.encrypt_datagram(input, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::CounterExhausted);
  EXPECT_EQ(e.own_key()->counter(UnitKind::Datagram), 0xFFFFFFFFu);
  EXPECT_FALSE(seal(e, UnitKind::Message, {}).empty()) << "other kinds have their own counters";
}

}  // namespace
}  // namespace vesk::crypto::encryption
