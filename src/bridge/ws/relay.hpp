// The relay of one WebSocket connection, once its route is open: binary messages from the
// client become datagrams to the route's ACE ports, datagrams from those ports become
// messages, and nothing else passes. The decisions per datagram are the route guard's and the
// socket work the UDP side's (bridge/connection/); what is WebSocket's here is reading and
// writing frames, and closing.
//
// It runs on callbacks rather than in a coroutine, so that a connection at rest holds three
// waits and no frame: the client's socket waited for readiness (not a read pending in the
// WebSocket reader, with its buffers), the relay socket waited for readiness, and the
// watchdog's timer (the idle time limit and the drain).
#pragma once

#include <memory>

#include "bridge/connection/route.hpp"
#include "bridge/connection/udp_side.hpp"
#include "bridge/ws/ws_connection.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// What the relay starts from: the route and its relay socket.
struct RelayStart {
  RelaySocket socket;
  std::shared_ptr<const Route> route;
};

// Relays until the client closes, the bridge closes it (idle time limit, drain) or a side
// fails; then ends the connection (connection_ended) and lets it go. The relay owns the
// connection from here on.
template <class Transport>
void start_relay(std::shared_ptr<WsConnection<Transport>> connection, RelayStart start);

extern template void start_relay(std::shared_ptr<WsConnection<net::TcpSocket>>, RelayStart);
extern template void start_relay(std::shared_ptr<WsConnection<net::TlsStream>>, RelayStart);

}  // namespace tavrik_wsbridge::bridge
