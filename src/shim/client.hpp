// The client side of the protocol: where a bridge URL points, dialling the bridge, and the
// greeting (ClientHello out, ServerHello back). The shim, the checks, the load generator and
// the stress tool all greet a bridge through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "net/async.hpp"
#include "protocol/handshake.hpp"
#include "shim/config.hpp"

namespace tavrik_wsbridge::shim {

using WsClient = boost::beast::websocket::stream<net::TcpSocket>;

// Where a bridge URL points: only plain "ws://host[:port][/path]" is supported.
struct BridgeUrl {
  // A name or an IP address; an IPv6 address without its brackets.
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";
};
Result<BridgeUrl> parse_bridge_url(std::string_view url);

// The Host header for the URL: "host", "host:port" or "[v6]:port"; the port is left out when it
// is the scheme's default.
std::string host_header(const BridgeUrl& url);

// Connects to `address` (TCP_NODELAY on) and upgrades to WebSocket with `host` and `target`.
boost::asio::awaitable<Result<WsClient>> dial(boost::asio::ip::tcp::endpoint address,
                                              std::string host, std::string target = "/");

// Parses a bridge URL, resolves its host, connects to the first address that answers and
// upgrades.
boost::asio::awaitable<Result<WsClient>> dial(std::string_view url);

// Sends `hello` and reads the bridge's reply, accepting or refusing: fails only when the reply
// does not arrive or is no ServerHello. Leaves the stream in binary mode.
boost::asio::awaitable<Result<protocol::ServerHello>> greet(WsClient& ws,
                                                            const protocol::ClientHello& hello);

// The ClientHello the shim sends for its configuration.
protocol::ClientHello hello_for(const Config& config);

// Dials config.bridge_url and greets the bridge; the whole is bounded by `limit`. A refusal
// fails with the bridge's reason.
boost::asio::awaitable<Result<WsClient>> connect_to_bridge(const Config& config,
                                                           std::chrono::seconds limit);

}  // namespace tavrik_wsbridge::shim
