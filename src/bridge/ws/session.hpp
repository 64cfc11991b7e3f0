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
#include "bridge/ws/relay.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// One connection from its first byte (a PROXY header, the TLS handshake, the WebSocket
// upgrade) to its end; an error carries its context chain. `peer` becomes the client a trusted
// proxy names; `slot` counts the connection among the open ones (and says when that is over a
// limit); `entry` is its place among the open connections; `how` tells how it ended, for the
// observer. Everything up to the route is bounded by the handshake time limit.
template <class Transport>
boost::asio::awaitable<Result<void>> handle_connection(
    Transport transport, Peer& peer, const Config& config, const Services& services,
    ConnectionLimits::Slot& slot, const ConnectionTable::Entry& entry, End& how);

// The connection task: handle_connection, then its end logged once ("connection closed", or
// "connection ended: " and the error's chain) and reported to the observer.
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
