// One connection's life from its transport's first byte to its end: the WebSocket upgrade,
// the first message, the reply or the refusal, the relay socket, the relay. Written once for
// any transport stream; instantiated in session.cpp for the transports the bridge serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "bridge/admission/limits.hpp"
#include "bridge/admission/options.hpp"
#include "bridge/admission/services.hpp"
#include "bridge/connection/connection_table.hpp"
#include "bridge/connection/events.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// The connection task: one connection from its first byte (a PROXY header, the TLS handshake,
// the WebSocket upgrade) to its end, which is logged once ("connection closed", or "connection
// ended: " and the error's chain) and reported to the observer. Everything up to the route is
// bounded by the handshake time limit.
template <class Transport>
boost::asio::awaitable<void> run_connection(Transport transport, Peer peer,
                                            std::shared_ptr<const Config> config,
                                            Services services);

extern template boost::asio::awaitable<void> run_connection(net::TcpSocket, Peer,
                                                            std::shared_ptr<const Config>,
                                                            Services);
extern template boost::asio::awaitable<void> run_connection(net::TlsStream, Peer,
                                                            std::shared_ptr<const Config>,
                                                            Services);

}  // namespace tavrik_wsbridge::bridge
