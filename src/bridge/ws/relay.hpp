// The WebSocket halves of one relaying connection: binary messages from the client become
// datagrams to the route's ACE ports, datagrams from those ports become messages, and nothing
// else passes. The decisions per datagram are the route guard's and the socket work the UDP
// side's (bridge/connection/); what is WebSocket's here is reading and writing frames.
// Instantiated in relay.cpp for the transports the bridge serves; the session runs the two
// halves side by side (net::first_to_end).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/connection/route_guard.hpp"
#include "bridge/connection/udp_side.hpp"
#include "bridge/ws/ws_stream.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "net/close_watch.hpp"

namespace tavrik_wsbridge::bridge {

// Client → ACE: each binary message becomes one datagram to the route's login or world port;
// past the client's datagram rate, datagrams are dropped. Ends without error when the client
// closes or the stream ends.
template <class Transport>
boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<Transport>& ws, const net::CloseWatch<WsStream<Transport>>& watch, RelaySocket socket,
    RouteGuard& guard);

// ACE → client: each datagram from the route's ip and ports becomes one binary message
// stamped with its source port; others are dropped. Ends only with an error.
template <class Transport>
boost::asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<Transport>& ws, RelaySocket socket,
                                                       RouteGuard& guard);

extern template boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<net::TcpSocket>&, const net::CloseWatch<WsStream<net::TcpSocket>>&, RelaySocket,
    RouteGuard&);
extern template boost::asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TcpSocket>&,
                                                                       RelaySocket, RouteGuard&);
extern template boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<net::TlsStream>&, const net::CloseWatch<WsStream<net::TlsStream>>&, RelaySocket,
    RouteGuard&);
extern template boost::asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TlsStream>&,
                                                                       RelaySocket, RouteGuard&);

}  // namespace tavrik_wsbridge::bridge
