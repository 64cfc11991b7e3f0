// The bridge's command line and its validated configuration, plus the command-line
// plumbing both programs share.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "error.hpp"

namespace CLI {
class App;
}

namespace tavrik_wsbridge::config {

inline constexpr const char* VERSION = "0.1.0";

// What the parser fills in, defaults applied.
struct Cli {
  std::string listen = "0.0.0.0:8080";
  std::int32_t default_world_port_offset = 1;
  std::uint32_t threads = default_threads();

  // The number of cores, at least 1.
  static std::uint32_t default_threads();
};

// The validated configuration the bridge runs from.
struct Config {
  boost::asio::ip::tcp::endpoint listen;
  // Added to a handshake's login_port when it omits world_port.
  std::int32_t default_world_port_offset = 1;
  // Threads running the io_context. With more than one, each connection runs on a strand.
  std::uint32_t threads = 1;

  // Parses `listen` as "ipv4:port" or "[ipv6]:port"; host names are not resolved.
  static Result<Config> from_cli(Cli cli);
};

// The bridge's command-line definition, writing into `cli`.
std::unique_ptr<CLI::App> make_app(Cli& cli);

// A command line that ends the program before it runs: help or version (code 0, text for
// standard output) or a usage error (code 2, the parser's message for standard error).
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs a parser over an argument list whose first element is the program name.
std::expected<void, Exit> run_parser(CLI::App& app, std::span<const char* const> args);

// The bridge's command line, start to finish: a Cli, or how the program must exit.
std::expected<Cli, Exit> parse_command_line(std::span<const char* const> args);

// Accepts only plain decimal integers ("80", "-2"), where the parser would also take
// "0x50" or " 80" and read "010" as octal; leading zeros are
// dropped ("010" is 10).
bool is_plain_decimal(std::string_view text, bool allow_negative);

}  // namespace tavrik_wsbridge::config
