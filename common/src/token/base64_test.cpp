/*
 * Tests encoding in both alphabets, with and without padding. A table of decode cases runs through
 * one parameterised test, which checks either the decoded bytes or the exact error text.
 */
#include "token/base64.hpp"

#include <gtest/gtest.h>

namespace weft_common::base64 {
namespace {

// Convert between byte vectors and strings so inputs and results can be written as text.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
  const auto data = bytes("\xfb\xff\xbf" "ab");
  EXPECT_EQ(encode(data, Alphabet::Standard, Padding::Canonical), "+/+/YWI=");
  EXPECT_EQ(encode(data, Alphabet::UrlSafe, Padding::None), "-_-_YWI");
  EXPECT_EQ(encode(bytes("f"), Alphabet::Standard, Padding::Canonical), "Zg==");
  // Empty input encodes to empty text; one byte needs two '=' under canonical padding.
  EXPECT_EQ(encode(bytes(""), Alphabet::UrlSafe, Padding::None), "");
}

struct DecodeCase {
  std::string_view input;
  Alphabet alphabet;
  Padding padding;
  std::string_view expected;  // decoded bytes, or "!" + error text
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, IsStrict) {
  const auto& c = GetParam();
  const auto result = decode(c.input, c.alphabet, c.padding);
  if (c.expected.starts_with("!")) {
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().to_string(), c.expected.substr(1));
  } else {
    ASSERT_TRUE(result) << c.input << ": " << result.error().to_string();
    EXPECT_EQ(text(*result), c.expected);
  }
}

// In "Zm9vYh", h leaves non-zero bits after the fourth byte (offset 5), and "Zh==" fails likewise
// at 1. '+' lies outside the URL-safe alphabet and '-' outside the standard one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(
        DecodeCase{"Zm9vYg", Alphabet::UrlSafe, Padding::None, "foob"},
        DecodeCase{"", Alphabet::UrlSafe, Padding::None, ""},
        DecodeCase{"Zm9vYg==", Alphabet::UrlSafe, Padding::None, "!invalid padding"},
        DecodeCase{"Zm9vY", Alphabet::UrlSafe, Padding::None, "!invalid input length"},
        DecodeCase{"Zm9vYh", Alphabet::UrlSafe, Padding::None, "!invalid last symbol at offset 5"},
        DecodeCase{"Zm+v", Alphabet::UrlSafe, Padding::None, "!invalid symbol at offset 2"},
        DecodeCase{"Zm9vYg==", Alphabet::Standard, Padding::Canonical, "foob"},
        DecodeCase{"Zm9vYg", Alphabet::Standard, Padding::Canonical, "!invalid padding"},
        DecodeCase{"Zm9vYg=", Alphabet::Standard, Padding::Canonical, "!invalid padding"},
        DecodeCase{"Zm9v=Yg=", Alphabet::Standard, Padding::Canonical, "!invalid symbol at offset 4"},
        DecodeCase{"Zm-v", Alphabet::Standard, Padding::Canonical, "!invalid symbol at offset 2"},
        DecodeCase{" Zm9v", Alphabet::Standard, Padding::Canonical, "!invalid symbol at offset 0"},
        DecodeCase{"Zh==", Alphabet::Standard, Padding::Canonical, "!invalid last symbol at offset 1"}));

}  // namespace
}  // namespace weft_common::base64
