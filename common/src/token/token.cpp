/*
 * Reads and writes compact tokens of three URL-safe Base64 parts joined by dots: a JSON header,
 * the claims, and an Ed25519 signature or nothing. Token::sign writes the header by hand, encodes
 * header and claim bytes, and signs the text up to the second dot. Token::parse splits at the
 * first and last dot, reads the header, and checks the signature against the KeyTable entry named
 * by kid when Verify asks. Only then does it read the claims and hand them to Verify for subject,
 * audience and time checks. Reader failures in Header::parse and Claims::parse become Json errors.
 */
#include "token/token.hpp"

#include "json/writer.hpp"

namespace weft_common::token {
namespace {

using json::Reader;

// The message given for any malformed sub, aud or rid value, whichever part of it is wrong.
constexpr const char* kUntaggedOneOrMany = "data did not match any variant of untagged enum OneOrMany";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

[[noreturn]] void duplicate(std::string_view field) {
  Reader::custom("duplicate field `" + std::string(field) + "`");
}

[[noreturn]] void missing(std::string_view field) {
  Reader::custom("missing field `" + std::string(field) + "`");
}

// A null value gives nullopt; any other value must be a string.
std::optional<std::string> read_optional_string(Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string("a string");
}

// The reader is given the UtcTime range, so from_unix only receives seconds inside it.
std::optional<UtcTime> read_optional_time(Reader& r) {
  if (r.read_null()) return std::nullopt;
  const std::int64_t s =
      r.read_signed(UtcTime::kMinSeconds, UtcTime::kMaxSeconds, "a unix timestamp in seconds");
  return UtcTime::from_unix(s);
}

// OneOrMany of an enumeration given by its JSON names: the single name first,
// then an array of names; anything else is the untagged-enum failure.
template <class T, class Names>
OneOrMany<T> read_one_or_many(Reader& r, const Names& names) {
  // The value is read whole first so it can be matched in two ways. A known name gives one value,
  // an array of known names gives many, and an empty array gives an empty list. An unknown name,
  // an unknown entry or any other kind of value fails with kUntaggedOneOrMany.
  const json::Value v = r.parse_value();
  const auto item = [&](const json::Value& e) -> std::optional<T> {
    if (e.kind != json::Value::Kind::String) return std::nullopt;
    for (const auto& [name, value] : names) {
      if (e.string == name) return value;
    }
    return std::nullopt;
  };
  if (auto one = item(v)) return OneOrMany<T>{*one};
  if (v.kind == json::Value::Kind::Array) {
    std::vector<T> many;
    for (const auto& e : v.array) {
      auto entry = item(e);
      if (!entry) Reader::custom(kUntaggedOneOrMany);
      many.push_back(*entry);
    }
    return OneOrMany<T>{std::move(many)};
  }
  Reader::custom(kUntaggedOneOrMany);
}

// The same shape for free text: one string or an array of strings, with any other value or entry
// failing.
OneOrMany<std::string> read_text_one_or_many(Reader& r) {
  const json::Value v = r.parse_value();
  if (v.kind == json::Value::Kind::String) return OneOrMany<std::string>{v.string};
  if (v.kind == json::Value::Kind::Array) {
    std::vector<std::string> many;
    for (const auto& e : v.array) {
      if (e.kind != json::Value::Kind::String) Reader::custom(kUntaggedOneOrMany);
      many.push_back(e.string);
    }
    return OneOrMany<std::string>{std::move(many)};
  }
  Reader::custom(kUntaggedOneOrMany);
}

constexpr std::pair<std::string_view, Subject> kSubjects[] = {{"connect", Subject::connect}};
constexpr std::pair<std::string_view, Audience> kAudiences[] = {{"sfu", Audience::sfu},
                                                                {"gateway", Audience::gateway}};

// Runs a whole-text reader, turning its failure into a value.
template <class T, class F>
Expected<T, json::Error> read_text(std::string_view text, F&& read) {
  // read_whole is given both out-parameters, and its boolean result picks which one is returned.
  T value;
  json::Error error;
  if (!json::read_whole(text, read, &value, &error)) return unexpected(std::move(error));
  return value;
}

// Every token part is URL-safe Base64 without padding; the decode error is kept inside the
// TokenError for its message.
Expected<std::vector<std::uint8_t>, TokenError> decode_part(std::string_view part) {
  auto bytes = base64::decode(part, base64::Alphabet::UrlSafe, base64::Padding::None);
  if (!bytes) return unexpected(TokenError::base64(bytes.error()));
  return std::move(bytes).value();
}

}  // namespace

std::string TokenError::to_string() const {
  switch (kind_) {
    case Kind::Format:
      return "token is not formatted correctly";
    case Kind::Base64:
      // Puts the Base64 detail in brackets, as in "token contains invalid base64 encoding (invalid
      // padding)".
      return "token contains invalid base64 encoding (" +
             (base64_error() ? base64_error()->to_string() : std::string()) + ")";
    case Kind::Json:
      return "token contains invalid json (" + (json_error() ? json_error()->to_string() : std::string()) + ")";
    case Kind::UnsupportedAlgorithm:
      return "algorithm used for signing the token is not supported";
    case Kind::MissingKeyId:
      return "key id missing in token header";
    case Kind::UnknownKeyId:
      return "token with unknown key id";
    case Kind::InvalidSignature:
      return "token has invalid signature";
    case Kind::InvalidSubject:
      return "token has invalid subject";
    case Kind::InvalidAudience:
      return "token has invalid audience";
    case Kind::NotYetValid:
      // A token 30.5 s early reads "token is not yet valid; PT30.5S too early".
      return "token is not yet valid; " + (span() ? span()->to_string() : std::string()) + " too early";
    case Kind::Expired:
      return "token has expired; " + (span() ? span()->to_string() : std::string()) + " too late";
  }
  return "token error";
}

Expected<Header, json::Error> Header::parse(std::string_view text) {
  return read_text<Header>(text, [](Reader& r) {
    Header header;
    bool have_alg = false, have_kid = false;
    r.read_map("struct Header", [&](Reader::Map& map) {
      // Unknown keys are skipped. alg must appear once and be none or EdDSA; kid may appear once
      // and may be null, which leaves header.kid empty.
      while (auto key = map.next_key()) {
        map.value();
        if (*key == "alg") {
          if (have_alg) duplicate("alg");
          const std::string name = r.positioned([&] {
            std::string n = r.read_string("variant identifier");
            if (n != "none" && n != "EdDSA") {
              Reader::custom("unknown variant `" + n + "`, expected `none` or `EdDSA`");
            }
            return n;
          });
          header.alg = name == "EdDSA" ? Algorithm::EdDSA : Algorithm::none;
          have_alg = true;
        } else if (*key == "kid") {
          if (have_kid) duplicate("kid");
          header.kid = read_optional_string(r);
          have_kid = true;
        } else {
          r.ignore_value();
        }
      }
      // Only alg is required; a header without kid parses, and fails later only where a signature
      // is checked.
      if (!have_alg) missing("alg");
    });
    return header;
  });
}

Expected<Claims, json::Error> Claims::parse(std::string_view text) {
  return read_text<Claims>(text, [](Reader& r) {
    Claims c;
    // One flag per claim, in declaration order, against repeats.
    enum { UID, CID, RID, NSP, ADR, UPS, SUB, AUD, EXP, NBF, TGS, TSP, PID, COUNT };
    static constexpr std::string_view kNames[COUNT] = {"uid", "cid", "rid", "nsp", "adr", "ups", "sub",
                                                       "aud", "exp", "nbf", "tgs", "tsp", "pid"};
    bool seen[COUNT] = {};
    r.read_map("struct Claims", [&](Reader::Map& map) {
      while (auto key = map.next_key()) {
        // A scan of kNames finds the claim; -1 marks an unknown key, which the default branch
        // skips.
        int field = -1;
        for (int i = 0; i < COUNT; ++i) {
          if (*key == kNames[i]) field = i;
        }
        // A repeat is refused before its value is read, so the first occurrence is never
        // overwritten.
        if (field >= 0 && seen[field]) duplicate(kNames[field]);
        map.value();
        if (field >= 0) seen[field] = true;
        switch (field) {
          case UID: c.uid = r.read_string("a string"); break;
          case CID: c.cid = read_optional_string(r); break;
          case RID: c.rid = read_text_one_or_many(r); break;
          case NSP: c.nsp = read_optional_string(r); break;
          case ADR: c.adr = read_optional_string(r); break;
          case UPS: c.ups = read_optional_string(r); break;
          case SUB:
            // A null sub, aud or tgs leaves the claim absent, unlike an empty array, which sets an
            // empty list.
            if (!r.read_null()) c.sub = read_one_or_many<Subject>(r, kSubjects);
            break;
          case AUD:
            if (!r.read_null()) c.aud = read_one_or_many<Audience>(r, kAudiences);
            break;
          case EXP: c.exp = read_optional_time(r); break;
          case NBF: c.nbf = read_optional_time(r); break;
          case TGS:
            if (!r.read_null()) {
              std::vector<std::string> tags;
              r.read_seq("a sequence", [&](Reader::Seq& seq) {
                while (seq.next()) tags.push_back(r.read_string("a string"));
              });
              c.tgs = std::move(tags);
            }
            break;
          case TSP: c.tsp = read_optional_time(r); break;
          case PID:
            // pid accepts 0..4294967295 and is then converted to api::PeerId.
            if (!r.read_null()) c.pid = static_cast<api::PeerId>(r.read_unsigned(UINT32_MAX, "u32"));
            break;
          default: r.ignore_value();
        }
      }
      // Only uid and rid are required; every other claim is optional.
      if (!seen[UID]) missing("uid");
      if (!seen[RID]) missing("rid");
    });
    return c;
  });
}

Expected<void, TokenError> Claims::verify(Audience audience, TimeSpan leeway,
                                          std::optional<UtcTime> now) const {
  // A given now fixes the clock; otherwise the system clock is read once, so both time checks use
  // one instant.
  const UtcTime current = now ? *now : UtcTime::now();
  // "connect" is the only subject, so a present subject passes unless it is
  // a list without entries.
  if (sub && sub->is_empty_list()) return unexpected(TokenError(TokenError::Kind::InvalidSubject));
  if (aud && !aud->contains(audience)) return unexpected(TokenError(TokenError::Kind::InvalidAudience));
  if (nbf) {
    // nbf passes while it lies at most leeway ahead; exp fails once it lies leeway or more behind.
    // With a 30 s leeway, nbf 30 s ahead passes, but exp 30 s behind gives late {30, 0} and fails.
    const TimeSpan early = *nbf - current;
    if (early > leeway) return unexpected(TokenError::not_yet_valid(early));
  }
  if (exp) {
    const TimeSpan late = current - *exp;
    if (late >= leeway) return unexpected(TokenError::expired(late));
  }
  return {};
}

bool Claims::is_in_audience(Audience audience, bool default_answer) const {
  return aud ? aud->contains(audience) : default_answer;
}

std::optional<uri::Uri> Claims::uri() const {
  if (!adr) return std::nullopt;
  return uri::Uri::parse("https://" + *adr);
}

// Compares every claim except the times exp, nbf and tsp and the pid.
bool Claims::is_similar(const Claims& o) const {
  return uid == o.uid && cid == o.cid && rid == o.rid && nsp == o.nsp && adr == o.adr &&
         ups == o.ups && sub == o.sub && aud == o.aud && tgs == o.tgs;
}

Expected<void, TokenError> Verify::verify_claims(const Claims& claims, std::optional<UtcTime> now) const {
  if (const auto* c = std::get_if<ClaimsOnly>(&checks)) return claims.verify(c->audience, c->leeway, now);
  if (const auto* a = std::get_if<All>(&checks)) return claims.verify(a->audience, a->leeway, now);
  // Any other alternative of checks asks for no claim checks and always passes.
  return {};
}

std::string Token::sign(std::optional<std::string_view> key_id, const SigningKey& key,
                        std::span<const std::uint8_t> claims) {
  std::string header;
  header.reserve(128);
  // The header JSON is written by hand with alg first; kid is added only when given, quoted by the
  // JSON writer.
  header += "{\"alg\":";
  header += key.is_none() ? "\"none\"" : "\"EdDSA\"";
  if (key_id) {
    header += ",\"kid\":";
    json::append_quoted(header, *key_id);
  }
  header += "}";

  std::string text = base64::encode(bytes_of(header), base64::Alphabet::UrlSafe, base64::Padding::None);
  text += '.';
  text += base64::encode(claims, base64::Alphabet::UrlSafe, base64::Padding::None);
  // An unsigned token keeps its second dot and an empty third part, so it still has three parts.
  std::string signature;
  if (!key.is_none()) {
    // The signature covers the Base64 header and claims with the dot between them, the same bytes
    // parse verifies as signing_input.
    const auto sig = key.sign(bytes_of(text));
    signature = base64::encode(sig, base64::Alphabet::UrlSafe, base64::Padding::None);
  }
  text += '.';
  text += signature;
  return text;
}

std::string Token::sign(std::optional<std::string_view> key_id, const SigningKey& key,
                        std::string_view claims) {
  return sign(key_id, key, bytes_of(claims));
}

Expected<Token, TokenError> Token::parse(std::string text, const Verify& checks,
                                         std::optional<UtcTime> now) {
  // With fewer than two dots the text is a Format error; extra dots fall into the claims part,
  // which then fails as an invalid Base64 symbol.
  const auto last = text.rfind('.');
  const auto first = text.find('.');
  if (last == std::string::npos || first == last) return unexpected(TokenError(TokenError::Kind::Format));
  const std::string_view all(text);
  const std::string_view header_part = all.substr(0, first);
  const std::string_view claims_part = all.substr(first + 1, last - first - 1);
  const std::string_view signature_part = all.substr(last + 1);
  const std::string_view signing_input = all.substr(0, last);

  // The header is decoded and read for every kind of check, so a malformed header is refused even
  // when no signature is checked.
  auto header_bytes = decode_part(header_part);
  if (!header_bytes) return unexpected(std::move(header_bytes).error());
  auto header = Header::parse(text_of(*header_bytes));
  if (!header) return unexpected(TokenError::json(std::move(header).error()));

  // keys and allow_unsigned come from whichever of SignatureOnly and All is held; any other
  // alternative leaves the signature part undecoded.
  const KeyTable* keys = nullptr;
  bool allow_unsigned = false;
  if (const auto* s = std::get_if<Verify::SignatureOnly>(&checks.checks)) {
    keys = s->keys;
    allow_unsigned = s->allow_unsigned;
  } else if (const auto* a = std::get_if<Verify::All>(&checks.checks)) {
    keys = a->keys;
    allow_unsigned = a->allow_unsigned;
  }
  const bool check_signature = std::holds_alternative<Verify::SignatureOnly>(checks.checks) ||
                               std::holds_alternative<Verify::All>(checks.checks);
  if (check_signature) {
    auto signature = decode_part(signature_part);
    if (!signature) return unexpected(std::move(signature).error());
    // An alg of none passes only when unsigned tokens are allowed.
    if (header->alg == Algorithm::none) {
      if (!allow_unsigned) return unexpected(TokenError(TokenError::Kind::UnsupportedAlgorithm));
    } else {
      // A missing key id is an unknown one: there is no key to check against.
      const SigningKey* key = nullptr;
      // A missing kid, a null key table, an unknown kid and a kid mapped to a none key all end as
      // UnknownKeyId.
      if (header->kid && keys) {
        const auto it = keys->find(*header->kid);
        if (it != keys->end() && !it->second.is_none()) key = &it->second;
      }
      if (!key) return unexpected(TokenError(TokenError::Kind::UnknownKeyId));
      if (!key->verify(bytes_of(signing_input), *signature)) {
        return unexpected(TokenError(TokenError::Kind::InvalidSignature));
      }
    }
  }

  // Under a signature check, claims are decoded only after the signature passes, so a token with a
  // bad signature never has its claims read.
  auto claims_bytes = decode_part(claims_part);
  if (!claims_bytes) return unexpected(std::move(claims_bytes).error());
  auto claims = Claims::parse(text_of(*claims_bytes));
  if (!claims) return unexpected(TokenError::json(std::move(claims).error()));

  // Claim checks run last, and only for ClaimsOnly and All.
  if (auto checked = checks.verify_claims(*claims, now); !checked) return unexpected(checked.error());

  // The token keeps the original text, moved in, together with the header's kid and the parsed
  // claims.
  Token token{std::move(header->kid), std::move(claims).value(), std::move(text)};
  return token;
}

}  // namespace weft_common::token
