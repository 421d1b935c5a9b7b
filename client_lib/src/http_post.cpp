/*
 * Supplies the default `HttpPost`: a closure over an optional connection cache that posts through
 * the process-wide HTTP client. It creates that client on first use. Creation failures become
 * Client errors and exchange failures become Connection errors.
 */
#include "gateway.hpp"
#include "http.hpp"

namespace weft_client_lib::gateway {

namespace http = weft_common::http;

namespace {

Task<HttpResult> post_with_process_client(std::shared_ptr<http::ConnectionCache> cache, HttpRequest request) {
  auto client = http::http_client();
  // Only a post that finds no client creates one; later posts reuse it.
  if (!client) {
    // Full certificate checks for the gateway, whatever the room's options.
    auto created = http::initialize_http_client(http::HttpClientConfig{}, std::string(kUserAgent));
    if (!created) co_return weft_common::unexpected(GatewayError{GatewayError::Kind::Client, created.error().text});
    client = http::http_client();
  }
  auto response = co_await client->post(std::move(request.url), std::move(request.headers), std::move(request.body),
                                       std::move(cache));
  // Any HTTP status comes back as a response; only a failed exchange is an error here.
  if (!response) co_return weft_common::unexpected(GatewayError{GatewayError::Kind::Connection, response.error().text});
  co_return HttpResponse{response->status, std::move(response->body)};
}

}  // namespace

HttpPost default_http_post(std::shared_ptr<http::ConnectionCache> cache) {
  // The closure holds the cache, so every post made through it passes the same cache.
  return [cache = std::move(cache)](HttpRequest request) { return post_with_process_client(cache, std::move(request)); };
}

}  // namespace weft_client_lib::gateway
