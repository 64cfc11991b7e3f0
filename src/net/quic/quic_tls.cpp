#include "net/quic/quic_tls.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

namespace tavrik_wsbridge::net::quic {
namespace {

constexpr unsigned char H3_ALPN[] = {'h', '3'};

// TLS 1.3 only (QUIC has no other), and no middlebox compatibility mode, which QUIC forbids.
constexpr const char* PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

Error gnutls_failure(int code, std::string_view step) {
  return Error(gnutls_strerror(code)).context(std::string(step));
}

// A client that does not offer h3 is refused during the handshake, as QUIC asks (RFC 9001 §8.1).
int require_h3(gnutls_session_t session, unsigned int /*htype*/, unsigned /*when*/,
               unsigned int /*incoming*/, const gnutls_datum_t* /*msg*/) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return -1;
  if (selected.size != sizeof(H3_ALPN) ||
      !std::equal(selected.data, selected.data + selected.size, H3_ALPN)) {
    return -1;
  }
  return 0;
}

}  // namespace

Result<std::shared_ptr<const QuicCredentials>> QuicCredentials::load(const std::string& cert_file,
                                                                     const std::string& key_file) {
  std::shared_ptr<QuicCredentials> loaded(new QuicCredentials());
  if (const int rv = gnutls_certificate_allocate_credentials(&loaded->credentials_); rv != 0) {
    return std::unexpected(gnutls_failure(rv, "QUIC TLS credentials"));
  }
  if (const int rv = gnutls_priority_init(&loaded->priorities_, PRIORITY, nullptr); rv != 0) {
    return std::unexpected(gnutls_failure(rv, "QUIC TLS priorities"));
  }
  if (const int rv = gnutls_certificate_set_x509_key_file(loaded->credentials_, cert_file.c_str(),
                                                          key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return std::unexpected(gnutls_failure(
        rv, fmt::format("QUIC TLS certificate {} with key {}", cert_file, key_file)));
  }
  return std::shared_ptr<const QuicCredentials>(std::move(loaded));
}

QuicCredentials::~QuicCredentials() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  if (priorities_ != nullptr) gnutls_priority_deinit(priorities_);
}

Result<gnutls_session_int*> make_server_session(const QuicCredentials& credentials,
                                                void* conn_ref) {
  gnutls_session_t session = nullptr;
  if (const int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return std::unexpected(gnutls_failure(rv, "QUIC TLS session"));
  }
  auto fail = [&](int rv, std::string_view step) -> Result<gnutls_session_int*> {
    gnutls_deinit(session);
    return std::unexpected(gnutls_failure(rv, step));
  };
  if (const int rv = gnutls_priority_set(session, credentials.priorities()); rv != 0) {
    return fail(rv, "QUIC TLS priorities");
  }
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     require_h3);
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) {
    gnutls_deinit(session);
    return std::unexpected(Error("ngtcp2_crypto_gnutls_configure_server_session failed"));
  }
  gnutls_session_set_ptr(session, conn_ref);
  if (const int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.native());
      rv != 0) {
    return fail(rv, "QUIC TLS credentials");
  }
  gnutls_datum_t alpn{.data = const_cast<unsigned char*>(H3_ALPN), .size = sizeof(H3_ALPN)};
  if (const int rv = gnutls_alpn_set_protocols(
          session, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv != 0) {
    return fail(rv, "QUIC TLS ALPN");
  }
  return session;
}

}  // namespace tavrik_wsbridge::net::quic
