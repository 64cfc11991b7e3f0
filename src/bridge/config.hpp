// The bridge's command line and the configuration it runs from, grouped by the code that
// reads each part: the listener's options and admission's.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "cli.hpp"
#include "error.hpp"

namespace CLI {
class App;
}

namespace tavrik_wsbridge::bridge {

// What the parser fills in, defaults applied.
struct Cli {
  std::string listen = "0.0.0.0:8080";
  std::int32_t default_world_port_offset = 1;
  std::uint32_t threads = default_threads();

  // The number of cores, at least 1.
  static std::uint32_t default_threads();
};

// Read by the listener and the program's run loop.
struct ListenerOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Threads running the io_context. With more than one, each connection runs on a strand.
  std::uint32_t threads = 1;
};

// Read by admission, which turns a ClientHello into a route.
struct AdmissionOptions {
  // Added to a handshake's login_port when it omits world_port.
  std::int32_t default_world_port_offset = 1;
};

// The validated configuration the bridge runs from.
struct Config {
  ListenerOptions listener;
  AdmissionOptions admission;

  // Parses `listen` as "ipv4:port" or "[ipv6]:port"; host names are not resolved.
  static Result<Config> from_cli(Cli cli);
};

// The bridge's command-line definition, writing into `cli`.
std::unique_ptr<CLI::App> make_app(Cli& cli);

// The bridge's command line, start to finish: a Cli, or how the program must exit.
std::expected<Cli, cli::Exit> parse_command_line(std::span<const char* const> args);

}  // namespace tavrik_wsbridge::bridge
