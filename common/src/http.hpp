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
// weft_common::http) and left out. TLS secrets are never written: the first
// client removes SSLKEYLOGFILE from the environment before libcurl and GnuTLS
// read it (libcurl has no per-session hook for GnuTLS's key logger).
//
// Thread safety: every function may be called from any thread; the slot is
// guarded by a read-write lock held only to copy or swap the handle. A
// request runs libcurl's blocking transfer on a thread of its own; the
// awaiting task may be cancelled, which aborts the transfer.
//
// Errors: `HttpError` with the text "error sending request for url ({url}):
// {libcurl's reason}", or the build error's text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "runtime/core.hpp"

namespace weft_common::http {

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

class HttpClient {
 public:
  HttpClient(std::string user_agent, std::optional<std::string> proxy, bool allow_invalid_certificates,
             bool allow_invalid_hostnames);

  // A POST with these headers and body; the whole response body is read.
  runtime::Task<Expected<Response, HttpError>> post(std::string url, Headers headers, std::string body) const;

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
