#include "http.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "log.hpp"
#include "runtime/spawn.hpp"
#include "tls.hpp"
#include "uri.hpp"

namespace weft_common::http {

namespace {

std::shared_mutex slot_mutex;
std::shared_ptr<const HttpClient>* slot() {
  static auto* s = new std::shared_ptr<const HttpClient>();  // never released
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // TLS secrets are never written anywhere. libcurl (at this init) and
    // GnuTLS (at a session's first secret) would append them to the file
    // named by SSLKEYLOGFILE, and libcurl offers no per-session hook on
    // GnuTLS to prevent it, so the variable goes before either reads it.
    if (std::getenv("SSLKEYLOGFILE")) ::unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Why a proxy text is unusable, or empty when it is fine.
std::string proxy_problem(const std::string& text) {
  auto parsed = uri::Uri::parse(text);
  if (!parsed) return "RelativeUrlWithoutBase";
  static const char* schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  for (auto* s : schemes) {
    if (parsed->scheme == s) return {};
  }
  return "UnknownProxyScheme";
}

struct Transfer {
  std::string body;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

struct PostJob {
  std::string url;
  Headers headers;
  std::string body;
  std::string user_agent;
  std::optional<std::string> proxy;
  bool allow_invalid_certificates;
  bool allow_invalid_hostnames;
  std::shared_ptr<std::atomic<bool>> cancelled;

  Expected<Response, HttpError> operator()() const {
    CURL* curl = curl_easy_init();
    if (!curl) return unexpected(HttpError{"error sending request for url (" + url + "): out of memory"});
    Transfer transfer{{}, cancelled};
    curl_slist* list = nullptr;
    for (auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // libcurl adds "Expect: 100-continue" to some POSTs; we send the body at once.
    list = curl_slist_append(list, "Expect:");
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, allow_invalid_certificates ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, (allow_invalid_certificates || allow_invalid_hostnames) ? 0L : 2L);
    auto tls_config = tls::tls_client_config({"http/1.1"}, allow_invalid_certificates, allow_invalid_hostnames);
    auto extra_ca = tls_config->extra_ca_file();
    if (!extra_ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca.c_str());
    if (proxy) {
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
    } else if (url.rfind("http://", 0) == 0 && !env("http_proxy") && env("HTTP_PROXY") && !env("REQUEST_METHOD")) {
      // libcurl reads only the lower-case http_proxy; the upper-case one
      // counts too, except in CGI programs where it may come from a request.
      curl_easy_setopt(curl, CURLOPT_PROXY, env("HTTP_PROXY"));
      if (const char* no_proxy = env("NO_PROXY") ? env("NO_PROXY") : env("no_proxy")) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy);
      }
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      std::string reason = error[0] ? error : curl_easy_strerror(rc);
      return unexpected(HttpError{"error sending request for url (" + url + "): " + reason});
    }
    return Response{status, std::move(transfer.body)};
  }
};

runtime::Task<Expected<Response, HttpError>> run_post(std::shared_ptr<std::atomic<bool>> cancelled,
                                                      runtime::Task<Expected<Response, HttpError>> transfer) {
  // Whatever ends this wait (a cancellation included), the transfer stops.
  struct Abort {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abort() { flag->store(true); }
  } abort{cancelled};
  co_return co_await std::move(transfer);
}

}  // namespace

HttpClient::HttpClient(std::string user_agent, std::optional<std::string> proxy, bool allow_invalid_certificates,
                       bool allow_invalid_hostnames)
    : user_agent_(std::move(user_agent)),
      proxy_(std::move(proxy)),
      allow_invalid_certificates_(allow_invalid_certificates),
      allow_invalid_hostnames_(allow_invalid_hostnames) {}

runtime::Task<Expected<Response, HttpError>> HttpClient::post(std::string url, Headers headers,
                                                              std::string body) const {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  PostJob job{std::move(url), std::move(headers), std::move(body), user_agent_, proxy_,
              allow_invalid_certificates_, allow_invalid_hostnames_, cancelled};
  return run_post(cancelled, runtime::spawn_blocking(std::move(job)));
}

std::shared_ptr<const HttpClient> http_client() {
  std::shared_lock lock(slot_mutex);
  return *slot();
}

Expected<bool, HttpError> initialize_http_client(const HttpClientConfig& config, std::string user_agent) {
  global_init();
  std::optional<std::string> proxy;
  if (config.proxy) {
    auto problem = proxy_problem(*config.proxy);
    if (problem.empty()) {
      proxy = config.proxy;
    } else {
      log::write("weft_common::http", log::Level::Error, "ignoring invalid value for http_client.proxy (",
                 *config.proxy, "); ", problem);
    }
  }
  auto client = std::make_shared<const HttpClient>(std::move(user_agent), std::move(proxy),
                                                   config.allow_invalid_certificates.value_or(false),
                                                   config.allow_invalid_hostnames.value_or(false));
  std::unique_lock lock(slot_mutex);
  slot()->swap(client);
  lock.unlock();
  return true;  // the previous client (now in `client`) goes with its last handle
}

}  // namespace weft_common::http
