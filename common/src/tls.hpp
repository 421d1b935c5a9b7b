// TLS client configuration of every secured connection: the QUIC connections
// to room servers (ALPN "h3") and the gateway HTTP client ("http/1.1").
//
// Two flags choose how the server's certificate is checked:
//   neither            platform verifier: chain against the system trust
//                      store, validity period and server name;
//   allow_invalid_hostnames only  `IgnoreHostname`: the same without the name;
//   allow_invalid_certificates    `NoVerifier`: nothing is checked.
// GnuTLS performs the checks during the handshake; a refused certificate
// fails the handshake with a TLS alert, and `verification_failure` gives the
// reason text.
//
// TLS secrets are never written anywhere: every session gets the no-op key
// logger (GnuTLS would otherwise honour SSLKEYLOGFILE).
//
// Thread safety: `tls_client_config` and `add_trusted_ca_file` may run on any
// thread; a config is immutable and shared. `apply` is called by the owner of
// a fresh session.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace weft_common::tls {

enum class Verifier { Platform, IgnoreHostname, NoVerifier };

// "Platform", "IgnoreHostname { .. }" or "NoVerifier".
std::string_view debug_description(Verifier verifier);

// Process-wide trust store: the system's, plus any test CA files added.
class TrustStore;

class ClientConfig {
 public:
  ClientConfig(std::vector<std::string> alpn, Verifier verifier,
               std::shared_ptr<TrustStore> trust);

  const std::vector<std::string>& alpn() const { return alpn_; }
  Verifier verifier() const { return verifier_; }

  // Sets credentials, ALPN, server name indication (skipped for IP
  // literals), the verification mode and the no-op key logger on a fresh
  // client session. `priority` is the GnuTLS priority string (QUIC needs
  // TLS 1.3 only). Returns false when GnuTLS refuses a setting.
  bool apply(gnutls_session_t session, const std::string& server_name,
             const char* priority) const;

  // Why the peer's certificate was refused, after a failed handshake.
  static std::string verification_failure(gnutls_session_t session);

  // Path of the CA bundle to hand to libcurl when tests added one, else empty.
  std::string extra_ca_file() const;

 private:
  std::vector<std::string> alpn_;
  Verifier verifier_;
  std::shared_ptr<TrustStore> trust_;
};

std::shared_ptr<const ClientConfig> tls_client_config(std::vector<std::string> alpn,
                                                      bool allow_invalid_certificates,
                                                      bool allow_invalid_hostnames);

// Test-only: trusts the CA certificates in this PEM file as well (GnuTLS does
// not read SSL_CERT_FILE). Affects every later handshake of the process.
bool add_trusted_ca_file(const std::string& pem_path);

// The no-op key logger installed on every session.
int key_logger(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);

}  // namespace weft_common::tls
