// The connect manager: one connect attempt at a time for a room, on behalf
// of its runner. From the room's access token it decides whether to open
// the session at the room server named in the token directly, or to ask the
// gateway for a room token first; it opens the session through the pool
// under a 5-second limit; and it counts attempts and failures so that the
// runner can tell a failure worth retrying from one that retrying cannot
// mend. It never reports a status itself.
//
// One manager lives for one connect cycle of the runner; its counters carry
// over between the attempts of that cycle. It runs inside the runner's task
// on the pool thread. It holds the room weakly and the pool strongly only
// while a direct attempt runs; the hello lock is taken only for copies and
// assignments.
//
// The gateway road is bounded like the direct one: a gateway request may
// take the room's gateway limit (gateway::kRequestLimit), and one attempt
// asks the gateway at most kMaxGatewayRounds times.
//
// Failures are `ConnectFailure` records: the message (the room status text)
// and the counts of the moment. Hard ones (retrying cannot mend them):
// "invalid initial token", "closed", "open room was rejected: {}",
// "token got rejected", "gateway returned invalid token" and the gateway's
// hard errors. Soft: "connect timeout", other pool errors, the HTTP client's
// errors, "received similar token", "gateway timeout", "gateway returned no
// room server".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/room.hpp"
#include "connection_pool/connection_pool.hpp"
#include "expected.hpp"
#include "quic/connect.hpp"
#include "room/room.hpp"
#include "token/token.hpp"

namespace weft_client_lib::connect {

using weft_common::Expected;
using weft_common::runtime::Task;

// How long one session opening may take.
inline constexpr std::chrono::seconds kConnectTimeout{5};
// Direct attempts with a token that also admits the gateway, before the
// gateway is asked for a fresh one.
inline constexpr std::uint64_t kMaxSfuAttempts = 3;
// Gateway requests in one attempt: a gateway may pass a token on for another
// of its own, but one that never names a room server ends the attempt.
inline constexpr std::uint64_t kMaxGatewayRounds = 3;

struct ConnectFailure {
  std::string message;
  std::uint64_t attempts = 0;
  std::uint64_t hard_failures = 0;
};

class ConnectManager {
 public:
  // Reads the TLS options from the hello's join parameter "__internal"
  // (silently none when it does not read as options). `user_data` is the
  // cycle's filtered own user data, sent in place of the stored one.
  ConnectManager(const std::shared_ptr<room::Room>& room, std::optional<weft_common::uri::Uri> gateway,
                 weft_common::api::weft::room::UserData user_data);

  // One attempt.
  Task<Expected<connection_pool::OpenedSession, ConnectFailure>> run();

  // Direct to the room server: not after kMaxSfuAttempts direct attempts
  // when the token admits the gateway; otherwise when the audience holds
  // "sfu", the "cid" claim is present and the "adr" claim forms a URI.
  bool should_contact_sfu(const weft_common::token::Claims& claims) const;
  // A copy of the stored hello without the parameter "__internal".
  weft_common::api::weft::room::HelloRoom get_cleaned_up_hello() const;

  std::uint64_t attempts() const { return attempts_; }
  std::uint64_t sfu_attempts() const { return sfu_attempts_; }
  std::uint64_t hard_failures() const { return hard_failures_; }
  const std::optional<weft_common::quic::connect::ConnectOptions>& options() const { return options_; }

 private:
  // A new current token, or the end of the attempt.
  using GatewayOutcome = std::variant<weft_common::token::Token, ConnectFailure>;

  Task<Expected<connection_pool::OpenedSession, ConnectFailure>> connect_to_sfu(
      const weft_common::token::Claims& claims);
  Task<GatewayOutcome> connect_to_gateway(const weft_common::token::Token& current);
  ConnectFailure failed(std::string message) const { return {std::move(message), attempts_, hard_failures_}; }
  ConnectFailure hard(std::string message) {
    ++hard_failures_;
    return failed(std::move(message));
  }

  std::weak_ptr<room::Room> room_;
  std::optional<weft_common::uri::Uri> gateway_;
  std::uint64_t attempts_ = 0;
  std::uint64_t sfu_attempts_ = 0;
  std::uint64_t hard_failures_ = 0;
  std::optional<weft_common::quic::connect::ConnectOptions> options_;
  weft_common::api::weft::room::UserData user_data_;
};

}  // namespace weft_client_lib::connect
