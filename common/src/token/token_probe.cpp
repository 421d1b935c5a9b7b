// Test probe: lets the Python tests drive access keys and tokens.
// Reads one JSON request per line on stdin and writes one JSON reply per line.
//   {"op":"create_key"}                        -> {"key": text}
//   {"op":"parse_key","key":text}              -> {"key_id","public_key"} | {"error"}
//   {"op":"sign","payload":text,"kid":text|null,
//    "key":access key | "seed":hex | neither (unsigned)} -> {"token"}
//   {"op":"parse","token":text,"verify":"nothing"|"claims"|"signature"|"all",
//    "aud":"sfu"|"gateway","leeway":[s,ns],"allow_unsigned":bool,
//    "keys":{kid: hex seed | null},"now":[s,ns]} -> {"kid","claims"} | {"error","kind"}
//   {"op":"authorization","text":text} -> {"token"} | {"hello": JSON dump, "msgpack": hex} | {"error"}
//   {"op":"call","text":text}          -> {"msgpack": hex of the call} | {"error"}
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/json_input.hpp"
#include "codec/bytes.hpp"
#include "token/access_key.hpp"
#include "test_support/probe_io.hpp"
#include "token/token.hpp"

using nlohmann::json;
using namespace weft_common::token;
using weft_common::test_support::from_hex;

namespace {

// Decodes a hex seed into a signing key. Any length other than 32 bytes throws, and the handler
// passed to answer_json_lines in main turns that exception into a {"probe_error": message} reply.
SigningKey seed_key(const std::string& hex) {
  const auto seed = from_hex(hex);
  if (seed.size() != 32) throw std::runtime_error("seed must be 32 bytes");
  return SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// Writes a OneOrMany as a bare value when it holds one item and as a JSON array otherwise. Enum
// items are looked up in `names` by their numeric value, so each table must list names in enum
// value order (sfu = 0, gateway = 1). String items never read the table, which is why rid passes
// nullptr.
template <class T>
json one_or_many(const weft_common::one_or_many::OneOrMany<T>& v, const char* const* names) {
  const auto name = [&](const T& item) -> json {
    if constexpr (std::is_same_v<T, std::string>) return item;
    else return names[static_cast<int>(item)];
  };
  if (v.is_one()) return name(std::get<0>(v.value));
  json out = json::array();
  for (const auto& item : std::get<1>(v.value)) out.push_back(name(item));
  return out;
}

// Always writes all thirteen claims, with missing ones as null and times as whole seconds via
// seconds(). It adds a derived "uri" from Claims::uri, so the tests can check address parsing
// through the same reply.
json claims_json(const Claims& c) {
  static const char* const kSub[] = {"connect"};
  static const char* const kAud[] = {"sfu", "gateway"};
  const auto opt = [](const auto& o) -> json { return o ? json(*o) : json(nullptr); };
  const auto time = [](const std::optional<UtcTime>& t) -> json { return t ? json(t->seconds()) : json(nullptr); };
  json out;
  out["uid"] = c.uid;
  out["cid"] = opt(c.cid);
  out["rid"] = one_or_many(c.rid, nullptr);
  out["nsp"] = opt(c.nsp);
  out["adr"] = opt(c.adr);
  out["ups"] = opt(c.ups);
  out["sub"] = c.sub ? one_or_many(*c.sub, kSub) : json(nullptr);
  out["aud"] = c.aud ? one_or_many(*c.aud, kAud) : json(nullptr);
  out["exp"] = time(c.exp);
  out["nbf"] = time(c.nbf);
  out["tgs"] = opt(c.tgs);
  out["tsp"] = time(c.tsp);
  out["pid"] = opt(c.pid);
  const auto uri = c.uri();
  out["uri"] = uri ? json(uri->to_string()) : json(nullptr);
  return out;
}

// Encodes the value with the room API's msgpack writer into a byte vector, then returns the bytes
// as hex so the tests can compare them exactly.
template <class T>
std::string msgpack_hex(const T& value) {
  std::vector<std::uint8_t> bytes;
  weft_common::codec::VecSink sink(bytes);
  weft_common::api::weft::room::write_msgpack(sink, value);
  return weft_common::test_support::to_hex(bytes);
}

// Reads a [seconds, nanoseconds] pair; at() throws on a shorter array.
TimeSpan span_of(const json& j) { return TimeSpan{j.at(0).get<std::int64_t>(), j.at(1).get<std::uint32_t>()}; }

// Dispatches on "op". Each branch returns its result object or {"error": text}, and a missing
// required field throws from at().
json handle(const json& req) {
  const std::string op = req.at("op");
  if (op == "create_key") return {{"key", AccessKey::create()}};
  if (op == "parse_key") {
    auto key = AccessKey::parse(req.at("key").get<std::string>());
    if (!key) return {{"error", key.error().to_string()}};
    return {{"key_id", key->key_id}, {"public_key", key->public_key_text()}};
  }
  if (op == "sign") {
    std::optional<std::string> kid;
    // An absent kid and a null kid both mean no key id, so the header then carries no "kid".
    if (req.contains("kid") && !req["kid"].is_null()) kid = req["kid"].get<std::string>();
    // With neither "key" nor "seed" the token is signed by the unsigned key and gets "alg":"none";
    // "key" wins when both are present.
    SigningKey key = SigningKey::none();
    if (req.contains("key")) {
      auto parsed = AccessKey::parse(req["key"].get<std::string>());
      if (!parsed) return {{"error", parsed.error().to_string()}};
      key = parsed->signing_key;
    } else if (req.contains("seed")) {
      key = seed_key(req["seed"]);
    }
    const std::string payload = req.at("payload");
    return {{"token", Token::sign(kid ? std::optional<std::string_view>(*kid) : std::nullopt, key, payload)}};
  }
  if (op == "parse") {
    // Verify only points at this table, and the table lives until the end of this branch, past the
    // Token::parse call that reads it.
    KeyTable keys;
    if (req.contains("keys")) {
      for (const auto& [kid, seed] : req["keys"].items()) {
        // A null seed lists the key id with an unsigned key, which lets the tests see how a
        // verifier treats such an entry.
        keys.emplace(kid, seed.is_null() ? SigningKey::none() : seed_key(seed));
      }
    }
    // Any "aud" other than "gateway", including an absent one, means sfu.
    const Audience aud = req.value("aud", "sfu") == std::string("gateway") ? Audience::gateway : Audience::sfu;
    const TimeSpan leeway = req.contains("leeway") ? span_of(req["leeway"]) : TimeSpan{};
    const bool allow_unsigned = req.value("allow_unsigned", false);
    // Unknown modes leave the checks at Verify::Nothing.
    const std::string mode = req.value("verify", "nothing");
    Verify verify{Verify::Nothing{}};
    if (mode == "claims") verify.checks = Verify::ClaimsOnly{aud, leeway};
    if (mode == "signature") verify.checks = Verify::SignatureOnly{allow_unsigned, &keys};
    if (mode == "all") verify.checks = Verify::All{aud, allow_unsigned, leeway, &keys};
    std::optional<UtcTime> now;
    // Without "now", Token::parse reads the system clock when it runs claims checks.
    if (req.contains("now")) now = UtcTime::from_unix(req["now"].at(0), req["now"].at(1));
    auto token = Token::parse(req.at("token").get<std::string>(), verify, now);
    // "kind" is the enum's numeric value in declaration order, so Format is 0 and Expired is 10.
    if (!token) return {{"error", token.error().to_string()}, {"kind", static_cast<int>(token.error().kind())}};
    return {{"kid", token->key_id ? json(*token->key_id) : json(nullptr)}, {"claims", claims_json(token->claims)}};
  }
  if (op == "authorization") {
    using weft_common::api::weft::room::Authorization;
    using weft_common::api::weft::room::HelloRoom;
    auto auth = Authorization::deserialize(req.at("text").get<std::string>());
    if (!auth) return {{"error", auth.error().to_string()}};
    // An authorization text holds either a bare token string or a HelloRoom.
    if (auth->is_token()) return {{"token", std::get<std::string>(auth->value)}};
    const auto& hello = std::get<HelloRoom>(auth->value);
    auto dump = weft_common::api::weft::room::hello_to_json(hello);
    if (!dump) return {{"error", dump.error().to_string()}};
    // A hello is returned twice, as its JSON dump and as msgpack hex.
    return {{"hello", *dump}, {"msgpack", msgpack_hex(hello)}};
  }
  if (op == "call") {
    auto call = weft_common::api::weft::room::deserialize_call(req.at("text").get<std::string>());
    if (!call) return {{"error", call.error().to_string()}};
    return {{"msgpack", msgpack_hex(*call)}};
  }
  return {{"error", "unknown op " + op}};
}

}  // namespace

int main() {
  weft_common::test_support::answer_json_lines(
      handle, [](const std::exception& e) { return json{{"probe_error", e.what()}}; });
  return 0;
}
