// The gateway request: one JSON-RPC 2.0 "Connect" call over HTTPS that
// exchanges the room's access token (sent as a bearer token) for a room
// token.
//
//   POST <gateway URL, unchanged>
//   content-type: application/json
//   authorization: Bearer <token>
//   {"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}
//
// The reply is read for "error"."message" (a refusal) first, then for
// "result"."token"; nothing else, not even the HTTP status, is looked at.
//
// The token is a credential: it never appears in a log record, and a token
// holding a control character (other than tab) or DEL is refused before
// anything reaches the HTTP client, so it cannot add lines to the request.
//
// Runs inside the room runner's task on the pool thread. The HTTP exchange
// itself goes through an `HttpPost` (the process-wide client on the pool's
// connection cache by default; tests give their own). The caller bounds the
// request in time (kRequestLimit in the connect manager).
//
// Errors (`GatewayError`), with the connect manager's weight:
//   InvalidAuthorizationValue  "authorization contains invalid characters"  hard
//   Connection(text)           the HTTP client's text                       soft
//   Client(text)               the HTTP client's text                       soft
//   Json(text)                 "gateway returned invalid json; {}"          hard
//   InvalidResponse            "response is not valid"                      hard
//   Rejected(message)          the gateway's message                        hard
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "json/reader.hpp"
#include "runtime/core.hpp"

namespace weft_common::http {
class ConnectionCache;
}

namespace weft_client_lib::gateway {

using weft_common::Expected;
using weft_common::runtime::Task;

struct GatewayError {
  enum class Kind : std::uint8_t { InvalidAuthorizationValue, Connection, Client, Json, InvalidResponse, Rejected };
  Kind kind;
  std::string inner;  // the HTTP or JSON error's text, or the gateway's message

  std::string text() const;
  std::string debug() const;
  // Whether retrying cannot mend it (the connect manager counts these).
  bool is_hard() const { return kind != Kind::Connection && kind != Kind::Client; }
  friend bool operator==(const GatewayError&, const GatewayError&) = default;
};

// The 72-byte request body, the same for every request.
inline constexpr std::string_view kRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
// The user agent of the process-wide HTTP client.
inline constexpr std::string_view kUserAgent = "weft-client-lib/2.1.0";
// How long one gateway request may take in all, as a session opening may
// take kConnectTimeout; the HTTP client's own connect limit lies within.
inline constexpr std::chrono::seconds kRequestLimit{10};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The outcome of one exchange: a response, or the failure of the client to
// be created (Client) or to send or receive (Connection).
using HttpResult = Expected<HttpResponse, GatewayError>;
using HttpPost = std::function<Task<HttpResult>(HttpRequest)>;

// Whether the text can be a header value: no byte below 0x20 but tab, no
// DEL; bytes from 0x80 on are allowed.
bool is_valid_header_value(std::string_view value);

// The request for this URL and token, or InvalidAuthorizationValue.
Expected<HttpRequest, GatewayError> build_request(std::string url, std::string_view token);

// The reply's token, or Rejected / InvalidResponse.
Expected<std::string, GatewayError> parse_response(const weft_common::json::Value& reply);

// The whole reply body: JSON first (Json on failure), then parse_response.
Expected<std::string, GatewayError> read_response(std::string_view body);

class Gateway {
 public:
  // `post` defaults to the process-wide HTTP client.
  explicit Gateway(std::string url, HttpPost post = {});

  Task<Expected<std::string, GatewayError>> request_token(std::string token) const;

 private:
  std::string url_;
  HttpPost post_;
};

// The process-wide HTTP client's POST, created at its first use with full
// certificate checks and kUserAgent; on the cache's handles when one is
// given, so that the gateway's connection is reused.
HttpPost default_http_post(std::shared_ptr<weft_common::http::ConnectionCache> cache = nullptr);

}  // namespace weft_client_lib::gateway
