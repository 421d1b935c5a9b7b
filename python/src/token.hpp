#pragma once
// RavoTokenGenerator, the Python face of access keys and token signing for
// server-side programs: it holds one access key with its key id and Ed25519
// signing key, and signs the caller's claims text into a compact EdDSA JWS.
//
// Immutable after creation, so any thread may use one. The access key text
// is a secret: it is kept only here, handed out only by `access_key`, and
// never appears in an error text.
//
// Errors: a bad key raises RavoError "invalid access key: {}" with the
// token error's text; nothing else fails once the arguments are of the
// right types.

#include <string>
#include <string_view>

#include "error.hpp"
#include "kit/class.hpp"
#include "token/access_key.hpp"

namespace ravo_voice::token {

// Why an access key was refused.
struct TokenGeneratorError {
  weft_common::token::TokenError error;
};

class RavoTokenGenerator {
 public:
  static RavoTokenGenerator from_access_key(std::string access_key);
  static RavoTokenGenerator generate();

  // header.payload.signature, base64url without padding; the header is
  // {"alg":"EdDSA","kid":key_id}, the payload the UTF-8 text as given.
  std::string sign(std::string_view payload) const;

  const std::string& access_key() const { return access_key_; }
  const std::string& key_id() const { return parsed_.key_id; }
  // 32 bytes in base64url without padding: 43 characters.
  std::string public_key() const { return parsed_.public_key_text(); }

 private:
  RavoTokenGenerator(std::string access_key, weft_common::token::AccessKey parsed)
      : access_key_(std::move(access_key)), parsed_(std::move(parsed)) {}

  std::string access_key_;
  weft_common::token::AccessKey parsed_;
};

const kit::Class& python_class(kit::tag<RavoTokenGenerator>);

}  // namespace ravo_voice::token

namespace ravo_voice {

// RavoError "invalid access key: {}".
kit::PyErr to_py_err(const token::TokenGeneratorError& e);

}  // namespace ravo_voice
