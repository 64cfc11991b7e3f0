/*
 * Sets up the client's side of TLS. The context demands a certificate chain that leads to a
 * trusted CA, but that alone accepts a valid certificate for any host; expect_peer ties one
 * connection to the host it dials, and so must run before that connection's handshake. After a
 * failed handshake, handshake_failure picks the most telling reason.
 */
#include "net/tls_client.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/ip/address.hpp>

namespace tavrik_wsbridge::net {

namespace {

Result<void> load_ca_file(SSL_CTX* handle, const std::string& path) {
  const auto failure = [&path](const std::string& reason) {
    return error::fail("load CA file {}: {}", path, reason);
  };
  if (auto ok = check_readable(path); !ok) return failure(ok.error().message());
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(handle, path.c_str(), nullptr) != 1) {
    const std::string reason = take_openssl_reason();
    // The load can fail with nothing queued, which would leave the message without a reason.
    return failure(reason.empty() ? "no certificate in it" : reason);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsContext>> make_client_context(const std::optional<std::string>& ca_file) {
  ERR_clear_error();
  auto context = std::make_shared<TlsContext>(TlsContext::tls_client);
  SSL_CTX* handle = context->native_handle();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_options(handle, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Unlike most of OpenSSL, 0 is success here.
  if (SSL_CTX_set_alpn_protos(handle, ALPN_HTTP_1_1.data(), ALPN_HTTP_1_1.size()) != 0) {
    return error::fail("set ALPN: {}", take_openssl_reason());
  }
  // Without this a client finishes the handshake even when the chain does not verify.
  SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);
  // A given CA file replaces the system's store; the two are not combined.
  if (ca_file) {
    if (auto loaded = load_ca_file(handle, *ca_file); !loaded) {
      return std::unexpected(loaded.error());
    }
  } else if (SSL_CTX_set_default_verify_paths(handle) != 1) {
    return error::fail("load the system's CA store: {}", take_openssl_reason());
  }
  return context;
}

Result<void> expect_peer(SSL* ssl, const std::string& host) {
  // OpenSSL takes C strings: a NUL would end the name checked before the name dialled.
  if (host.empty() || host.find('\0') != std::string::npos) {
    // An empty name would make SSL_set1_host clear the name check rather than set one.
    return error::fail("invalid host {:?} to check the certificate against", host);
  }
  boost::system::error_code not_ip;
  auto address = boost::asio::ip::make_address(host, not_ip);
  if (!not_ip) {
    // A scope ("fe80::1%eth0") picks an interface; certificates name the address alone.
    if (address.is_v6()) {
      auto v6 = address.to_v6();
      v6.scope_id(0);
      address = v6;
    }
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) != 1) {
      return error::fail("check the certificate for IP address {}: {}", host,
                         take_openssl_reason());
    }
    // No server name is sent for an address: that TLS extension carries host names only.
    return {};
  }
  // "*.example.com" still matches a.example.com, while a pattern such as "a*.example.com" matches
  // nothing.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return error::fail("check the certificate for host {}: {}", host, take_openssl_reason());
  }
  return {};
}

Error handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
  const long verified = SSL_get_verify_result(ssl);
  // The verify result is also X509_V_OK when no certificate was received, so a handshake that
  // broke off earlier falls through to `ec`.
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return Error(X509_verify_cert_error_string(verified)).context("certificate verify failed");
  }
  return error_of(ec);
}

}  // namespace tavrik_wsbridge::net
