/*
 * Builds the gateway's Connect request, checks the token before it goes out, and reads the reply
 * into a room token or a `GatewayError`. `request_token` runs the steps in order: `build_request`,
 * then the `HttpPost`, then `read_response`, which parses the JSON and hands the value to
 * `parse_response`. A failure at any step returns at once, so a refused token never reaches the
 * HTTP client and a failed exchange is never parsed.
 */
#include "gateway.hpp"

#include "log.hpp"

namespace weft_client_lib::gateway {

using weft_common::unexpected;
namespace json = weft_common::json;

namespace {

constexpr std::string_view kLogTarget = "weft_client_lib::gateway";

// `inner` stays empty for the kinds whose text is fixed.
GatewayError error(GatewayError::Kind kind, std::string inner = {}) { return {kind, std::move(inner)}; }

// Linear search in which the first member with the key wins. A non-object gives nullptr, so
// callers can chain a lookup on a missing or mistyped parent without checking it first.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind != json::Value::Kind::Object) return nullptr;
  for (const auto& m : object.object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace

std::string GatewayError::text() const {
  switch (kind) {
    case Kind::InvalidAuthorizationValue: return "authorization contains invalid characters";
    case Kind::Json: return "gateway returned invalid json; " + inner;
    case Kind::InvalidResponse: return "response is not valid";
    // Connection, Client and Rejected print `inner` as it stands.
    default: return inner;
  }
}

std::string GatewayError::debug() const {
  switch (kind) {
    case Kind::InvalidAuthorizationValue: return "InvalidAuthorizationValue";
    case Kind::Connection: return "Connection(" + inner + ")";
    case Kind::Client: return "Client(" + inner + ")";
    case Kind::Json: return "Json(" + inner + ")";
    case Kind::InvalidResponse: return "InvalidResponse";
    case Kind::Rejected: return "Rejected(\"" + inner + "\")";
  }
  return "?";
}

bool is_valid_header_value(std::string_view value) {
  // Bytes are read as unsigned so that bytes from 0x80 on pass. For example, "Bearer
  // tok\xc3\xa9\tn" passes, while "Bearer a\nb" fails at the newline.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Expected<HttpRequest, GatewayError> build_request(std::string url, std::string_view token) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("content-type", "application/json");
  std::string authorization = "Bearer ";
  authorization += token;
  // The whole header value is checked, prefix included; "Bearer " holds only printable bytes, so
  // the outcome depends on the token alone.
  if (!is_valid_header_value(authorization)) return unexpected(error(GatewayError::Kind::InvalidAuthorizationValue));
  request.headers.emplace_back("authorization", std::move(authorization));
  request.body = std::string(kRequestBody);
  return request;
}

Expected<std::string, GatewayError> parse_response(const json::Value& reply) {
  // Both `{}` and an array end here as InvalidResponse.
  if (reply.kind != json::Value::Kind::Object || reply.object.empty()) {
    return unexpected(error(GatewayError::Kind::InvalidResponse));
  }
  // "error" is read before "result", so a reply holding both is a refusal. An "error" that is not
  // an object, or whose "message" is missing or not a string, gives InvalidResponse.
  if (const auto* err = member(reply, "error")) {
    const auto* message = member(*err, "message");
    if (message && message->kind == json::Value::Kind::String) {
      return unexpected(error(GatewayError::Kind::Rejected, message->string));
    }
    return unexpected(error(GatewayError::Kind::InvalidResponse));
  }
  // A "result" that is not an object makes `member` return nullptr, and the call falls through to
  // InvalidResponse.
  if (const auto* result = member(reply, "result")) {
    const auto* token = member(*result, "token");
    if (token && token->kind == json::Value::Kind::String) return token->string;
  }
  return unexpected(error(GatewayError::Kind::InvalidResponse));
}

Expected<std::string, GatewayError> read_response(std::string_view body) {
  json::Value value;
  json::Error parse_error;
  // An empty body also fails here, as Json.
  if (!json::parse(body, &value, &parse_error)) {
    return unexpected(error(GatewayError::Kind::Json, parse_error.to_string()));
  }
  // The reply carries a credential: only its shape is logged.
  weft_common::log::write(kLogTarget, weft_common::log::Level::Trace, "received response from gateway; ",
                          body.size(), " bytes");
  return parse_response(value);
}

Gateway::Gateway(std::string url, HttpPost post) : url_(std::move(url)), post_(std::move(post)) {
  // An empty `post` is replaced, so `request_token` can always call it.
  if (!post_) post_ = default_http_post();
}

Task<Expected<std::string, GatewayError>> Gateway::request_token(std::string token) const {
  auto request = build_request(url_, token);
  if (!request) co_return unexpected(request.error());
  weft_common::log::write(kLogTarget, weft_common::log::Level::Debug, "requesting token from gateway at ", url_);
  auto response = co_await post_(std::move(*request));
  if (!response) co_return unexpected(response.error());
  // This is logged only after a successful exchange, and the token never appears in it.
  weft_common::log::write(kLogTarget, weft_common::log::Level::Trace,
                          "sent request to gateway using Bearer <redacted>; \"", kRequestBody, "\"");
  // The body is read whatever the HTTP status, so a 500 carrying an error message still gives
  // Rejected.
  auto new_token = read_response(response->body);
  if (!new_token) co_return unexpected(new_token.error());
  weft_common::log::write(kLogTarget, weft_common::log::Level::Debug, "received token from gateway; ",
                          new_token->size(), " bytes");
  co_return new_token;
}

}  // namespace weft_client_lib::gateway
