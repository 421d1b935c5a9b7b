/*
 * Opens a WebTransport session over QUIC to a server URI, which supplies the host, the port and a
 * request path carrying version, platform and client identifiers. The host is used as an IP
 * literal or resolved on a blocking thread. One staggered attempt is spawned per address, and the
 * first to finish without an error ends the race. connect then starts the HTTP/3 settings stream,
 * sends the CONNECT, waits for handshake confirmation within what remains of kConnectLimit, and
 * starts a task that refuses bidirectional streams. ConnectError carries every failure kind in one
 * type.
 */
#include "quic/connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <set>

#include "h3/bi_streams.hpp"
#include "h3/control_streams.hpp"
#include "h3/webtransport.hpp"
#include "log.hpp"
#include "runtime/spawn.hpp"
#include "uri.hpp"

namespace weft_common::quic::connect {

namespace {

constexpr const char* kTarget = "weft_common::quic::connect";

// Guards log lines whose text is built eagerly before emit; log::write makes this check by itself.
bool trace_enabled() { return log::enabled(kTarget, log::Level::Trace); }

std::string address_text(const asio::ip::udp::endpoint& e) { return e.address().to_string(); }

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  // IPv6 addresses are bracketed so that the port separator stays unambiguous.
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

struct Resolved {
  std::vector<asio::ip::udp::endpoint> addresses;
  std::string error;
};

// The system resolver; blocking, so it runs on a thread of its own.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // AF_UNSPEC asks for both IPv4 and IPv6 answers, and SOCK_DGRAM matches the UDP transport so
  // each address is not repeated once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  int rv = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
  Resolved out;
  if (rv != 0) {
    out.error = std::string("failed to lookup address information: ") + gai_strerror(rv);
    return out;
  }
  for (auto* ai = result; ai; ai = ai->ai_next) {
    asio::ip::udp::endpoint e;
    // An address too long for the endpoint's storage is skipped rather than truncated.
    if (ai->ai_addrlen <= e.capacity()) {
      std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
      e.resize(ai->ai_addrlen);
      out.addresses.push_back(e);
    }
  }
  ::freeaddrinfo(result);
  // A lookup that succeeds but yields no usable address is still an error, so the result holds
  // either addresses or error text.
  if (out.addresses.empty()) out.error = "failed to lookup address information: name resolves to no address";
  return out;
}

// A named job rather than a closure: g++ 12 copies closures made inside
// coroutines bitwise, which breaks their std::string members.
struct ResolveJob {
  std::string host;
  std::uint16_t port;
  Resolved operator()() const { return resolve_blocking(host, port); }
};

}  // namespace

// An object is read by name: unknown keys are ignored and the two known keys must be booleans. An
// array is read by position and may hold at most two booleans, so [true] sets only
// allow_invalid_certificates. Any other JSON type, or a non-boolean element, gives nullopt.
std::optional<ConnectOptions> ConnectOptions::from_json(const nlohmann::json& value) {
  ConnectOptions options;
  if (value.is_object()) {
    for (auto& [key, v] : value.items()) {
      bool* field = key == "allow_invalid_certificates" ? &options.allow_invalid_certificates
                    : key == "allow_invalid_hostnames"  ? &options.allow_invalid_hostnames
                                                        : nullptr;
      if (!field) continue;
      if (!v.is_boolean()) return std::nullopt;
      *field = v.get<bool>();
    }
    return options;
  }
  if (value.is_array()) {
    if (value.size() > 2) return std::nullopt;
    bool* fields[] = {&options.allow_invalid_certificates, &options.allow_invalid_hostnames};
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) return std::nullopt;
      *fields[i] = value[i].get<bool>();
    }
    return options;
  }
  return std::nullopt;
}

// nlohmann::json does not refuse a repeated key, so the callback keeps a stack of key sets, one
// per open object, and flags a key inserted twice into the innermost set; {"a":{"a":1}} passes.
std::optional<ConnectOptions> ConnectOptions::parse(std::string_view text) {
  // Track the keys of each open object to refuse one given twice.
  bool repeated = false;
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // With allow_exceptions false, malformed text comes back as a discarded value instead of
  // throwing.
  auto value = nlohmann::json::parse(text, callback, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return from_json(value);
}

std::string ConnectError::to_string() const {
  switch (kind) {
    case Kind::Unreachable: return "network unreachable";
    case Kind::QuicCipherSuite: return detail.empty() ? "no initial cipher suite" : detail;
    // A WebTransport failure prefers the text of the stored request error over detail.
    case Kind::WebTransport: return request ? request->text() : detail;
    case Kind::TlsHandshake: return "failed to secure connection because " + detail;
    case Kind::WrongSessionId: return "webtransport session id was not 0 but " + detail;
    case Kind::InvalidPath: return "'" + detail + "' can not be encoded as path";
    case Kind::UnsupportedApiVersion: return "server does not support any if the offered api versions";
    case Kind::NotImplemented: return "client does not support the api version";
    case Kind::QuicConnect:
    case Kind::QuicConnection:
    case Kind::QuicConfiguration:
    case Kind::InvalidServerName:
    case Kind::IO: return detail;
  }
  return detail;
}

TransportConfig build_transport_config() {
  TransportConfig config;
  // Only the unidirectional stream limit is changed from TransportConfig's defaults.
  config.max_concurrent_uni_streams = 20;
  return config;
}

std::shared_ptr<const tls::ClientConfig> build_client_config(bool allow_invalid_certificates,
                                                             bool allow_invalid_hostnames) {
  return tls::tls_client_config({"h3"}, allow_invalid_certificates, allow_invalid_hostnames);
}

// Puts IPv4 at even indices and IPv6 at odd ones for as long as both families remain. For example,
// [v6a, v6b, v4a] becomes [v4a, v6b, v6a] after one swap at index 0. Since addresses are tried in
// this order with growing delays, both families get an early attempt.
std::vector<asio::ip::udp::endpoint> interleave_families(std::vector<asio::ip::udp::endpoint> a) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    bool want_v4 = i % 2 == 0;
    if (a[i].address().is_v4() == want_v4) continue;
    std::size_t j = i + 1;
    while (j < a.size() && a[j].address().is_v4() != want_v4) ++j;
    // Only the other family remains from here on, so no later slot can change.
    if (j == a.size()) break;
    std::swap(a[i], a[j]);
  }
  return a;
}

Task<Expected<ConnectResult, ConnectError>> quic_try_connect(std::string host, asio::ip::udp::endpoint address,
                                                             std::optional<ConnectOptions> options) {
  auto executor = co_await asio::this_coro::executor;
  auto flags = options.value_or(ConnectOptions{});
  auto tls_config = build_client_config(flags.allow_invalid_certificates, flags.allow_invalid_hostnames);
  auto created = Connection::create(executor, host, address, tls_config, build_transport_config());
  if (!created) {
    auto& e = created.error();
    switch (e.kind) {
      case Connection::CreateError::Kind::Io: co_return unexpected(ConnectError::io(e.text));
      case Connection::CreateError::Kind::CipherSuite:
        co_return unexpected(ConnectError{ConnectError::Kind::QuicCipherSuite, e.text, {}, {}});
      case Connection::CreateError::Kind::Refused:
        co_return unexpected(ConnectError{ConnectError::Kind::QuicConnect, e.text, {}, {}});
    }
  }
  auto connection = std::move(*created);
  if (trace_enabled()) {
    log::emit(kTarget, log::Level::Trace,
              "created endpoint with local address " + endpoint_text(connection->local_endpoint()));
  }
  auto done = co_await connection->handshake();
  if (!done) {
    // A TLS alert means the server answered and refused. It comes back as a value without a
    // connection, so quic_connect ends the race with it instead of trying the other addresses.
    if (done.error().is_tls_alert()) {
      co_return ConnectResult{nullptr, ConnectError{ConnectError::Kind::TlsHandshake, done.error().reason, {}, {}}};
    }
    co_return unexpected(ConnectError::quic_connection(done.error()));
  }
  co_return ConnectResult{std::move(connection), std::nullopt};
}

Task<Expected<ConnectResult, ConnectError>> quic_try_address(std::uint32_t index, std::string host,
                                                             asio::ip::udp::endpoint address,
                                                             std::optional<ConnectOptions> options) {
  if (index > 0) {
    // Attempt i starts 50 ms × i after the race begins, e.g. the third address at 100 ms, so later
    // addresses do not wait for earlier ones to fail.
    asio::steady_timer stagger(co_await asio::this_coro::executor, std::chrono::milliseconds(50) * index);
    co_await stagger.async_wait(asio::use_awaitable);
  }
  log::write(kTarget, log::Level::Trace, "trying to establish connection to '", host, "' at ",
             endpoint_text(address));
  auto result = co_await quic_try_connect(host, address, options);
  if (result && result->connection) {
    log::write(kTarget, log::Level::Trace, "established connection to '", host, "' at ", endpoint_text(address));
  } else {
    // A value without a connection can only come from the TLS-alert branch, which sets
    // tls_refusal.
    std::string text = result ? result->tls_refusal->to_string() : result.error().to_string();
    log::write(kTarget, log::Level::Trace, "connecting to '", host, "' at ", endpoint_text(address),
               " failed; ", text);
  }
  co_return result;
}

Task<Expected<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, std::uint16_t port,
                                                                      std::optional<ConnectOptions> options) {
  auto executor = co_await asio::this_coro::executor;
  log::write(kTarget, log::Level::Trace, "trying to resolve '", host, ":", port, "'");
  std::vector<asio::ip::udp::endpoint> addresses;
  std::error_code literal_error;
  // An IP literal skips the resolver.
  auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    addresses.emplace_back(literal, port);
  } else {
    ResolveJob job{host, port};
    auto resolved = co_await runtime::spawn_blocking(std::move(job));
    if (!resolved.error.empty()) {
      co_return unexpected(ConnectError{ConnectError::Kind::InvalidServerName, resolved.error, {}, {}});
    }
    addresses = std::move(resolved.addresses);
  }
  addresses = interleave_families(std::move(addresses));
  if (trace_enabled()) {
    std::string list;
    for (auto& a : addresses) list += (list.empty() ? "" : ", ") + address_text(a);
    log::emit(kTarget, log::Level::Trace, "resolved '" + host + "' to " + list);
  }

  using Attempt = runtime::JoinHandle<Expected<ConnectResult, ConnectError>>;
  std::vector<Attempt> attempts;
  for (std::uint32_t i = 0; i < addresses.size(); ++i) {
    // All attempts are spawned at once; the staggering happens inside quic_try_address.
    attempts.push_back(runtime::spawn(executor, quic_try_address(i, host, addresses[i], options)));
  }
  auto abort_all = [&] {
    for (auto& a : attempts) a.abort();
  };
  std::optional<ConnectError> last_error;
  while (!attempts.empty()) {
    std::vector<runtime::Selectable*> sources;
    for (auto& a : attempts) sources.push_back(&a.finished());
    std::size_t index = 0;
    bool cancelled = false;
    try {
      // wait_any throws when this coroutine is cancelled. The spawned attempts are aborted before
      // the cancellation is rethrown.
      index = co_await runtime::wait_any(sources);
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) {
      abort_all();
      runtime::throw_cancelled();
    }
    // The handle is taken out of the list so that the next wait_any watches only the unfinished
    // attempts.
    Attempt attempt = attempts[index];
    attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(index));
    Expected<ConnectResult, ConnectError> result = unexpected(ConnectError::io("attempt ended"));
    try {
      result = co_await attempt.join();
    } catch (const std::exception& e) {
      result = unexpected(ConnectError::io(e.what()));
    }
    // The first attempt to finish with a value, whether a connection or a TLS refusal, aborts the
    // rest.
    if (result) {
      abort_all();
      if (result->connection) co_return std::move(result->connection);
      co_return unexpected(std::move(*result->tls_refusal));
    }
    // Only the most recently finished failure is kept for the report.
    last_error = std::move(result.error());
  }
  // Reached without an error only when there was no address to try.
  if (!last_error) last_error = ConnectError{ConnectError::Kind::InvalidServerName,
                                             "failed to lookup address information: name resolves to no address",
                                             {}, {}};
  co_return unexpected(std::move(*last_error));
}

std::string build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string platform_identifier() { return build_arch() + "-" + build_os(); }

// Any query in the server URI is dropped and replaced by the api-version, version, platform and
// uid parameters; a URI that does not parse, or an empty path, gives "/". A path_and_query of
// "/room?x=1" yields "/room?api-version=…". The parameters are not percent-encoded. Control bytes
// other than tab, and DEL, are refused, with the original path and query as detail.
Expected<std::string, ConnectError> build_path(const std::string& server_uri, const std::string& client_version,
                                               const std::string& client_id, const std::string& api_version) {
  auto uri = uri::Uri::parse(server_uri);
  std::string path_and_query = uri ? uri->path_and_query : "/";
  if (path_and_query.empty()) path_and_query = "/";
  std::string path = path_and_query.substr(0, path_and_query.find('?'));
  std::string result = path + "?api-version=" + api_version + "&version=" + client_version +
                       "&platform=" + platform_identifier() + "&uid=" + client_id;
  for (unsigned char c : result) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return unexpected(ConnectError{ConnectError::Kind::InvalidPath, path_and_query, {}, {}});
    }
  }
  return result;
}

Task<Expected<Session, ConnectError>> connect(std::string server_uri, std::string client_version,
                                              std::string client_id, std::string api_version,
                                              std::optional<ConnectOptions> options) {
  auto executor = co_await asio::this_coro::executor;
  auto uri = uri::Uri::parse(server_uri);
  std::string host = uri ? uri->host : "";
  // Mended: the resolver does not take the bracketed form of an IPv6 host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto path = build_path(server_uri, client_version, client_id, api_version);
  if (!path) co_return unexpected(path.error());
  // A URI without a port uses kDefaultPort.
  std::uint16_t port = uri && uri->port ? *uri->port : kDefaultPort;

  // One deadline covers both the connection race and the later wait for confirmation.
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto connected = co_await runtime::with_timeout(quic_connect(host, port, options), kConnectLimit);
  // An empty result from with_timeout means the limit ran out, and it is reported as a timed-out
  // connection.
  if (!connected) co_return unexpected(ConnectError::quic_connection(ConnectionError::timed_out()));
  if (!*connected) co_return unexpected(std::move(connected->error()));
  auto connection = std::move(connected->value());

  // The settings stream runs detached alongside the CONNECT, and its outcome is not awaited.
  asio::co_spawn(executor, h3::start_settings_stream(connection), asio::detached);
  auto session_id = co_await h3::h3_connect(connection, *path);
  if (!session_id) {
    auto error = std::move(session_id.error());
    auto text = error.text();
    co_return unexpected(ConnectError{ConnectError::Kind::WebTransport, std::move(text), {}, std::move(error)});
  }
  // api_version "v1" is refused with NotImplemented, and only after the CONNECT has succeeded.
  if (api_version == "v1") co_return unexpected(ConnectError{ConnectError::Kind::NotImplemented, {}, {}, {}});
  // Datagrams go once the server confirms the handshake, which it usually
  // did with the CONNECT's answer; a session on a connection it never
  // confirms could send nothing, so there is none (within the same limit).
  auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
  auto confirmed = co_await runtime::with_timeout(connection->confirmed(), left);
  if (!confirmed) co_return unexpected(ConnectError::quic_connection(ConnectionError::timed_out()));
  if (!*confirmed) co_return unexpected(ConnectError::quic_connection(confirmed->error()));
  // Once confirmed, a detached task refuses bidirectional streams for this session id, and the
  // returned Session holds the connection.
  asio::co_spawn(executor, h3::reject_all_bidi_streams(connection, *session_id), asio::detached);
  co_return Session{std::move(connection), *session_id};
}

}  // namespace weft_common::quic::connect
