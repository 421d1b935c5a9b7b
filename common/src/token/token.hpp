#pragma once
// Access tokens: compact JSON Web Tokens signed with Ed25519 ("EdDSA") or
// unsigned ("none").
//
// Text: base64url (no padding) of the header JSON, ".", of the claims JSON
// exactly as the signer was given it, ".", of the 64-byte signature (empty for
// "none"). The signature covers the text up to the last ".".
//
// The room client parses tokens with Verify::Nothing to read the audience and
// address claims; a holder of the issuers' public keys verifies signatures
// and claims with the other Verify variants. The token generator signs a
// caller's claims text with Token::sign without looking into it.
//
// Errors are TokenError values; a key's or token's bytes never appear in
// their texts. Every function here is pure (Claims::verify reads the system
// clock only when no time is given); any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/peer_id.hpp"
#include "expected.hpp"
#include "json/reader.hpp"
#include "one_or_many.hpp"
#include "token/base64.hpp"
#include "token/signing_key.hpp"
#include "token/time.hpp"
#include "uri.hpp"

namespace weft_common::token {

using one_or_many::OneOrMany;

enum class Subject : std::uint8_t { connect = 0 };
enum class Audience : std::uint8_t { sfu = 0, gateway = 1 };

class TokenError {
 public:
  enum class Kind : std::uint8_t {
    Format,                // "token is not formatted correctly"
    Base64,                // "token contains invalid base64 encoding ({})"
    Json,                  // "token contains invalid json ({})"
    UnsupportedAlgorithm,  // "algorithm used for signing the token is not supported"
    MissingKeyId,          // "key id missing in token header" (never produced here)
    UnknownKeyId,          // "token with unknown key id"
    InvalidSignature,      // "token has invalid signature"
    InvalidSubject,        // "token has invalid subject"
    InvalidAudience,       // "token has invalid audience"
    NotYetValid,           // "token is not yet valid; {} too early"
    Expired,               // "token has expired; {} too late"
  };

  TokenError() : kind_(Kind::Format) {}
  explicit TokenError(Kind kind) : kind_(kind) {}
  static TokenError base64(base64::DecodeError e) { return TokenError(Kind::Base64, e); }
  static TokenError json(json::Error e) { return TokenError(Kind::Json, std::move(e)); }
  static TokenError not_yet_valid(TimeSpan early) { return TokenError(Kind::NotYetValid, early); }
  static TokenError expired(TimeSpan late) { return TokenError(Kind::Expired, late); }

  Kind kind() const { return kind_; }
  // The decoder's or reader's error for Base64 and Json; the span for
  // NotYetValid and Expired.
  const base64::DecodeError* base64_error() const { return std::get_if<base64::DecodeError>(&cause_); }
  const json::Error* json_error() const { return std::get_if<json::Error>(&cause_); }
  const TimeSpan* span() const { return std::get_if<TimeSpan>(&cause_); }

  std::string to_string() const;

 private:
  using Cause = std::variant<std::monostate, base64::DecodeError, json::Error, TimeSpan>;
  TokenError(Kind kind, Cause cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  Cause cause_;
};

// The token header: {"alg": "none"|"EdDSA", "kid": key id or null}.
struct Header {
  Algorithm alg = Algorithm::none;
  std::optional<std::string> kid;

  // Other members are skipped; "alg" is required; a repeated "alg" or "kid"
  // fails; only whitespace may follow the object.
  static Expected<Header, json::Error> parse(std::string_view json);
};

// The thirteen claims, in declaration order. Times are whole seconds since
// the epoch in JSON.
struct Claims {
  std::string uid;
  std::optional<std::string> cid;  // customer
  OneOrMany<std::string> rid;
  std::optional<std::string> nsp;
  std::optional<std::string> adr;  // room server address, "host:port"
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<UtcTime> exp;
  std::optional<UtcTime> nbf;
  std::optional<std::vector<std::string>> tgs;
  std::optional<UtcTime> tsp;
  std::optional<api::PeerId> pid;

  // Reads the claims JSON. "uid" and "rid" are required, the others may be
  // missing or null; unknown members are skipped, repeated ones fail.
  static Expected<Claims, json::Error> parse(std::string_view json);

  // Subject, audience, not-before and expiry checks, in that order: valid
  // from nbf - leeway (inclusive) to exp + leeway (exclusive). `now` absent:
  // the system clock.
  Expected<void, TokenError> verify(Audience audience, TimeSpan leeway,
                                    std::optional<UtcTime> now = std::nullopt) const;
  // Whether "aud" names `audience`; `default_answer` when there is no "aud".
  bool is_in_audience(Audience audience, bool default_answer) const;
  // "https://" + adr as a URI; nullopt without "adr" or when it does not parse.
  std::optional<uri::Uri> uri() const;
  // Equal uid, cid, rid, nsp, adr, ups, sub, aud and tgs (exp, nbf, tsp and
  // pid are not compared).
  bool is_similar(const Claims& other) const;
};

// Key table of a verifier: key id -> key (only its public half is used).
using KeyTable = std::map<std::string, SigningKey, std::less<>>;

// What Token::parse checks. The key table is borrowed and must outlive the
// Verify value.
struct Verify {
  struct Nothing {};
  struct ClaimsOnly {
    Audience audience;
    TimeSpan leeway;
  };
  struct SignatureOnly {
    bool allow_unsigned;
    const KeyTable* keys;
  };
  struct All {
    Audience audience;
    bool allow_unsigned;
    TimeSpan leeway;
    const KeyTable* keys;
  };
  std::variant<Nothing, ClaimsOnly, SignatureOnly, All> checks;

  // The claims checks of ClaimsOnly and All; the others accept.
  Expected<void, TokenError> verify_claims(const Claims& claims,
                                           std::optional<UtcTime> now = std::nullopt) const;
};

struct Token {
  std::optional<std::string> key_id;  // the header's "kid"
  Claims claims;
  std::string text;  // the whole token text as given to parse

  // Signs `claims` (taken unchanged, never inspected) with `key`: "alg" from
  // the key, "kid" when a key id is given. Cannot fail.
  static std::string sign(std::optional<std::string_view> key_id, const SigningKey& key,
                          std::span<const std::uint8_t> claims);
  static std::string sign(std::optional<std::string_view> key_id, const SigningKey& key,
                          std::string_view claims);

  // Splits, decodes and checks a token text; the first failing step decides
  // the error. `now` absent: the system clock, read only for claims checks.
  static Expected<Token, TokenError> parse(std::string text, const Verify& checks,
                                           std::optional<UtcTime> now = std::nullopt);
};

}  // namespace weft_common::token
