// Access tokens and access keys as texts from outside: the whole token with
// each kind of check, and its header and claims JSON alone. Claims that read
// are signed and read back: the token must verify and carry the same claims.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "token/access_key.hpp"
#include "token/token.hpp"

namespace {

using namespace weft_common::token;

const SigningKey& test_key() {
  static const SigningKey key = [] {
    std::array<std::uint8_t, SigningKey::kSeedSize> seed{};
    seed.fill(0x5A);
    return SigningKey::from_seed(seed);
  }();
  return key;
}

const KeyTable& key_table() {
  static const KeyTable keys{{"fuzz", test_key()}, {"none", SigningKey::none()}};
  return keys;
}

bool same_claims(const Claims& a, const Claims& b) {
  return a.is_similar(b) && a.exp == b.exp && a.nbf == b.nbf && a.tsp == b.tsp && a.pid == b.pid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto now = UtcTime::from_unix(1000000, 0);
  const Verify checks[] = {
      {Verify::Nothing{}},
      {Verify::All{Audience::sfu, true, TimeSpan::from_seconds(60), &key_table()}},
  };
  for (const Verify& verify : checks) {
    if (auto token = Token::parse(text, verify, now)) {
      FUZZ_CHECK(token->text == text);
      (void)token->claims.uri();
    } else {
      (void)token.error().to_string();
    }
  }
  if (auto key = AccessKey::parse(text); !key) (void)key.error().to_string();
  if (auto header = Header::parse(text); !header) (void)header.error().to_string();

  auto claims = Claims::parse(text);
  if (!claims) {
    (void)claims.error().to_string();
    return 0;
  }
  (void)claims->uri();
  (void)claims->verify(Audience::gateway, TimeSpan::from_seconds(5), now);
  const Verify signature{Verify::SignatureOnly{false, &key_table()}};
  const std::string signed_token = Token::sign("fuzz", test_key(), text);
  auto back = Token::parse(signed_token, signature, now);
  FUZZ_CHECK(back.has_value() && back->key_id == "fuzz" && same_claims(back->claims, *claims));
  return 0;
}
