// Opening a room server connection: QUIC set-up with racing addresses, and
// the WebTransport session on top of it (HTTP/3 SETTINGS, extended CONNECT).
//
// Everything here runs on the connection pool's io_context thread, inside the
// calling task; background tasks it starts (control stream, CONNECT stream
// watcher, refusal of server-opened bidirectional streams) run there too and
// end on their own with their stream or the connection.
//
// Errors are `ConnectError` values with the display texts listed at the type.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expected.hpp"
#include "h3/request.hpp"
#include "quic/connection.hpp"

namespace weft_common::quic::connect {

// The TLS relaxations of one room's connections (join parameter "__internal").
struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;

  // An object with these two optional boolean keys (others ignored), or an
  // array of at most two booleans in field order. Anything else: nullopt.
  static std::optional<ConnectOptions> from_json(const nlohmann::json& value);
  // The same from JSON text; a key given twice is refused as well.
  static std::optional<ConnectOptions> parse(std::string_view text);
};

// The error of the whole session set-up.
//   Unreachable            "network unreachable"
//   QuicConnect            the transport's refusal to start (its text)
//   QuicConnection         the connection error's text ("timed out" for the 10 s limit)
//   QuicConfiguration      the configuration error's text
//   QuicCipherSuite        "no initial cipher suite"
//   WebTransport           the RequestError's text
//   TlsHandshake           "failed to secure connection because {reason}"
//   InvalidServerName      the resolver's error text
//   IO                     the I/O error's text
//   WrongSessionId         "webtransport session id was not 0 but {}"
//   InvalidPath            "'{}' can not be encoded as path"
//   UnsupportedApiVersion  "server does not support any if the offered api versions"
//   NotImplemented         "client does not support the api version"
struct ConnectError {
  enum class Kind {
    Unreachable, QuicConnect, QuicConnection, QuicConfiguration, QuicCipherSuite, WebTransport,
    TlsHandshake, InvalidServerName, IO, WrongSessionId, InvalidPath, UnsupportedApiVersion,
    NotImplemented,
  };
  Kind kind;
  std::string detail;  // wrapped text, TLS reason, path, or session id
  std::optional<ConnectionError> connection;  // QuicConnection
  std::optional<h3::RequestError> request;    // WebTransport

  std::string to_string() const;

  static ConnectError io(std::string text) { return {Kind::IO, std::move(text), {}, {}}; }
  static ConnectError quic_connection(ConnectionError e) {
    auto text = e.to_string();
    return {Kind::QuicConnection, std::move(text), std::move(e), {}};
  }
};

// One attempt's end that decides the race: a connection, or a TLS refusal.
struct ConnectResult {
  std::shared_ptr<Connection> connection;  // null when refused
  std::optional<ConnectError> tls_refusal;
};

// Client transport settings: the peer may open 20 unidirectional streams.
TransportConfig build_transport_config();
// The TLS configuration of an attempt ("h3", the two flags).
std::shared_ptr<const tls::ClientConfig> build_client_config(bool allow_invalid_certificates,
                                                             bool allow_invalid_hostnames);

// Addresses reordered so that families alternate, IPv4 first (swaps, not shifts).
std::vector<asio::ip::udp::endpoint> interleave_families(std::vector<asio::ip::udp::endpoint> addresses);

// Resolves host (an IP literal without lookup) and races one attempt per
// address, attempt i starting i x 50 ms after resolution. Sets no limit.
Task<Expected<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, std::uint16_t port,
                                                                      std::optional<ConnectOptions> options);
Task<Expected<ConnectResult, ConnectError>> quic_try_address(std::uint32_t index, std::string host,
                                                             asio::ip::udp::endpoint address,
                                                             std::optional<ConnectOptions> options);
Task<Expected<ConnectResult, ConnectError>> quic_try_connect(std::string host, asio::ip::udp::endpoint address,
                                                             std::optional<ConnectOptions> options);

// The processor and the operating system of this build, in lower case
// ("x86_64", "linux"), and the two as "x86_64-linux".
std::string build_arch();
std::string build_os();
std::string platform_identifier();

// "{path}?api-version={}&version={}&platform={arch}-{os}&uid={}".
Expected<std::string, ConnectError> build_path(const std::string& server_uri, const std::string& client_version,
                                               const std::string& client_id, const std::string& api_version);

struct Session {
  std::shared_ptr<Connection> connection;
  std::uint64_t session_id = 0;
};

// Connects (10 s limit), starts the control stream, sends the extended
// CONNECT and accepts the session on status "200" once the server has
// confirmed the handshake (within the same 10 s). Default port 4433; a
// bracketed IPv6 host is resolved without its brackets.
Task<Expected<Session, ConnectError>> connect(std::string server_uri, std::string client_version,
                                              std::string client_id, std::string api_version,
                                              std::optional<ConnectOptions> options);

inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::uint16_t kDefaultPort = 4433;

}  // namespace weft_common::quic::connect
