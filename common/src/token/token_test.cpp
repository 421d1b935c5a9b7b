/*
 * Unit tests for token signing and parsing, claims checks, TimeSpan display and the address-to-URI
 * conversion. Tokens are built either with Token::sign or by hand from b64-encoded parts, then
 * parsed with a fixed `now` so the expected outcome does not depend on the clock. Each check
 * inspects the error kind or the full display text, which pins both the order of checks and the
 * reader's messages, line and column included.
 */
#include "token/token.hpp"

#include <gtest/gtest.h>

#include "test_support/hex.hpp"

namespace weft_common::token {
namespace {

using Kind = TokenError::Kind;
using weft_common::test_support::from_hex;
using weft_common::test_support::to_hex;

// Expects exactly 64 hex digits, a 32-byte seed.
SigningKey key_of(std::string_view seed_hex) {
  const auto seed = from_hex(seed_hex);
  return SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// kRfcKey signs the good tokens. kOtherKey makes well-formed signatures by a key that the
// verifier's table does not hold for that key id.
const SigningKey kRfcKey = key_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const SigningKey kOtherKey = key_of("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

// Dereferences from_unix's result, so only in-range times can be used.
UtcTime at(std::int64_t s, std::uint32_t n = 0) { return *UtcTime::from_unix(s, n); }

// Uses the same encoding as the token parts, URL-safe and unpadded, so pieces of a signed token
// can be compared against it directly.
std::string b64(std::string_view s) {
  return base64::encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
                        base64::Alphabet::UrlSafe, base64::Padding::None);
}

// Pins kRfcKey's public key and its signature of an empty message against fixed values.
TEST(SigningKey, MatchesRfc8032TestVector) {
  EXPECT_EQ(to_hex(kRfcKey.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(to_hex(kRfcKey.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// Durations follow the ISO 8601 form, and zero prints as "P0D". A negative span keeps a positive
// nanosecond field: {-2, 500000000} is -2 + 0.5 = -1.5 s, shown as "-PT1.5S". INT64_MIN prints
// without overflowing.
TEST(TimeSpan, DisplaysIsoSeconds) {
  EXPECT_EQ(TimeSpan::from_seconds(90).to_string(), "PT90S");
  EXPECT_EQ(TimeSpan{}.to_string(), "P0D");
  EXPECT_EQ((TimeSpan{-2, 500000000}).to_string(), "-PT1.5S");
  EXPECT_EQ((TimeSpan{0, 120000000}).to_string(), "PT0.12S");
  EXPECT_EQ((TimeSpan{INT64_MIN, 0}).to_string(), "-PT9223372036854775808S");
}

// Shared claims with the window nbf 100 to exp 1000; the tests parse at time 500, inside it.
constexpr std::string_view kClaims = R"({"uid":"u1","rid":"room","aud":["sfu"],"exp":1000,"nbf":100})";

// The signature part is 86 characters: 64 bytes are 21 groups of three (84 characters) plus one
// byte (2 characters), with no padding.
TEST(Token, SignsWithHeaderClaimsAndSignatureParts) {
  const std::string t = Token::sign("kid1", kRfcKey, kClaims);
  const auto first = t.find('.');
  const auto last = t.rfind('.');
  EXPECT_EQ(t.substr(0, first), b64(R"({"alg":"EdDSA","kid":"kid1"})"));
  EXPECT_EQ(t.substr(first + 1, last - first - 1), b64(kClaims));
  EXPECT_EQ(t.size() - last - 1, 86u);

  // The claims text is signed unchanged even when it is not JSON, and an unsigned token ends in
  // "." with an empty signature.
  const std::string unsigned_token = Token::sign(std::nullopt, SigningKey::none(), "not json");
  EXPECT_EQ(unsigned_token, b64(R"({"alg":"none"})") + "." + b64("not json") + ".");
  // A quote in the key id must come out JSON-escaped. Only a header prefix as long as
  // unsigned_token's header is compared.
  EXPECT_EQ(Token::sign("a\"b", SigningKey::none(), "").substr(0, unsigned_token.find('.')),
            b64(R"({"alg":"none","kid":"a\"b"})").substr(0, unsigned_token.find('.')));
}

// `signature` and `unsigned_ok` differ only in allow_unsigned. The "none" entry maps a key id to
// an unsigned key.
TEST(Token, ChecksSignaturesAsAsked) {
  KeyTable keys;
  keys.emplace("kid1", kRfcKey);
  keys.emplace("none", SigningKey::none());
  const Verify signature{Verify::SignatureOnly{false, &keys}};
  const Verify unsigned_ok{Verify::SignatureOnly{true, &keys}};
  const Verify nothing{Verify::Nothing{}};
  // Returns nullopt on success and the error kind otherwise, always parsing at time 500.
  const auto kind = [](const std::string& text, const Verify& v) -> std::optional<Kind> {
    auto r = Token::parse(text, v, at(500));
    if (r) return std::nullopt;
    return r.error().kind();
  };

  const std::string good = Token::sign("kid1", kRfcKey, kClaims);
  auto parsed = Token::parse(good, signature, at(500));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->key_id, "kid1");
  EXPECT_EQ(parsed->claims.uid, "u1");
  EXPECT_EQ(parsed->text, good);

  std::string tampered = good;
  // Flips one bit of a character in the claims part, which the signature covers, so verification
  // must fail with InvalidSignature.
  tampered[good.find('.') + 3] ^= 1;
  EXPECT_EQ(kind(tampered, signature), Kind::InvalidSignature);
  EXPECT_EQ(kind(Token::sign("kid1", kOtherKey, kClaims), signature), Kind::InvalidSignature);
  // Dropping the signature characters leaves an empty signature under an EdDSA header; that counts
  // as a bad signature, not a format error.
  EXPECT_EQ(kind(good.substr(0, good.rfind('.') + 1), signature), Kind::InvalidSignature);
  // A missing kid, an unlisted kid and a kid listed with an unsigned key all give UnknownKeyId,
  // even though kRfcKey really signed each token.
  EXPECT_EQ(kind(Token::sign(std::nullopt, kRfcKey, kClaims), signature), Kind::UnknownKeyId);
  EXPECT_EQ(kind(Token::sign("kid2", kRfcKey, kClaims), signature), Kind::UnknownKeyId);
  EXPECT_EQ(kind(Token::sign("none", kRfcKey, kClaims), signature), Kind::UnknownKeyId);

  const std::string bare = Token::sign(std::nullopt, SigningKey::none(), kClaims);
  EXPECT_EQ(bare.back(), '.');
  EXPECT_EQ(kind(bare, nothing), std::nullopt);
  EXPECT_EQ(kind(bare, Verify{Verify::ClaimsOnly{Audience::sfu, {}}}), std::nullopt);
  // An unsigned token is refused as UnsupportedAlgorithm unless allow_unsigned is set. Nothing and
  // ClaimsOnly never look at the signature.
  EXPECT_EQ(kind(bare, signature), Kind::UnsupportedAlgorithm);
  EXPECT_EQ(kind(bare, unsigned_ok), std::nullopt);
  // Garbage after the last dot is a Base64 error only when signature checks run; under Nothing it
  // is never decoded.
  EXPECT_EQ(kind(bare + "!!", unsigned_ok), Kind::Base64);
  EXPECT_EQ(kind(bare + "!!", nothing), std::nullopt);  // never looked at

  // Fewer than two dots is a Format error.
  EXPECT_EQ(kind("abc", nothing), Kind::Format);
  EXPECT_EQ(kind("abc.def", nothing), Kind::Format);
  const auto dot = good.find('.');
  // Splitting at the first and last dot leaves a '.' inside the claims part, which is not a base64
  // character, so the result is Base64 rather than Format.
  EXPECT_EQ(kind(good.substr(0, dot) + ".e30.e30" + good.substr(good.rfind('.')), nothing), Kind::Base64);
}

// Nothing accepts an unknown kid, an undecodable signature and an exp long past, yet the claims
// still read, including a single "aud" value.
TEST(Token, NothingReadsExpiredForeignTokens) {
  const std::string t = b64(R"({"alg":"EdDSA","kid":"x"})") + "." +
                        b64(R"({"uid":"u","rid":[],"aud":"gateway","exp":0})") + ".%%%";
  auto parsed = Token::parse(t, Verify{Verify::Nothing{}});
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_FALSE(parsed->claims.is_in_audience(Audience::sfu, false));
  EXPECT_TRUE(parsed->claims.is_in_audience(Audience::gateway, false));
}

struct JsonCase {
  std::string header;
  std::string claims;
  std::string error;  // full display text, empty: parses
};

class JsonShapes : public testing::TestWithParam<JsonCase> {};

// Each case is unsigned with an empty signature and parsed under Nothing, so only decoding and
// JSON reading are exercised. An empty `error` expects success.
TEST_P(JsonShapes, UnderNothing) {
  const auto& c = GetParam();
  auto r = Token::parse(b64(c.header) + "." + b64(c.claims) + ".", Verify{Verify::Nothing{}});
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().to_string();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

const std::string kNone = R"({"alg":"none"})";
// The cases show that header members other than "alg" and "kid" and trailing whitespace are
// accepted, but other trailing text is not. Exp at INT64_MAX is out of range, pid -1 fails while
// 4294967295 passes, and empty lists, nulls, unknown nested members and a negative exp are all
// fine.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonShapes,
    testing::Values(
        JsonCase{R"({"alg":"HS256"})", R"({"uid":"u","rid":"r"})",
                 "token contains invalid json (unknown variant `HS256`, expected `none` or `EdDSA` at line 1 column 14)"},
        JsonCase{R"({"typ":"JWT"})", R"({"uid":"u","rid":"r"})",
                 "token contains invalid json (missing field `alg` at line 1 column 13)"},
        JsonCase{R"({"alg":"none","alg":"none"})", R"({"uid":"u","rid":"r"})",
                 "token contains invalid json (duplicate field `alg` at line 1 column 20)"},
        JsonCase{R"({"alg":"none","kid":null,"x":[1,{}]} )", R"({"uid":"u","rid":"r"})", ""},
        JsonCase{kNone, R"({"uid":"u"})", "token contains invalid json (missing field `rid` at line 1 column 11)"},
        JsonCase{kNone, R"({"uid":"u","uid":"v","rid":"r"})",
                 "token contains invalid json (duplicate field `uid` at line 1 column 16)"},
        JsonCase{kNone, R"({"uid":"u","rid":"r","aud":"SFU"})",
                 "token contains invalid json (data did not match any variant of untagged enum OneOrMany at line 1 column 33)"},
        JsonCase{kNone, R"({"uid":"u","rid":"r","sub":["connect","x"]})",
                 "token contains invalid json (data did not match any variant of untagged enum OneOrMany at line 1 column 43)"},
        JsonCase{kNone, R"({"uid":"u","rid":"r","exp":1.5})",
                 "token contains invalid json (invalid type: floating point `1.5`, expected a unix timestamp in seconds at line 1 column 30)"},
        JsonCase{kNone, R"({"uid":"u","rid":"r","exp":9223372036854775807})",
                 "token contains invalid json (invalid value: integer `9223372036854775807`, expected a unix timestamp in seconds at line 1 column 46)"},
        JsonCase{kNone, R"({"uid":"u","rid":"r","pid":-1})",
                 "token contains invalid json (invalid value: integer `-1`, expected u32 at line 1 column 29)"},
        JsonCase{kNone, R"({"uid":"u","rid":"r"} x)", "token contains invalid json (trailing characters at line 1 column 23)"},
        JsonCase{kNone, R"({"uid":null,"rid":"r"})",
                 "token contains invalid json (invalid type: null, expected a string at line 1 column 11)"},
        JsonCase{kNone, R"({"uid":"u","rid":[],"sub":[],"aud":[],"tgs":[],"nsp":null,"other":{"a":[1]},
                          "exp":-5,"nbf":null,"tsp":0,"pid":4294967295})", ""}));

// nbf is inclusive and exp exclusive: 99.5 is 0.5 s early, 1000 is expired by P0D, and 1090 is 90
// s late. With 90 s of leeway, 1089 passes, 10 (100 - 90) passes and 9 is 91 s early.
TEST(Claims, ValidityWindowAndLeeway) {
  auto claims = Claims::parse(R"({"uid":"u","rid":"r","exp":1000,"nbf":100})");
  ASSERT_TRUE(claims);
  const auto check = [&](UtcTime now, TimeSpan leeway) -> std::string {
    auto r = claims->verify(Audience::sfu, leeway, now);
    return r ? "ok" : r.error().to_string();
  };
  EXPECT_EQ(check(at(100), {}), "ok");
  EXPECT_EQ(check(at(99, 500000000), {}), "token is not yet valid; PT0.5S too early");
  EXPECT_EQ(check(at(999, 999999999), {}), "ok");
  EXPECT_EQ(check(at(1000), {}), "token has expired; P0D too late");
  EXPECT_EQ(check(at(1090), {}), "token has expired; PT90S too late");
  EXPECT_EQ(check(at(1089), TimeSpan::from_seconds(90)), "ok");
  EXPECT_EQ(check(at(10), TimeSpan::from_seconds(90)), "ok");
  EXPECT_EQ(check(at(9), TimeSpan::from_seconds(90)), "token is not yet valid; PT91S too early");
}

// The exp value is the smallest that parses (one less fails below), and checks at the extreme
// clock values and leeways must not overflow. The reported 16544931350399 s equals 8210298412799 +
// 8334632937600, the distance between the two claim times.
TEST(Claims, ExtremeTimesDoNotOverflow) {
  auto claims = Claims::parse(R"({"uid":"u","rid":"r","exp":-8334632937600,"nbf":8210298412799})");
  ASSERT_TRUE(claims) << claims.error().to_string();
  const UtcTime max = at(UtcTime::kMaxSeconds, 999999999);
  const UtcTime min = at(UtcTime::kMinSeconds);
  EXPECT_TRUE(claims->verify(Audience::sfu, {INT64_MAX, 999999999}, max));
  EXPECT_EQ(claims->verify(Audience::sfu, {INT64_MIN, 0}, min).error().to_string(),
            "token is not yet valid; PT16544931350399S too early");
  auto expired = Claims::parse(R"({"uid":"u","rid":"r","exp":-8334632937600})");
  EXPECT_EQ(expired->verify(Audience::sfu, {}, max).error().to_string(),
            "token has expired; PT16544931350399.999999999S too late");
  EXPECT_FALSE(Claims::parse(R"({"uid":"u","rid":"r","exp":-8334632937601})"));
  // A value above the signed 64-bit range fails to parse.
  EXPECT_FALSE(Claims::parse(R"({"uid":"u","rid":"r","exp":18446744073709551615})"));
}

TEST(Claims, SubjectAndAudience) {
  const auto verify = [](std::string_view json, Audience aud) -> std::string {
    auto claims = Claims::parse(json);
    EXPECT_TRUE(claims) << json;
    auto r = claims->verify(aud, {}, at(0));
    return r ? "ok" : r.error().to_string();
  };
  // With no "sub" and no "aud", verify accepts. An empty "sub" list fails the subject check before
  // audience is looked at, and an empty "aud" list fails.
  EXPECT_EQ(verify(R"({"uid":"u","rid":"r"})", Audience::gateway), "ok");
  EXPECT_EQ(verify(R"({"uid":"u","rid":"r","sub":[]})", Audience::sfu), "token has invalid subject");
  EXPECT_EQ(verify(R"({"uid":"u","rid":"r","sub":"connect","aud":[]})", Audience::sfu),
            "token has invalid audience");
  EXPECT_EQ(verify(R"({"uid":"u","rid":"r","aud":["gateway","sfu"]})", Audience::sfu), "ok");
  EXPECT_EQ(verify(R"({"uid":"u","rid":"r","aud":"gateway"})", Audience::sfu), "token has invalid audience");

  // Without "aud", is_in_audience simply returns the given default.
  auto no_aud = Claims::parse(R"({"uid":"u","rid":"r"})");
  EXPECT_TRUE(no_aud->is_in_audience(Audience::sfu, true));
  EXPECT_FALSE(no_aud->is_in_audience(Audience::sfu, false));
}

TEST(Claims, UriFromAddress) {
  const auto uri = [](std::string_view json) {
    auto claims = Claims::parse(json);
    auto u = claims->uri();
    return u ? u->to_string() : std::string("none");
  };
  EXPECT_EQ(uri(R"({"uid":"u","rid":"r"})"), "none");
  EXPECT_EQ(uri(R"({"uid":"u","rid":"r","adr":"room-1.example.net:4433"})"), "https://room-1.example.net:4433/");
  EXPECT_EQ(uri(R"({"uid":"u","rid":"r","adr":"[::1]:443"})"), "https://[::1]:443/");
  EXPECT_EQ(uri(R"({"uid":"u","rid":"r","adr":"bad host:1"})"), "none");
  EXPECT_EQ(uri(R"({"uid":"u","rid":"r","adr":"host:99999"})"), "none");
  EXPECT_EQ(uri(R"({"uid":"u","rid":"r","adr":""})"), "none");
  // Host, port and scheme are split out; the host keeps no port.
  auto parsed = Claims::parse(R"({"uid":"u","rid":"r","adr":"h:1"})")->uri();
  EXPECT_EQ(parsed->host, "h");
  EXPECT_EQ(parsed->port, 1);
  EXPECT_EQ(parsed->scheme, "https");
}

// exp, nbf, tsp and pid are ignored. A single "r" and the list ["r"] differ, list order matters,
// and an empty tgs differs from none while a null tgs does not.
TEST(Claims, Similarity) {
  const auto similar = [](std::string_view a, std::string_view b) {
    return Claims::parse(a)->is_similar(*Claims::parse(b));
  };
  EXPECT_TRUE(similar(R"({"uid":"u","rid":"r","exp":1,"nbf":2,"tsp":3,"pid":4})", R"({"uid":"u","rid":"r"})"));
  EXPECT_FALSE(similar(R"({"uid":"u","rid":"r"})", R"({"uid":"u","rid":["r"]})"));
  EXPECT_FALSE(similar(R"({"uid":"u","rid":["a","b"]})", R"({"uid":"u","rid":["b","a"]})"));
  EXPECT_FALSE(similar(R"({"uid":"u","rid":"r","cid":"c"})", R"({"uid":"u","rid":"r"})"));
  EXPECT_FALSE(similar(R"({"uid":"u","rid":"r","tgs":[]})", R"({"uid":"u","rid":"r"})"));
  EXPECT_TRUE(similar(R"({"uid":"u","rid":"r","tgs":null})", R"({"uid":"u","rid":"r"})"));
}

}  // namespace
}  // namespace weft_common::token
