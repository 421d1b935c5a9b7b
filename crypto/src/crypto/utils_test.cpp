#include "crypto/utils.hpp"

#include <gtest/gtest.h>

#include <array>

#include "crypto/error.hpp"
#include "crypto/test_support.hpp"

namespace vesk::crypto {
namespace {

using test::Bytes;
using test::hex;
using test::to_hex;

TEST(Buffer, AWriteThatDoesNotFitLeavesTheBufferAsItWas) {
  std::array<std::uint8_t, 4> area{};
  utils::Buffer out(area);
  ASSERT_TRUE(out.write(hex("01 02 03")));
  EXPECT_FALSE(out.write(hex("04 05")));
  EXPECT_TRUE(out.extend(2).empty());
  EXPECT_EQ(out.length(), 3u);
  EXPECT_TRUE(out.write_byte(0x04));
  EXPECT_FALSE(out.write_byte(0x05));
  EXPECT_EQ(to_hex(out.written()), "01 02 03 04");
}

TEST(SkipObjects, StopsJustBehindTheLastObjectOrReportsWhyNot) {
  struct Case {
    const char* bytes;
    std::uint64_t count;
    std::optional<CryptoError> error;
    std::size_t end;  // reader position on success
  };
  const Case cases[] = {
      {"01 02 03", 2, {}, 2},
      {"82 A1 61 01 A1 62 92 C0 C3 FF", 1, {}, 9},        // map with a nested array
      {"C8 00 02 07 AA BB 00", 1, {}, 6},                  // ext16: marker, length, type, data
      {"C7 01 07 AA", 1, {}, 4},                           // ext8
      {"D6 07 01 02 03 04", 1, {}, 6},                     // fixext4
      {"DC 00 02 01 02", 1, {}, 5},                        // array16
      {"DE 00 01 01 02", 1, {}, 5},                        // map16
      {"CB 00 00 00 00 00 00 00 00 05", 1, {}, 9},         // float64
      {"90 01", 1, {}, 1},                                 // empty fixarray
      {"92 90 CD 01 02 05", 1, {}, 5},                     // nested, sized integer
      {"92 A1 61 CE 00 00 00 01 C0", 1, {}, 8},            // a string inside an array
      {"D3 00 00 00 00 00 00 00 01 02", 1, {}, 9},         // int64
      {"CD 01", 1, CryptoError::UnexpectedEndOfData, 0},     // sized integer cut short
      {"A3 61 62", 1, CryptoError::UnexpectedEndOfData, 0},  // fixstr past the end
      {"C4 05 01 02", 1, CryptoError::UnexpectedEndOfData, 0},  // bin past the end
      {"C5 00", 1, CryptoError::UnexpectedEndOfData, 0},     // length field cut short
      {"92 01", 1, CryptoError::UnexpectedEndOfData, 0},     // input ends inside the array
      {"01", 2, CryptoError::UnexpectedEndOfData, 0},
      {"DD FF FF FF FF", 1, CryptoError::UnexpectedEndOfData, 0},  // forged huge count
      {"C1", 1, CryptoError::InvalidFormat, 0},
  };
  for (const auto& c : cases) {
    const Bytes input = hex(c.bytes);
    utils::Reader reader(input);
    const auto skipped = rpc::skip_objects(reader, c.count);
    if (c.error) {
      ASSERT_FALSE(skipped) << c.bytes;
      EXPECT_EQ(skipped.error(), *c.error) << c.bytes;
    } else {
      ASSERT_TRUE(skipped) << c.bytes;
      EXPECT_EQ(reader.pos, c.end) << c.bytes;
    }
  }
}

TEST(CryptoErrors, EveryErrorHasItsFixedText) {
  const std::pair<CryptoError, const char*> cases[] = {
      {CryptoError::InvalidFormat, "invalid format"},
      {CryptoError::UnexpectedEndOfData, "unexpected end of data"},
      {CryptoError::RandomSourceFailed, "failed to get randomized value"},
      {CryptoError::AuthenticationFailed, "data authentication failed"},
      {CryptoError::Replayed, "data has been replayed, or is outside of the replay window"},
      {CryptoError::PlainDataInEncryptedRoom, "received unecrypted data in an encrypted room"},
      {CryptoError::EncryptedDataInPlainRoom, "received encrypted data in an unencrypted room"},
      {CryptoError::MissingMasterKey, "missing master key to decrypt data"},
      {CryptoError::MissingPeerKey, "missing peer key to decrypt data"},
      {CryptoError::CounterExhausted, "counter exhausted; a new key is required"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

TEST(SystemRandom, FillsTheWholeArea) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(system_random()->try_fill(a));
  ASSERT_TRUE(system_random()->try_fill(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vesk::crypto
