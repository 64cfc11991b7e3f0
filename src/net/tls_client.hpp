// The client's side of TLS: whom a client trusts, and what it expects of the certificate the
// server shows. Verification is always on: a client that cannot verify the server does not
// talk to it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "net/tls.hpp"

namespace tavrik_wsbridge::net {

// The client's TLS stream: Asio's, over a TCP socket.
using TlsClientStream = boost::asio::ssl::stream<TcpSocket>;

// A client context: TLS 1.2 and 1.3, ALPN "http/1.1", no renegotiation, no compression, and the
// server's certificate verified against the authorities in `ca_file` (PEM) or, without one,
// the system's CA store. Fails naming the file and the reason when the file cannot be read or
// holds no certificate. Built once and shared by every connection made with it.
Result<std::shared_ptr<TlsContext>> make_client_context(const std::optional<std::string>& ca_file);

// Makes `ssl` expect the certificate of `host`: for a name, SNI and a host-name check; for an
// IP literal (IPv6 without brackets), an IP check and no SNI, which may not carry addresses.
Result<void> expect_peer(SSL* ssl, const std::string& host);

// Why a client's handshake on `ssl` failed with `ec`: the certificate check's own reason when
// that is what failed ("certificate verify failed: hostname mismatch"), otherwise `ec`'s.
Error handshake_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace tavrik_wsbridge::net
