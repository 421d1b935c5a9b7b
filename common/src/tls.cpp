/*
 * Builds GnuTLS client settings on top of one process-wide set of certificate credentials.
 * trust_store lazily creates a TrustStore that loads the system trust, and every ClientConfig from
 * tls_client_config shares it. A CA file added later through add_trusted_ca_file therefore reaches
 * all configs, old and new. tls_client_config maps the two permission flags to a Verifier. apply
 * then puts the priority, credentials, ALPN, SNI and that verification mode on each new session,
 * and verification_failure turns the session's verify status into text after the handshake.
 */
#include "tls.hpp"

#include <arpa/inet.h>

#include <mutex>

#include "fork.hpp"

namespace weft_common::tls {

class TrustStore {
 public:
  // Lives until the process ends (trust_store), so fork() may hold its lock.
  TrustStore() {
    fork::hold_across_fork(mutex_);
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_certificate_set_x509_system_trust(credentials_);
  }
  ~TrustStore() { gnutls_certificate_free_credentials(credentials_); }

  gnutls_certificate_credentials_t credentials() const { return credentials_; }

  bool add_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A return of zero counts as failure too: a file with no certificates trusts nothing new, so
    // extra_file_ keeps its earlier value.
    if (gnutls_certificate_set_x509_trust_file(credentials_, path.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
      return false;
    }
    extra_file_ = path;
    return true;
  }

  std::string extra_file() const {
    std::lock_guard lock(mutex_);
    return extra_file_;
  }

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  mutable std::mutex mutex_;
  std::string extra_file_;
};

namespace {

// Loading the system trust store once per process; never released.
std::shared_ptr<TrustStore> trust_store() {
  // The heap-held shared_ptr is never deleted, so the store outlives static destruction and every
  // config's copy stays valid; the function-local static makes creation happen once even under
  // concurrent first calls.
  static auto* store = new std::shared_ptr<TrustStore>(std::make_shared<TrustStore>());
  return *store;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  // Sixteen bytes holds an IPv6 address; a host counts as a literal only if one of the two
  // families parses the whole string.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string_view debug_description(Verifier verifier) {
  switch (verifier) {
    case Verifier::Platform: return "Platform";
    case Verifier::IgnoreHostname: return "IgnoreHostname { .. }";
    case Verifier::NoVerifier: return "NoVerifier";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

int key_logger(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

ClientConfig::ClientConfig(std::vector<std::string> alpn, Verifier verifier,
                           std::shared_ptr<TrustStore> trust)
    : alpn_(std::move(alpn)), verifier_(verifier), trust_(std::move(trust)) {}

bool ClientConfig::apply(gnutls_session_t session, const std::string& server_name,
                         const char* priority) const {
  // Priority is set first; any refused step returns false at once, leaving the session partly
  // configured.
  if (gnutls_priority_set_direct(session, priority, nullptr) != 0) return false;
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, trust_->credentials()) != 0) {
    return false;
  }
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : alpn_) {
    // The datums point into alpn_'s strings without copying them.
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                         static_cast<unsigned>(p.size())});
  }
  // An empty ALPN list sets nothing, so no protocol is offered.
  if (!protocols.empty() &&
      gnutls_alpn_set_protocols(session, protocols.data(), protocols.size(), GNUTLS_ALPN_MANDATORY) != 0) {
    return false;
  }
  // SNI carries host names only, never address literals (RFC 6066).
  if (!server_name.empty() && !is_ip_literal(server_name)) {
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  switch (verifier_) {
    case Verifier::Platform:
      // Checks the chain and that the certificate matches server_name, which may be an address
      // literal even though SNI left it out.
      gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
      break;
    case Verifier::IgnoreHostname:
      // A null host name keeps the chain and validity checks but drops the name match.
      gnutls_session_set_verify_cert(session, nullptr, 0);
      break;
    case Verifier::NoVerifier:
      // No verification is requested, so any certificate is accepted.
      break;
  }
  gnutls_session_set_keylog_function(session, key_logger);
  return true;
}

std::string ClientConfig::verification_failure(gnutls_session_t session) {
  unsigned status = gnutls_session_get_verify_cert_status(session);
  // Zero means verification found nothing wrong, reported as an empty string.
  if (status == 0) return {};
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) {
    return "invalid peer certificate";
  }
  // Copied before gnutls_free releases the buffer; trailing spaces of the printed text are trimmed
  // next.
  std::string text(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return "invalid peer certificate: " + text;
}

std::string ClientConfig::extra_ca_file() const { return trust_->extra_file(); }

std::shared_ptr<const ClientConfig> tls_client_config(std::vector<std::string> alpn,
                                                      bool allow_invalid_certificates,
                                                      bool allow_invalid_hostnames) {
  // Accepting invalid certificates wins: (true, false) and (true, true) give NoVerifier, (false,
  // true) gives IgnoreHostname and (false, false) gives Platform.
  Verifier verifier = allow_invalid_certificates ? Verifier::NoVerifier
                      : allow_invalid_hostnames  ? Verifier::IgnoreHostname
                                                 : Verifier::Platform;
  return std::make_shared<const ClientConfig>(std::move(alpn), verifier, trust_store());
}

bool add_trusted_ca_file(const std::string& pem_path) { return trust_store()->add_file(pem_path); }

}  // namespace weft_common::tls
