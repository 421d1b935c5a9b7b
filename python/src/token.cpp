/*
 * Exposes a token generator to Python. An access key string is parsed once into a key id and a
 * signing key, and the generator keeps both the original string and the parsed form, so signing
 * needs no further parsing. A freshly created key goes through the same parse path as a caller's
 * key. Parse failures surface as RavoError whose message starts with "invalid access key: ".
 */
#include "token.hpp"

#include "token/token.hpp"

namespace ravo_voice::token {

using weft_common::token::AccessKey;

// The key is taken by value so that, after a successful parse, the string can be moved into the
// generator; the parse reads it before that move.
RavoTokenGenerator RavoTokenGenerator::from_access_key(std::string access_key) {
  auto parsed = AccessKey::parse(access_key);
  // The parse error is wrapped in TokenGeneratorError so that the to_py_err overload at the end of
  // this file builds the message; no generator exists after this throw.
  if (!parsed) throw to_py_err(TokenGeneratorError{parsed.error()});
  return RavoTokenGenerator(std::move(access_key), std::move(*parsed));
}

// Routing the new key through from_access_key means it is checked by the same parser, so a parse
// failure would raise the same invalid access key error.
RavoTokenGenerator RavoTokenGenerator::generate() { return from_access_key(AccessKey::create()); }

std::string RavoTokenGenerator::sign(std::string_view payload) const {
  // Signs with the key id and signing key from the parsed access key. The payload string is passed
  // on unchanged, with no JSON check here.
  return weft_common::token::Token::sign(parsed_.key_id, parsed_.signing_key, payload);
}

namespace {

constexpr const char* kClassDoc = R"(RAVO token generator for creating authentication tokens.

The token generator creates JWT tokens for RAVO room authentication.
It can be created from an existing access key or generate a new one.

Security Note:
    Access keys are sensitive credentials. Never embed them in client code.
    Token generation should be performed on a secure server.

Example:
    ```python
    from ravo_voice import RavoTokenGenerator

    # Create from existing access key
    generator = RavoTokenGenerator.from_access_key("your-access-key")

    # Or generate a new one
    generator = RavoTokenGenerator.generate()

    # Create a token
    payload = '{"room": "test", "sub": "user1", ...}'
    token = generator.sign(payload)
    ```)";

constexpr const char* kFromAccessKeyDoc = R"(from_access_key(access_key)
--

Create a new token generator from an existing access key.

Args:
    access_key: A 44-character Base64 string containing the access key

Returns:
    A new token generator instance

Raises:
    RavoError: If the access key is invalid or malformed)";

constexpr const char* kGenerateDoc = R"(generate()
--

Create a new token generator with a freshly generated access key.

Returns:
    A new token generator instance with a randomly generated access key

Raises:
    RavoError: If key generation fails)";

constexpr const char* kSignDoc = R"(sign($self, payload)
--

Sign a token payload and return the complete JWT.

Args:
    payload: The JSON payload to sign (typically contains claims like room, sub, etc.)

Returns:
    A complete JWT string that can be used for RAVO room authentication)";

constexpr const char* kAccessKeyDoc = R"(Get the access key string.

The access key is a 44-character Base64 string that should be kept secret.)";

constexpr const char* kKeyIdDoc = R"(Get the key ID.

The key ID is embedded in generated tokens and is used to identify
which public key should be used for verification.)";

constexpr const char* kPublicKeyDoc = R"(Get the public key as a Base64-encoded string.

Hand this public key to the operator of the RAVO service so that it can verify
the tokens signed by this generator.)";

}  // namespace

const kit::Class& python_class(kit::tag<RavoTokenGenerator>) {
  // The class is built once on first use. Both constructors are static methods, and sign and
  // from_access_key take their arguments under the keyword names payload and access_key.
  static const kit::Class cls =
      kit::ClassBuilder<RavoTokenGenerator>("RavoTokenGenerator", kClassDoc)
          .static_method<"from_access_key", &RavoTokenGenerator::from_access_key, "access_key">(kFromAccessKeyDoc)
          .static_method<"generate", &RavoTokenGenerator::generate>(kGenerateDoc)
          .method<"sign", &RavoTokenGenerator::sign, "payload">(kSignDoc)
          .property<"access_key", &RavoTokenGenerator::access_key>(kAccessKeyDoc)
          .property<"key_id", &RavoTokenGenerator::key_id>(kKeyIdDoc)
          .property<"public_key", &RavoTokenGenerator::public_key>(kPublicKeyDoc)
          .build();
  return cls;
}

}  // namespace ravo_voice::token

namespace ravo_voice {

kit::PyErr to_py_err(const token::TokenGeneratorError& e) {
  // The prefix marks the failure as a bad key, and the parser's own text follows it.
  return error::new_python_exception("invalid access key: " + e.error.to_string());
}

}  // namespace ravo_voice
