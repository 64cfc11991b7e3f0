// Reading the PROXY protocol header a load balancer puts in front of a connection, without
// taking a byte of what follows it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "net/async.hpp"
#include "protocol/proxy_header.hpp"

namespace tavrik_wsbridge::net {

// Reads the PROXY header a connection starts with, consuming exactly its bytes and never one
// after it: what follows (a TLS ClientHello, an HTTP request) is read from the same socket by
// other code. Fails on a malformed header, on the end of the stream before the header's end
// ("connection closed before the PROXY header" when nothing came, "connection closed inside
// the PROXY header" otherwise) and on a socket error ("read the PROXY header: <reason>").
// No time limit of its own: the caller bounds it, and cancelling it ends it at its waiting
// point, with the socket then holding an unknown part of the header.
boost::asio::awaitable<Result<protocol::ProxyHeader>> read_proxy_header(TcpSocket& socket);

}  // namespace tavrik_wsbridge::net
