/*
 * Builds the server's TLS context and turns OpenSSL's failures into errors that name the file and
 * the cause. The context is built in stages (files probed, settings applied, chain loaded, key
 * loaded and matched), and the first failure returns before a caller sees the context. OpenSSL
 * reports through a per-thread error queue, so the queue is emptied before loading starts and
 * whenever a reason is taken; a stale entry would otherwise be read as the cause of a later
 * failure.
 */
#include "net/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavrik_wsbridge::net {

namespace asio = boost::asio;

namespace {

// Picks "http/1.1" when the client offers it; a client that offers only other protocols goes
// on without ALPN rather than failing, as servers of HTTP/1.1 do.
int select_http_1_1(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void* /*arg*/) {
  // SSL_select_next_proto sets its output even when the lists share nothing, so it writes to
  // locals and the caller's pointers change only on a real match.
  unsigned char* selected = nullptr;
  unsigned char selected_length = 0;
  if (SSL_select_next_proto(&selected, &selected_length, ALPN_HTTP_1_1.data(), ALPN_HTTP_1_1.size(),
                            offered, offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  *out_length = selected_length;
  return SSL_TLSEXT_ERR_OK;
}

Error openssl_failure(std::string what) {
  auto reason = take_openssl_reason();
  if (reason.empty()) return Error(std::move(what));
  return Error(std::move(reason)).context(std::move(what));
}

}  // namespace

Result<void> check_readable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(Error(std::strerror(errno)));
  std::fclose(file);
  return {};
}

std::string take_openssl_reason() {
  // The first error is the cause ("no start line"); those after it are the callers giving up
  // ("PEM lib").
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return {};
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  // OpenSSL has no reason text for some codes, so the code itself is formatted instead; the call
  // cuts the text to fit the buffer and terminates it.
  std::array<char, 256> text{};
  ERR_error_string_n(first, text.data(), text.size());
  return text.data();
}

Result<std::shared_ptr<TlsContext>> make_server_context(const std::string& certificate_file,
                                                        const std::string& key_file) {
  for (const auto* file : {&certificate_file, &key_file}) {
    if (auto ok = check_readable(*file); !ok) {
      return std::unexpected(std::move(ok.error()).context(fmt::format("open {}", *file)));
    }
  }
  ERR_clear_error();
  auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
  SSL_CTX* handle = context->native_handle();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_options(
      handle, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(handle, select_http_1_1, nullptr);
  if (SSL_CTX_use_certificate_chain_file(handle, certificate_file.c_str()) != 1) {
    return std::unexpected(
        openssl_failure(fmt::format("load certificate chain from {}", certificate_file)));
  }
  // OpenSSL checks the key against the certificate as it loads it.
  const bool key_loaded =
      SSL_CTX_use_PrivateKey_file(handle, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  // Peeking leaves the entry queued, so openssl_failure can still take it as the reason. A
  // mismatched pair is let through to the next check, which names both files; an unreadable or
  // malformed key ends here.
  if (!key_loaded && ERR_GET_REASON(ERR_peek_error()) != X509_R_KEY_VALUES_MISMATCH) {
    return std::unexpected(openssl_failure(fmt::format("load private key from {}", key_file)));
  }
  if (!key_loaded || SSL_CTX_check_private_key(handle) != 1) {
    // This message is worded without OpenSSL's reason, so the queue has to be emptied by hand.
    ERR_clear_error();
    return error::fail("private key in {} does not match the certificate in {}", key_file,
                       certificate_file);
  }
  return context;
}

bool is_unclean_close(const boost::system::error_code& ec) {
  // The same ending can arrive in two forms: Asio's own stream_truncated, or OpenSSL 3's reason
  // code inside an error of the SSL category. The category is compared first because the same
  // number means something else in another one.
  if (ec == asio::ssl::error::stream_truncated) return true;
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
             SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool is_plain_http_request(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

}  // namespace tavrik_wsbridge::net
