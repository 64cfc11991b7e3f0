// The shim's command line and the configuration it runs from. The shim sits beside an
// unmodified tavrik-cli: it stands in for ACE's UDP ports on the local machine and carries the
// cli's datagrams over WebSocket to a remote tavrik-wsbridge.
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

#include "cli.hpp"
#include "error.hpp"
#include "texts.hpp"

namespace CLI {
class App;
}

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
  std::optional<std::string> ca_file;
  // A file holding the connect token a bridge with --token-key asks for.
  std::optional<std::string> token_file;
  // Which options the --config file set, and on which line.
  cli::Origins origins{};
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
  // PEM file of the authorities a wss:// bridge's certificate must chain to, instead of the
  // system's CA store; only with a wss:// URL.
  std::optional<std::string> ca_file{};
  // The connect token sent with the upgrade request (Authorization: Bearer), read from
  // --token-file or the environment at start; never shown, in logs or renderings.
  std::optional<std::string> token{};

  // Resolves the defaulted ports (world = login + 1, ACE = listen) and refuses a listen host
  // that is not an IP literal, a login/world pair that collides or overflows, an empty
  // upstream host, and a CA file that is empty or given for a URL other than wss://; the first
  // problem found is reported.
  static Result<Config> from_cli(Cli cli);

  bool operator==(const Config&) const = default;
};

// The shim's command-line definition, writing into `cli`.
std::unique_ptr<CLI::App> make_app(Cli& cli);

// The shim's command line, start to finish: a Cli, or how the program must exit.
std::expected<Cli, cli::Exit> parse_command_line(std::span<const char* const> args);

}  // namespace tavrik_wsbridge::shim

// Debug rendering: `Config { bridge_url: "ws://x/", listen_ip: 127.0.0.1, ..., ca_file: None,
// token: None }`; a token shows as `Some(<redacted>)`.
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
                          "ace_world_port: {}, ca_file: {}, token: {} }}",
                          c.bridge_url, c.upstream_host, c.listen_ip.to_string(),
                          c.listen_login_port, c.listen_world_port, c.ace_login_port,
                          c.ace_world_port,
                          c.ca_file ? tavrik_wsbridge::texts::some(fmt::format("{:?}", *c.ca_file))
                                    : std::string(tavrik_wsbridge::texts::NONE),
                          c.token ? tavrik_wsbridge::texts::some("<redacted>")
                                  : std::string(tavrik_wsbridge::texts::NONE));
  }
};
