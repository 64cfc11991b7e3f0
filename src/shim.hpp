// The shim that sits beside an unmodified tavrik-cli: it stands in for ACE's UDP ports on the
// local machine and carries the cli's datagrams over WebSocket to a remote tavrik-wsbridge.
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace CLI {
class App;
}

// ---------------------------------------------------------------------------------------------
// Command line and configuration
// ---------------------------------------------------------------------------------------------

namespace tavrik_wsbridge::shim {

// What the parser fills in, defaults applied; an absent optional is an option not given.
struct Cli {
  std::string bridge;
  std::string upstream_host;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_login_port = 9000;
  std::optional<std::uint16_t> listen_world_port;
  std::optional<std::uint16_t> ace_login_port;
  std::optional<std::uint16_t> ace_world_port;
};

// The validated configuration the shim runs from, every port resolved.
struct Config {
  // Passed to the WebSocket client as given.
  std::string bridge_url;
  // Sent in each connection's handshake; the bridge resolves it.
  std::string upstream_host;
  boost::asio::ip::address listen_ip;
  // The local ports tavrik-cli dials.
  std::uint16_t listen_login_port = 0;
  std::uint16_t listen_world_port = 0;
  // The ACE ports stamped into outgoing frames and expected on incoming ones.
  std::uint16_t ace_login_port = 0;
  std::uint16_t ace_world_port = 0;

  // Resolves the defaulted ports (world = login + 1, ACE = listen) and refuses a listen host
  // that is not an IP literal, a login/world pair that collides or overflows, and an empty
  // upstream host; the first problem found is reported.
  static Result<Config> from_cli(Cli cli);

  bool operator==(const Config&) const = default;
};

// The shim's command-line definition, writing into `cli`.
std::unique_ptr<CLI::App> make_app(Cli& cli);

// The shim's command line, start to finish: a Cli, or how the program must exit.
std::expected<Cli, config::Exit> parse_command_line(std::span<const char* const> args);

}  // namespace tavrik_wsbridge::shim

// Debug rendering: `Config { bridge_url: "ws://x/", listen_ip: 127.0.0.1, ... }`.
template <>
struct fmt::formatter<tavrik_wsbridge::shim::Config> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for shim::Config");
    return it;
  }

  template <class FormatContext>
  auto format(const tavrik_wsbridge::shim::Config& c, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(),
                          "Config {{ bridge_url: {:?}, upstream_host: {:?}, listen_ip: {}, "
                          "listen_login_port: {}, listen_world_port: {}, ace_login_port: {}, "
                          "ace_world_port: {} }}",
                          c.bridge_url, c.upstream_host, c.listen_ip.to_string(),
                          c.listen_login_port, c.listen_world_port, c.ace_login_port,
                          c.ace_world_port);
  }
};

// ---------------------------------------------------------------------------------------------
// End of command line and configuration
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Relay runtime
// ---------------------------------------------------------------------------------------------

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavrik_wsbridge::shim {

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using UdpSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

// The native client's address as last seen on either socket; empty until its first datagram.
// The whole relay runs on one executor, so the cell needs no lock.
using ClientAddress = std::shared_ptr<std::optional<boost::asio::ip::udp::endpoint>>;

// The two ACE ports a relay stamps on frames and accepts on frames.
struct AcePorts {
  std::uint16_t login = 0;
  std::uint16_t world = 0;
};

// Where a bridge URL points: only plain "ws://host[:port][/path]" is supported.
struct BridgeUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";
};
Result<BridgeUrl> parse_bridge_url(std::string_view url);

// Connects to config.bridge_url, sends the ClientHello for upstream_host and the ACE ports
// and waits for the bridge's answer; the connect and the wait are bounded by `limit`. A
// refusal fails with the bridge's reason.
boost::asio::awaitable<Result<WsStream>> connect_to_bridge(const Config& config,
                                                           std::chrono::seconds limit);

// Relays between the client's two sockets and a bridge connection whose handshake is done,
// until either direction ends; returns that direction's outcome. Sends no close message.
boost::asio::awaitable<Result<void>> run_with_sockets(Config config, WsStream ws, UdpSocket login,
                                                      UdpSocket world);

// Client → bridge: every datagram on either socket becomes one frame stamped with that
// socket's ACE port; the sender is recorded first. Ends only with an error.
boost::asio::awaitable<Result<void>> forward_udp_to_ws(WsStream& ws, UdpSocket login,
                                                       UdpSocket world, ClientAddress client,
                                                       AcePorts ports);

// Bridge → client: every frame goes out of the socket of its ACE port to the client address.
// Ends without error when the bridge closes or the connection ends.
boost::asio::awaitable<Result<void>> forward_ws_to_udp(WsStream& ws, UdpSocket login,
                                                       UdpSocket world, ClientAddress client,
                                                       AcePorts ports);

}  // namespace tavrik_wsbridge::shim
