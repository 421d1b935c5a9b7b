/*
 * Carries out the connect manager's single attempt. run() parses the room's stored token without
 * checking its signature, then loops. Each pass either opens the session through the room's pool
 * (connect_to_sfu) or trades the current token at the gateway (connect_to_gateway), which writes
 * the answer back into the room's hello before parsing it. The counters attempts_, sfu_attempts_
 * and hard_failures_ are shared by all three: hard() raises hard_failures_, a successful opening
 * zeroes all three, and a gateway answer zeroes sfu_attempts_. Every room and pool reference is a
 * weak pointer, locked only briefly and never held across an await except the pool during an
 * opening.
 */
#include "connect.hpp"

#include "log.hpp"
#include "runtime/spawn.hpp"

namespace weft_client_lib::connect {

using weft_common::unexpected;
using weft_common::api::weft::room::HelloRoom;
using weft_common::token::Audience;
using weft_common::token::Token;
using weft_common::token::Verify;
namespace log = weft_common::log;

namespace {
constexpr std::string_view kLogTarget = "weft_client_lib::connect";
// The join parameter read for TLS options in the constructor and stripped from every hello that is
// sent.
constexpr const char* kInternal = "__internal";

// The signature is not verified here; the claims only choose the road, and the servers judge the
// token itself.
Expected<Token, weft_common::token::TokenError> parse_unchecked(std::string text) {
  return Token::parse(std::move(text), Verify{Verify::Nothing{}});
}

// The request with the gateway kept alive in the task, so that a time limit
// may leave the request behind while it winds down.
Task<Expected<std::string, gateway::GatewayError>> request_token(std::shared_ptr<const gateway::Gateway> gateway,
                                                                 std::string token) {
  co_return co_await gateway->request_token(std::move(token));
}
}  // namespace

ConnectManager::ConnectManager(const std::shared_ptr<room::Room>& room, std::optional<weft_common::uri::Uri> gateway,
                               weft_common::api::weft::room::UserData user_data)
    : room_(room), gateway_(std::move(gateway)), user_data_(std::move(user_data)) {
  auto hello = room->hello();
  const auto& parameters = hello->parameters;
  if (parameters.is_object()) {
    if (auto it = parameters.find(kInternal); it != parameters.end()) {
      options_ = weft_common::quic::connect::ConnectOptions::from_json(*it);
    }
  }
}

// Example with the token's audience holding both "sfu" and "gateway": sfu_attempts_ 0, 1 and 2 go
// direct, and at 3 the first test returns false, so run() asks the gateway. A token admitting only
// "sfu" never passes the first test and so always goes direct.
bool ConnectManager::should_contact_sfu(const weft_common::token::Claims& claims) const {
  if (sfu_attempts_ >= kMaxSfuAttempts && claims.is_in_audience(Audience::gateway, true)) return false;
  return claims.is_in_audience(Audience::sfu, false) && claims.cid.has_value() && claims.uri().has_value();
}

// When the room is gone, the copy stays a default-constructed hello; only an object's "__internal"
// key is erased.
HelloRoom ConnectManager::get_cleaned_up_hello() const {
  HelloRoom copy;
  if (auto room = room_.lock()) copy = *room->hello();
  if (copy.parameters.is_object()) copy.parameters.erase(kInternal);
  return copy;
}

Task<Expected<connection_pool::OpenedSession, ConnectFailure>> ConnectManager::run() {
  // Counted before anything can fail, so every failure reports the count including this attempt.
  ++attempts_;
  std::string text;
  {
    // The lock lives only in this block, so no strong room reference is held across the awaits
    // below.
    auto room = room_.lock();
    if (!room) co_return unexpected(hard(room::RoomError::abandoned().text()));
    text = room->hello()->token;
  }
  auto token = parse_unchecked(std::move(text));
  if (!token) co_return unexpected(hard("invalid initial token"));

  if (options_ && options_->allow_invalid_certificates) {
    log::write(kLogTarget, log::Level::Warn,
               "TLS certificate validation disabled; ensure you trust the server certificate");
  }
  if (options_ && options_->allow_invalid_hostnames) {
    log::write(kLogTarget, log::Level::Warn,
               "TLS hostname validation disabled; ensure you trust the server name/endpoint");
  }

  Token current = std::move(*token);
  // With kMaxGatewayRounds at 3, the gateway is asked at rounds 0, 1 and 2; a fourth pass that
  // still finds no direct road fails softly after three requests.
  for (std::uint64_t rounds = 0;; ++rounds) {
    if (should_contact_sfu(current.claims)) co_return co_await connect_to_sfu(current.claims);
    // A gateway that keeps handing out tokens for itself ends the attempt,
    // so that the back-off and the attempt count apply to it.
    if (rounds == kMaxGatewayRounds) co_return unexpected(failed("gateway returned no room server"));
    auto outcome = co_await connect_to_gateway(current);
    // A gateway failure ends the attempt as it stands; hard ones were already counted when they
    // were made.
    if (auto* failure = std::get_if<ConnectFailure>(&outcome)) co_return unexpected(std::move(*failure));
    current = std::get<Token>(std::move(outcome));
  }
}

Task<Expected<connection_pool::OpenedSession, ConnectFailure>> ConnectManager::connect_to_sfu(
    const weft_common::token::Claims& claims) {
  // Both dereferences rest on should_contact_sfu having required the address URI and the "cid"
  // claim.
  auto uri = *claims.uri();
  // Counted before the pool is even looked up, so "closed" failures also advance toward
  // kMaxSfuAttempts.
  ++sfu_attempts_;
  log::write(kLogTarget, log::Level::Debug, "connecting to sfu; attempt: ", sfu_attempts_);
  std::string customer = *claims.cid;

  std::shared_ptr<connection_pool::ConnectionPool> pool;
  if (auto room = room_.lock()) pool = room->pool().lock();
  if (!pool) co_return unexpected(hard("closed"));

  HelloRoom hello = get_cleaned_up_hello();
  // The cycle's filtered user data replaces whatever the stored hello carries.
  hello.user_data = user_data_;
  connection_pool::ConnectionKey key{std::move(uri), std::move(customer), options_};
  // An empty outer result means the 5-second limit ran out, a soft failure; the inner result is
  // the pool's own answer.
  auto opened = co_await weft_common::runtime::with_timeout(
      connection_pool::ConnectionPool::open_session(pool, std::move(key), std::move(hello)), kConnectTimeout);
  if (!opened) co_return unexpected(failed("connect timeout"));
  auto& result = *opened;
  if (!result) {
    const auto& error = result.error();
    // A room that refused the opening is the only pool error counted as hard.
    if (error.kind == connection_pool::ConnectionPoolError::Kind::OpenRoomRejected) {
      co_return unexpected(hard(error.text()));
    }
    co_return unexpected(failed(error.text()));
  }
  // Success clears all counters so the next cycle starts fresh.
  attempts_ = sfu_attempts_ = hard_failures_ = 0;
  co_return std::move(*result);
}

Task<ConnectManager::GatewayOutcome> ConnectManager::connect_to_gateway(const Token& current) {
  // Hard, since asking again cannot help: either the token does not admit the gateway or no
  // gateway address was given.
  if (!current.claims.is_in_audience(Audience::gateway, true) || !gateway_) {
    co_return hard("token got rejected");
  }
  log::write(kLogTarget, log::Level::Debug, "connecting to gateway for authorization");

  gateway::HttpPost post;
  // The room's own post function and limit win; without a post function one is built over the
  // pool's HTTP connections, or over none when the pool is gone.
  std::chrono::steady_clock::duration limit = gateway::kRequestLimit;
  if (auto room = room_.lock()) {
    post = room->options().http_post;
    limit = room->options().gateway_limit;
    if (!post) {
      auto pool = room->pool().lock();
      post = gateway::default_http_post(pool ? pool->http_connections() : nullptr);
    }
  }
  // A fresh gateway object per request, shared with request_token so it outlives this frame on a
  // timeout.
  auto gateway = std::make_shared<const gateway::Gateway>(gateway_->to_string(), std::move(post));
  auto answered = co_await weft_common::runtime::with_timeout(request_token(gateway, current.text), limit);
  if (!answered) co_return failed("gateway timeout");
  auto& received = *answered;
  if (!received) {
    // The gateway error itself decides whether the failure is hard.
    if (received.error().is_hard()) co_return hard(received.error().text());
    co_return failed(received.error().text());
  }

  std::string stored;
  {
    auto room = room_.lock();
    if (!room) co_return hard(room::RoomError::abandoned().text());
    auto hello = room->hello();
    // The answer is stored before it is parsed, so even an unreadable token replaces the old one,
    // and the next attempt then fails with "invalid initial token".
    hello->token = std::move(*received);
    stored = hello->token;
  }
  // A fresh token earns kMaxSfuAttempts direct tries again.
  sfu_attempts_ = 0;
  auto token = parse_unchecked(std::move(stored));
  if (!token) co_return hard("gateway returned invalid token");
  log::write(kLogTarget, log::Level::Debug, "received updated token from gateway for ",
             token->claims.adr ? "Some(\"" + *token->claims.adr + "\")" : std::string("None"));
  // The similar token stays stored; the failure is soft so the runner may retry.
  if (token->claims.is_similar(current.claims)) co_return failed("received similar token");
  co_return std::move(*token);
}

}  // namespace weft_client_lib::connect
