// The bridge's command line and the configuration it runs from, grouped by the code that
// reads each part: the listener's options and admission's.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/admission/options.hpp"
#include "cli.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "net/server_certificate.hpp"

namespace CLI {
class App;
}

namespace tavrik_wsbridge::bridge {

// What the parser fills in, defaults applied.
struct Cli {
  std::string listen = "0.0.0.0:8080";
  std::int32_t default_world_port_offset = 1;
  std::uint32_t threads = default_threads();
  std::vector<std::string> allow;
  std::string token_key;
  std::vector<std::string> allow_origin;
  std::uint32_t max_connections = 0;
  std::uint32_t max_connections_per_ip = 0;
  std::uint32_t per_ip_ipv6_prefix = 64;
  std::uint32_t handshake_timeout = 10;
  std::uint32_t idle_timeout = 0;
  std::uint32_t max_datagram_rate = 0;
  std::uint32_t resolve_timeout = 5;
  std::uint32_t max_lookups = 256;
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> trusted_proxy;
  bool proxy_protocol = false;
  std::string admin_listen;
  std::uint32_t drain_timeout = 30;
  std::string webtransport_listen;
  std::string webtransport_path = "/";
  // Which options the --config file set, and on which line: from_cli's refusals name them.
  cli::Origins origins{};

  // The number of cores, at least 1.
  static std::uint32_t default_threads();
};

// Parses `listen` as "ipv4:port" or "[ipv6]:port" (host names are not resolved), each --allow
// rule, --trusted-proxy and --allow-origin, and checks the options that go together; a refusal
// of a value the --config file gave is under the file's name and line.
Result<Config> from_cli(Cli cli);

// The options, named as on the command line without their dashes ("listen", "threads"), whose
// values differ between the configuration in use and `fresh` and only a restart applies. (A
// reload applies the rest: the destination rules, the token key file, the allowed origins
// and the certificate's files.)
std::vector<std::string> restart_needed(const Config& running, const Config& fresh);

// The bridge's command-line definition, writing into `cli`.
std::unique_ptr<CLI::App> make_app(Cli& cli);

// The bridge's command line, start to finish: a Cli, or how the program must exit.
std::expected<Cli, cli::Exit> parse_command_line(std::span<const char* const> args);

// The program's configuration from its command line: help, version and every refused value
// end the program (code 2 for a refused value, whether the parser or from_cli refused it).
std::expected<Config, cli::Exit> configure(std::span<const char* const> args);

// The configuration from a command line the program already started with (so neither help
// nor version), read again with its --config file for a reload: a usage error becomes an
// Error carrying the parser's message.
Result<Config> read_config(std::span<const char* const> args);

}  // namespace tavrik_wsbridge::bridge
