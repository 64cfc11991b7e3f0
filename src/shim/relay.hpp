// The shim's relay: the native client's datagrams on the two local sockets become frames to
// the bridge, and the bridge's frames become datagrams from the socket of their ACE port.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "error.hpp"
#include "net/async.hpp"
#include "net/close_watch.hpp"
#include "shim/client.hpp"
#include "shim/config.hpp"

namespace tavrik_wsbridge::shim {

using UdpSocket = std::shared_ptr<net::UdpSocket>;

// The native client's address as last seen on either socket; empty until its first datagram.
// The whole relay runs on one executor, so the cell needs no lock.
using ClientAddress = std::shared_ptr<std::optional<boost::asio::ip::udp::endpoint>>;

// The two ACE ports a relay stamps on frames and accepts on frames.
struct AcePorts {
  std::uint16_t login = 0;
  std::uint16_t world = 0;
};

// Relays between the client's two sockets and a bridge connection whose handshake is done,
// until either direction ends; returns that direction's outcome. Sends no close message of its
// own; a closing handshake (the bridge's close, or a frame refused with a close) waits at most
// `closing_grace` for the bridge to close the connection.
boost::asio::awaitable<Result<void>> run_with_sockets(
    Config config, WsClient ws, UdpSocket login, UdpSocket world,
    net::Clock::duration closing_grace = net::CLOSING_GRACE);

// Client → bridge: every datagram on either socket becomes one frame stamped with that
// socket's ACE port; the sender is recorded first. Ends only with an error.
boost::asio::awaitable<Result<void>> forward_udp_to_ws(WsClient& ws, UdpSocket login,
                                                       UdpSocket world, ClientAddress client,
                                                       AcePorts ports);

// Bridge → client: every frame goes out of the socket of its ACE port to the client address.
// Ends without error when the bridge closes (the closing handshake bounded by `watch`) or the
// connection ends; a frame the WebSocket layer refuses ends it with "ws read: <reason>".
boost::asio::awaitable<Result<void>> forward_ws_to_udp(WsClient& ws,
                                                       const net::CloseWatch<WsClient>& watch,
                                                       UdpSocket login, UdpSocket world,
                                                       ClientAddress client, AcePorts ports);

}  // namespace tavrik_wsbridge::shim
