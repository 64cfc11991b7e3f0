// The TLS side of the QUIC listener: GnuTLS credentials from the same certificate and key files
// as the wss:// listener (ngtcp2's crypto library for this platform is GnuTLS), and a server
// session per QUIC connection that offers only ALPN "h3" and TLS 1.3.
#pragma once

#include <memory>
#include <string>

#include "error.hpp"

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;

namespace tavrik_wsbridge::net::quic {

// A certificate chain and its key, loaded once; a connection keeps the credentials it started
// with, so a reload swaps in a new object rather than changing this one.
class QuicCredentials {
 public:
  // Fails with the file and GnuTLS's reason when either file cannot be read or they do not
  // belong together.
  static Result<std::shared_ptr<const QuicCredentials>> load(const std::string& cert_file,
                                                             const std::string& key_file);
  ~QuicCredentials();
  QuicCredentials(const QuicCredentials&) = delete;
  QuicCredentials& operator=(const QuicCredentials&) = delete;

  [[nodiscard]] gnutls_certificate_credentials_st* native() const noexcept { return credentials_; }
  // The sessions' priorities, parsed once and shared: parsing them per session cost every
  // connection 8 KiB for as long as it lived.
  [[nodiscard]] gnutls_priority_st* priorities() const noexcept { return priorities_; }

 private:
  QuicCredentials() = default;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  gnutls_priority_st* priorities_ = nullptr;
};

// A server session for one QUIC connection: TLS 1.3 only, ALPN "h3" required, no early data.
// `conn_ref` is the ngtcp2_crypto_conn_ref the crypto callbacks find the connection by.
Result<gnutls_session_int*> make_server_session(const QuicCredentials& credentials, void* conn_ref);

}  // namespace tavrik_wsbridge::net::quic
