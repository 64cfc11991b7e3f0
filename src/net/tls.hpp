// TLS for the system's streams, on OpenSSL 3: the server's own stream (tls_stream.hpp), Asio's
// ssl stream for the client (tls_client.hpp). The server's settings and what both ends share
// live here (the client's own are in tls_client.hpp), so both ends speak the same versions and
// the same application protocol.
#pragma once

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "error.hpp"
#include "net/async.hpp"
#include "net/tls_stream.hpp"

namespace tavrik_wsbridge::net {

using TlsContext = boost::asio::ssl::context;

// ALPN's wire form of the one protocol both ends speak: each name prefixed by its length.
inline constexpr std::array<unsigned char, 9> ALPN_HTTP_1_1 = {8,   'h', 't', 't', 'p',
                                                               '/', '1', '.', '1'};

template <class Stream>
inline constexpr bool is_tls_stream = false;
template <>
inline constexpr bool is_tls_stream<TlsStream> = true;
template <class Next>
inline constexpr bool is_tls_stream<boost::asio::ssl::stream<Next>> = true;

// A server context for a certificate chain and its private key, both PEM files: TLS 1.2 and
// 1.3, ALPN "http/1.1", no renegotiation, no compression. Fails naming the file and OpenSSL's
// reason when a file cannot be read or the key does not belong to the certificate. A context
// is never changed once built: a new certificate means a new context.
Result<std::shared_ptr<TlsContext>> make_server_context(const std::string& certificate_file,
                                                        const std::string& key_file);

// Whether `ec` is the peer ending the connection without a TLS close_notify: the ordinary way
// a browser leaves. WebSocket frames carry their own lengths, so a connection cut this way can
// never pass a partial message off as a whole one; it ends like a TCP connection at end of
// file.
bool is_unclean_close(const boost::system::error_code& ec);

// Whether the TLS handshake failed because the client sent a plain HTTP request instead.
bool is_plain_http_request(const boost::system::error_code& ec);

// `ec`, with an unclean TLS close turned into end of file.
inline boost::system::error_code ordinary_end(const boost::system::error_code& ec) {
  return is_unclean_close(ec) ? boost::system::error_code(boost::asio::error::eof) : ec;
}

// Whether `path` can be opened for reading; the system's reason when not ("No such file or
// directory"). Asked before OpenSSL reads a file, whose own word for that is "system lib".
Result<void> check_readable(const std::string& path);

// OpenSSL's reason for the most recent failure on this thread ("no start line", ...), and the
// error queue emptied; empty when OpenSSL recorded none.
std::string take_openssl_reason();

}  // namespace tavrik_wsbridge::net
