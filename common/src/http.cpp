#include "http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <shared_mutex>

#include "fork.hpp"
#include "log.hpp"
#include "runtime/spawn.hpp"
#include "tls.hpp"
#include "uri.hpp"

namespace weft_common::http {

namespace {

std::shared_mutex slot_mutex;
// Pool threads take it for each gateway request; a forked child's pools need it too.
[[maybe_unused]] const bool slot_mutex_held = (fork::hold_across_fork(slot_mutex), true);
std::shared_ptr<const HttpClient>* slot() {
  static auto* s = new std::shared_ptr<const HttpClient>();  // never released
  return s;
}

// TLS secrets are never written anywhere. libcurl (at its global init) and
// GnuTLS (at a session's first secret) would append them to the file named
// by SSLKEYLOGFILE, and libcurl has no per-handle hook on GnuTLS to prevent
// it. Removing the variable later, from one of our threads, would race with
// other threads reading the environment (name resolution, the host program),
// so it goes while the library is loaded, before any thread of ours exists.
[[maybe_unused]] const bool key_log_variable_removed = [] {
  if (std::getenv("SSLKEYLOGFILE")) ::unsetenv("SSLKEYLOGFILE");
  return true;
}();

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The system's CA bundle, or empty (libcurl's own default then applies).
const std::string& system_ca_bundle() {
  static const std::string path = [] {
    static const char* known[] = {
        "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch
        "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
        "/etc/ssl/ca-bundle.pem",              // openSUSE
        "/etc/ssl/cert.pem",                   // Alpine, macOS
    };
    for (const char* candidate : known) {
      if (::access(candidate, R_OK) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return path;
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
  bool too_large = false;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > kMaxResponseBody - transfer.body.size()) {
    transfer.too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  transfer.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

// A handle for one request: the cache's, or one of its own.
class Handle {
 public:
  explicit Handle(std::shared_ptr<ConnectionCache> cache)
      : cache_(std::move(cache)), curl_(cache_ ? cache_->take() : curl_easy_init()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (!curl_) return;
    if (cache_) {
      cache_->give_back(curl_);
    } else {
      curl_easy_cleanup(curl_);
    }
  }
  CURL* get() const { return curl_; }

 private:
  std::shared_ptr<ConnectionCache> cache_;
  CURL* curl_;
};

struct PostJob {
  std::string url;
  Headers headers;
  std::string body;
  std::string user_agent;
  std::optional<std::string> proxy;
  bool allow_invalid_certificates;
  bool allow_invalid_hostnames;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<ConnectionCache> cache;

  HttpError error(const std::string& reason) const {
    return HttpError{"error sending request for url (" + url + "): " + reason};
  }

  Expected<Response, HttpError> operator()() const {
    global_init();
    Handle handle(cache);
    CURL* curl = handle.get();
    if (!curl) return unexpected(error("out of memory"));
    Transfer transfer{{}, false, cancelled};
    curl_slist* list = nullptr;
    for (auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // libcurl adds "Expect: 100-continue" to some POSTs; we send the body at once.
    list = curl_slist_append(list, "Expect:");
    char error_text[CURL_ERROR_SIZE] = {0};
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
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, allow_invalid_certificates ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, (allow_invalid_certificates || allow_invalid_hostnames) ? 0L : 2L);
    auto tls_config = tls::tls_client_config({"http/1.1"}, allow_invalid_certificates, allow_invalid_hostnames);
    auto ca_file = tls_config->extra_ca_file();
    if (ca_file.empty()) ca_file = system_ca_bundle();
    if (!ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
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
    // The handle outlives the list and the error buffer in the cache.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    if (transfer.too_large) {
      return unexpected(error("response body larger than " + std::to_string(kMaxResponseBody) + " bytes"));
    }
    if (rc != CURLE_OK) return unexpected(error(error_text[0] ? error_text : curl_easy_strerror(rc)));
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

void ConnectionCache::close() {
  std::vector<void*> released;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    released.swap(idle_);
  }
  for (void* handle : released) curl_easy_cleanup(handle);
}

void* ConnectionCache::take() {
  void* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = idle_.back();
      idle_.pop_back();
    }
  }
  if (!handle) return curl_easy_init();
  // Every option back to its default; the open connections stay.
  curl_easy_reset(handle);
  return handle;
}

void ConnectionCache::give_back(void* handle) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

HttpClient::HttpClient(std::string user_agent, std::optional<std::string> proxy, bool allow_invalid_certificates,
                       bool allow_invalid_hostnames)
    : user_agent_(std::move(user_agent)),
      proxy_(std::move(proxy)),
      allow_invalid_certificates_(allow_invalid_certificates),
      allow_invalid_hostnames_(allow_invalid_hostnames) {}

runtime::Task<Expected<Response, HttpError>> HttpClient::post(std::string url, Headers headers, std::string body,
                                                              std::shared_ptr<ConnectionCache> cache) const {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  PostJob job{std::move(url), std::move(headers), std::move(body), user_agent_, proxy_,
              allow_invalid_certificates_, allow_invalid_hostnames_, cancelled, std::move(cache)};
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
