/*
 * Tests `Settings` encoding and decoding. The client settings are checked against exact bytes and
 * size, and decoding is checked on empty, unknown-only, repeated and truncated payloads. Random
 * settings are round-tripped through payloads split into random chunks, and a value one above the
 * varint maximum is checked to fail.
 */
#include "h3/settings.hpp"

#include <gtest/gtest.h>

#include <random>

#include "h3/h3_testing.hpp"

namespace weft_common::h3 {
namespace {

using testing::hex;
namespace bc = buffer_chain;

// Decodes `bytes` with `Settings::decode` through the shared testing helper.
Expected<Settings, SettingsError> decode_bytes(const std::vector<std::uint8_t>& bytes) {
  return testing::decode_whole(bytes, [](bc::LimitedCursor& view) { return Settings::decode(view); });
}

TEST(Settings, ClientValuesEncodeExactly) {
  const Settings client = Settings::client();
  std::vector<std::uint8_t> out;
  ASSERT_EQ(client.encode(out), std::nullopt);
  // Pairs in table order, each with value 01. 08 and 33 are one-byte identifiers. 80 FF D2 77 is
  // 0xFFD277 as a 4-byte varint (top bits 10), AB 60 37 42 is 0x2B603742 in the same form, and C0
  // 00 00 00 C6 71 70 6A is 0xC671706A as an 8-byte varint (top bits 11).
  EXPECT_EQ(out, hex("08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01"));
  EXPECT_EQ(client.size(), 23u);
  EXPECT_EQ(client.size(), out.size());
}

TEST(Settings, DecodeCases) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<std::string> error;  // display text, or success
  };
  // "33 40": the 0x40 prefix announces a 2-byte value but only one byte follows. "80 ff": a 4-byte
  // identifier is cut after 2 bytes. Identifier 0x21 three times and 0x0d once are unknown, so all
  // are ignored and the result is an all-default `Settings`.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"only unknown ids, one three times", "21 05 21 06 21 07 0d 01", std::nullopt},
      {"0x33 twice", "33 01 33 01", "0x33 was repeated"},
      {"long id twice", "c0 00 00 00 c6 71 70 6a 01 c0 00 00 00 c6 71 70 6a 01", "0xc671706a was repeated"},
      {"ends inside a value", "33 40", "invalid format"},
      {"ends after an id", "33", "invalid format"},
      {"ends inside an id", "80 ff", "invalid format"},
  };
  for (const auto& c : cases) {
    auto r = decode_bytes(hex(c.bytes));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r.value(), Settings{}) << c.name;
    }
  }
}

TEST(Settings, RepeatedCarriesTheIdentifier) {
  // The second 0x33 carries value 0 and is still reported as repeated, with its identifier.
  auto r = decode_bytes(hex("33 01 08 01 33 00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SettingsError::repeated(0x33));
}

TEST(Settings, RoundTripsThroughSplitChunks) {
  // The fixed seed makes every run use the same 200 cases.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Settings s;
    std::uint64_t* fields[] = {&s.qpack_max_table_capacity, &s.max_field_section_size, &s.qpack_blocked_streams,
                               &s.enable_connect_protocol,  &s.h3_datagram,            &s.h3_datagram_draft4,
                               &s.enable_webtransport_draft4, &s.webtransport_max_sessions};
    for (auto* f : fields) {
      // A width of 1 to 62 bits keeps each value at most 2^62 - 1, so `encode` never fails.
      // Shifting a 64-bit random number right by 64 - bits keeps exactly that many random bits,
      // and about one field in three is set to 0 so that absent identifiers are also exercised.
      const int bits = std::uniform_int_distribution<int>(1, 62)(rng);
      const std::uint64_t r64 = std::uint64_t{rng()} << 32 | rng();
      *f = rng() % 3 == 0 ? 0 : r64 >> (64 - bits);
    }
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(s.encode(bytes), std::nullopt);
    ASSERT_EQ(s.size(), bytes.size());
    // The payload is split across random chunks, so varints may straddle chunk boundaries.
    bc::BufferChain chain = testing::random_chunks(bytes, rng);
    bc::Cursor cursor(chain);
    bc::LimitedCursor view(cursor, bytes.size());
    auto decoded = Settings::decode(view);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), s);
  }
}

TEST(Settings, ValueTooLargeFailsToEncode) {
  Settings s;
  // `kVarIntMax + 1` is the smallest value that cannot be encoded.
  s.h3_datagram = bc::kVarIntMax + 1;
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(s.encode(out).has_value());
  EXPECT_EQ(s.size(), 0u);
}

}  // namespace
}  // namespace weft_common::h3
