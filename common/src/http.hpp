// The process-wide HTTPS client for gateway requests, on libcurl.
//
// `initialize_http_client` builds a client (HTTP/1.1 only, the caller's user
// agent, the TLS verification mode of tls.hpp, an optional proxy) and puts it
// in the process-wide slot; `http_client` hands out shared handles on it.
// Without a configured proxy the standard environment variables apply:
// HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY, each in upper or lower
// case (libcurl's rules; the upper-case HTTP_PROXY is read here as well,
// outside CGI programs). An invalid configured proxy is logged at ERROR
// "ignoring invalid value for http_client.proxy ({}); {}" (target
// weft_common::http) and left out.
//
// Limits: connecting (name resolution, TCP and TLS handshakes) may take
// kConnectLimit; a response body may hold kMaxResponseBody bytes. The caller
// bounds the whole request (the connect manager does).
//
// Connections: a request given a `ConnectionCache` runs on one of its idle
// libcurl handles, which keeps the connection to the server open for the next
// request when the server allows it (HTTP/1.1 keep-alive); a fresh connection
// costs a TCP and TLS handshake and reading the trust store. Without a cache,
// every request makes a fresh handle. The trust store is the system's CA
// bundle file (one file, not the directory of single certificates, which
// holds each of them twice over and is several times slower to read), or the
// test CA file of tls::add_trusted_ca_file instead.
//
// TLS secrets are never written: SSLKEYLOGFILE is removed from the environment
// while this library is loaded, before main() or the module's start-up runs
// any thread of ours (libcurl offers no per-handle hook on GnuTLS's key
// logger, which reads the variable at a session's first secret).
//
// Thread safety: every function may be called from any thread; the slot is
// guarded by a read-write lock held only to copy or swap the handle. A
// request runs libcurl's blocking transfer on a thread of its own; the
// awaiting task may be cancelled, which aborts the transfer within a second.
//
// Errors: `HttpError` with the text "error sending request for url ({url}):
// {reason}", the reason being libcurl's or "response body larger than
// 1048576 bytes".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "runtime/core.hpp"

namespace weft_common::http {

// How long connecting to the server (resolution and handshakes) may take.
inline constexpr std::chrono::seconds kConnectLimit{5};
// Far above any real gateway answer; a larger body fails the request.
inline constexpr std::size_t kMaxResponseBody = 1u << 20;

struct HttpClientConfig {
  std::optional<std::string> proxy;  // "http_client.proxy"
  std::optional<bool> allow_invalid_certificates;
  std::optional<bool> allow_invalid_hostnames;
};

struct HttpError {
  std::string text;
};

struct Response {
  long status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Idle libcurl handles, each with the connections it keeps open, for one
// owner's requests (a connection pool's). A request takes a handle (a new
// one when none is idle) and gives it back when done; at most kMaxIdle are
// kept. After close() the idle handles are released and returned ones too.
// Any thread.
class ConnectionCache {
 public:
  static constexpr std::size_t kMaxIdle = 4;

  ConnectionCache() = default;
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  ~ConnectionCache() { close(); }

  void close();

  // For the request itself: an idle handle with its options reset, or a new
  // one (null when libcurl cannot make one); give_back takes it again.
  void* take();
  void give_back(void* handle);

 private:
  std::mutex mutex_;
  std::vector<void*> idle_;
  bool closed_ = false;
};

class HttpClient {
 public:
  HttpClient(std::string user_agent, std::optional<std::string> proxy, bool allow_invalid_certificates,
             bool allow_invalid_hostnames);

  // A POST with these headers and body; the whole response body is read.
  // With a cache, on one of its handles (see ConnectionCache).
  runtime::Task<Expected<Response, HttpError>> post(std::string url, Headers headers, std::string body,
                                                    std::shared_ptr<ConnectionCache> cache = nullptr) const;

  const std::string& user_agent() const { return user_agent_; }
  const std::optional<std::string>& proxy() const { return proxy_; }

 private:
  std::string user_agent_;
  std::optional<std::string> proxy_;
  bool allow_invalid_certificates_;
  bool allow_invalid_hostnames_;
};

std::shared_ptr<const HttpClient> http_client();
Expected<bool, HttpError> initialize_http_client(const HttpClientConfig& config, std::string user_agent);

}  // namespace weft_common::http
