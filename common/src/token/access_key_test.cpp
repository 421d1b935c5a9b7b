/*
 * Tests access keys from raw bytes to verified tokens. It checks the CRC check value, the shape of
 * created texts, and that two parses of one text give one key whose tokens verify. It also checks
 * that every single-bit change past the version byte is refused, and that bad texts get fixed
 * messages containing no fragment of the key.
 */
#include "token/access_key.hpp"

#include <gtest/gtest.h>

#include "token/base64.hpp"

namespace weft_common::token {
namespace {

// Views a string's characters as bytes, for the CRC check-value test.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string b64(const std::vector<std::uint8_t>& bytes) {
  return base64::encode(bytes, base64::Alphabet::Standard, base64::Padding::Canonical);
}

// Counts up from a start byte, so a test knows every key byte.
class Counting final : public random::RandomSource {
 public:
  explicit Counting(std::uint8_t start) : start_(start) {}
  // Writes start, start+1, ... into the buffer, wrapping past 255, so every byte a key draws is
  // known in advance.
  bool try_fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(start_ + i);
    return true;
  }

 private:
  std::uint8_t start_;
};

// Builds the 33 raw bytes of a key text with any version byte: bytes 1..31 count up from start and
// byte 32 is their CRC, so only the version can make the result invalid.
std::vector<std::uint8_t> raw_key(std::uint8_t version, std::uint8_t start) {
  std::vector<std::uint8_t> bytes(33);
  bytes[0] = version;
  for (int i = 1; i <= 31; ++i) bytes[i] = static_cast<std::uint8_t>(start + i - 1);
  bytes[32] = crc8_nrsc5(std::span<const std::uint8_t>(bytes).subspan(1, 31));
  return bytes;
}

TEST(AccessKey, CheckByteIsCrc8Nrsc5) { EXPECT_EQ(crc8_nrsc5(bytes_of("123456789")), 0xF7); }

TEST(AccessKey, CreatedKeysHaveTheirShapeAndParse) {
  for (int i = 0; i < 20; ++i) {
    const std::string text = AccessKey::create();
    EXPECT_EQ(text.size(), 44u);
    // Version byte 1 has zero in its top six bits, so the first Base64 symbol is A; 33 bytes are
    // eleven whole 3-byte groups, hence 44 characters and no '='.
    EXPECT_EQ(text[0], 'A');
    EXPECT_EQ(text.find('='), std::string::npos);
    auto key = AccessKey::parse(text);
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_EQ(key->key_id.size(), 12u);
    EXPECT_EQ(key->key_id[0], 'A');
    EXPECT_EQ(key->public_key_text().size(), 43u);
  }
  Counting seven(7);
  // Counting(7) yields the same 31 bytes that raw_key(1, 7) writes into bytes 1..31, so the whole
  // text is predictable.
  EXPECT_EQ(AccessKey::create(seven), b64(raw_key(1, 7)));
}

TEST(AccessKey, SameTextSameKeyAndItsTokensVerify) {
  Counting zero(0);
  const std::string text = AccessKey::create(zero);
  auto a = AccessKey::parse(text);
  auto b = AccessKey::parse(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key_id, b->key_id);
  EXPECT_EQ(a->signing_key.public_key(), b->signing_key.public_key());
  EXPECT_EQ(a->signing_key.algorithm(), Algorithm::EdDSA);

  KeyTable keys;
  keys.emplace(b->key_id, b->signing_key);
  const std::string token = Token::sign(a->key_id, a->signing_key, R"({"uid":"u","rid":"r"})");
  // The table holds b's key under b's id while a signs, so the token verifies only because both
  // parses derive the same key pair and id.
  auto parsed = Token::parse(token, Verify{Verify::SignatureOnly{false, &keys}});
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->key_id, a->key_id);
}

TEST(AccessKey, AnyFlippedBitOfSeedFailsTheCheck) {
  const auto good = raw_key(1, 0x40);
  ASSERT_TRUE(AccessKey::parse(b64(good)));
  // Bits 8 to 263 cover bytes 1..32, the random part and the check byte; a CRC catches every
  // single-bit error, so each flip is a Format error rather than another key.
  for (int bit = 8; bit < 33 * 8; ++bit) {
    auto bytes = good;
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = AccessKey::parse(b64(bytes));
    ASSERT_FALSE(r) << bit;
    EXPECT_EQ(r.error().kind(), TokenError::Kind::Format);
  }
}

TEST(AccessKey, RefusesOtherTextsWithoutShowingThem) {
  const std::string good = b64(raw_key(1, 0x80));  // holds "+" and "/"
  ASSERT_NE(good.find_first_of("+/"), std::string::npos);
  std::string url_safe = good;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    std::string text;
    std::string error;
  };
  // 43 characters need one '=' under canonical padding, 45 leave one symbol over a group, 30
  // well-formed bytes are the wrong size, and a space or newline is refused at its own offset.
  const Case cases[] = {
      {"", "token is not formatted correctly"},
      {b64(raw_key(0, 0x80)), "token is not formatted correctly"},
      {b64(raw_key(2, 0x80)), "token is not formatted correctly"},
      {b64(std::vector<std::uint8_t>(30, 1)), "token is not formatted correctly"},
      {url_safe, "token contains invalid base64 encoding (invalid symbol at offset " +
                     std::to_string(url_safe.find_first_of("-_")) + ")"},
      {" " + good, "token contains invalid base64 encoding (invalid symbol at offset 0)"},
      {good + "\n", "token contains invalid base64 encoding (invalid symbol at offset 44)"},
      {good.substr(0, 43), "token contains invalid base64 encoding (invalid padding)"},
      {good + "A", "token contains invalid base64 encoding (invalid input length)"},
  };
  for (const auto& c : cases) {
    auto r = AccessKey::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
    // Characters 4 to 11 of the key text must not appear in any message.
    EXPECT_EQ(r.error().to_string().find(good.substr(4, 8)), std::string::npos);
  }
}

}  // namespace
}  // namespace weft_common::token
