// The bridge: a WebSocket listener that gives every connection its own route to an ACE
// server, named in the connection's handshake, and relays datagrams both ways.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config.hpp"
#include "error.hpp"

namespace tavrik_wsbridge::bridge {

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Largest WebSocket message the bridge reads, handshake and frames alike. Every frame up to
// this size gets the codec's own verdict; a larger one ends the connection with a read error
// instead of being buffered.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 64 * 1024;

// What a successful handshake yields; read-only afterwards.
struct Route {
  std::string host;
  std::uint16_t login_port = 0;
  // Explicit, or login_port + the configured default offset.
  std::uint16_t world_port = 0;
  boost::asio::ip::address ip;
};

// Accepts connections on a bound listener until cancelled, one detached task per connection
// (each on its own strand when config.threads > 1). Fails only when the listener's address
// cannot be read.
boost::asio::awaitable<Result<void>> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                 config::Config config);

// One connection from the WebSocket upgrade to its end; an error carries its context chain.
boost::asio::awaitable<Result<void>> handle_connection(
    boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer,
    std::shared_ptr<const config::Config> config);

// Reads and validates the ClientHello and resolves its host.
boost::asio::awaitable<Result<Route>> read_handshake(WsStream& ws, const config::Config& config);

// One address for host: the first IPv4 address the resolver returns, else the first address.
// An IP literal is taken as it is, without a lookup.
boost::asio::awaitable<Result<boost::asio::ip::address>> resolve_host(std::string host,
                                                                      std::uint16_t login_port);

// Client → ACE: each binary message becomes one datagram to the route's login or world
// port. Ends without error when the client closes or the stream ends.
boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream& ws, std::shared_ptr<boost::asio::ip::udp::socket> socket,
    std::shared_ptr<const Route> route, boost::asio::ip::tcp::endpoint peer);

// ACE → client: each datagram from the route's ip and ports becomes one binary message
// stamped with its source port; others are dropped. Ends only with an error.
boost::asio::awaitable<Result<void>> forward_udp_to_ws(
    WsStream& ws, std::shared_ptr<boost::asio::ip::udp::socket> socket,
    std::shared_ptr<const Route> route, boost::asio::ip::tcp::endpoint peer);

}  // namespace tavrik_wsbridge::bridge
