// The client side of the protocol: where a bridge URL points, dialling the bridge, and the
// greeting (ClientHello out, ServerHello back). The shim, the checks, the load generator and
// the stress tool all greet a bridge through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "net/async.hpp"
#include "net/tls.hpp"
#include "protocol/handshake.hpp"
#include "shim/client_stream.hpp"
#include "shim/config.hpp"

namespace tavrik_wsbridge::shim {

using WsClient = boost::beast::websocket::stream<ClientStream>;

// Where a bridge URL points: "ws://host[:port][/path]" or "wss://host[:port][/path]".
struct BridgeUrl {
  // wss://: TLS, the bridge's certificate verified.
  bool secure = false;
  // A name or an IP address; an IPv6 address without its brackets.
  std::string host;
  // The scheme's default (80 or 443) when the URL names none.
  std::uint16_t port = 80;
  std::string target = "/";
};
Result<BridgeUrl> parse_bridge_url(std::string_view url);

// The Host header for the URL: "host", "host:port" or "[v6]:port"; the port is left out when it
// is the scheme's default.
std::string host_header(const BridgeUrl& url);

// How a connection to a bridge is made.
struct DialOptions {
  // TLS (wss://) when set: the context the bridge's certificate is verified with
  // (net::make_client_context), shared by every connection made with it. Plain (ws://) when
  // null, except that a wss:// URL gets a context of the system's CA store.
  std::shared_ptr<net::TlsContext> tls;
  // The local address the connection is made from (any port), when the system's choice will
  // not do: a load test that plays many clients, each from its own loopback address, behind a
  // proxy that tells the bridge who its client is.
  std::optional<boost::asio::ip::address> source{};
  // Sent as "Authorization: Bearer <token>" with the upgrade request: a connect token.
  std::optional<std::string> bearer_token{};
};

// Connects to `address` (TCP_NODELAY on; from `options.source` when set), with TLS when `options`
// ask for it, and upgrades to WebSocket. `host` is the bridge's name or IP address (no port, no
// brackets): the Host header is made of it and the address's port, and a TLS certificate is checked
// against it, so a bridge can be reached at a known address under its own name without a lookup.
boost::asio::awaitable<Result<WsClient>> dial(boost::asio::ip::tcp::endpoint address,
                                              std::string host, std::string target = "/",
                                              DialOptions options = {});

// Parses a bridge URL, resolves its host, connects to the first address that answers (of those
// in `options.source`'s family, when set), makes TLS for wss:// and upgrades. TLS settings for a
// ws:// URL are refused rather than ignored.
boost::asio::awaitable<Result<WsClient>> dial(std::string_view url, DialOptions options = {});

// Sends `hello` and reads the bridge's reply, accepting or refusing: fails only when the reply
// does not arrive or is no ServerHello. Leaves the stream in binary mode.
boost::asio::awaitable<Result<protocol::ServerHello>> greet(WsClient& ws,
                                                            const protocol::ClientHello& hello);

// The ClientHello the shim sends for its configuration.
protocol::ClientHello hello_for(const Config& config);

// Dials config.bridge_url (trusting config.ca_file's authorities for wss:// when given) and
// greets the bridge; the whole is bounded by `limit`. A refusal fails with the bridge's reason.
boost::asio::awaitable<Result<WsClient>> connect_to_bridge(const Config& config,
                                                           std::chrono::seconds limit);

}  // namespace tavrik_wsbridge::shim
