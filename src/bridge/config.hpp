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

#include "bridge/client_address.hpp"
#include "bridge/policy.hpp"
#include "cli.hpp"
#include "error.hpp"
#include "net/async.hpp"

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
  // Which options the --config file set, and on which line: from_cli's refusals name them.
  cli::Origins origins{};

  // The number of cores, at least 1.
  static std::uint32_t default_threads();
};

// The certificate chain and its private key (PEM files) of a listener that speaks wss://.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Read by the listener and the program's run loop.
struct ListenerOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Threads running connections, each with an io_context of its own; the first of them also
  // runs the accept loop, the signals, the admin listener and name lookups.
  std::uint32_t threads = 1;
  // Set: wss://, reread on SIGHUP. Unset: ws://.
  std::optional<TlsFiles> tls;
  // Peers whose word on the client's address is taken (a PROXY header or X-Forwarded-For).
  TrustedProxies trusted_proxies;
  // Connections from trusted proxies start with a PROXY protocol header (v1 or v2), which
  // then names the client instead of X-Forwarded-For.
  bool proxy_protocol = false;
  // Set: the admin HTTP listener's address (metrics, health, readiness, connections, status).
  std::optional<boost::asio::ip::tcp::endpoint> admin_listen;
  // After SIGTERM, how long open connections keep relaying before they are closed.
  net::Clock::duration drain_timeout = std::chrono::seconds(30);
};

// Read by admission, which turns a ClientHello into a route.
struct AdmissionOptions {
  // Added to a handshake's login_port when it omits world_port.
  std::int32_t default_world_port_offset = 1;
  // Where routes may lead; none: anywhere but the always-refused ranges.
  std::vector<AllowRule> allow;
  // When set, every connection must carry a token signed with the key in this file.
  std::optional<std::filesystem::path> token_key;
  // Origins an upgrade request may name; none: any. Requests without Origin always pass.
  std::vector<std::string> allowed_origins;
};

// Bounds on what clients may use; 0 turns a bound off.
struct LimitOptions {
  std::uint32_t max_connections = 0;
  std::uint32_t max_connections_per_ip = 0;
  // An IPv6 client is counted, for every per-address bound, by its first this many bits.
  unsigned ipv6_client_prefix = 64;
  // From accept to the handshake's reply: the upgrade, the first message and the lookup.
  net::Clock::duration handshake_timeout = std::chrono::seconds(10);
  // A relayed connection with no datagram either way for this long is closed.
  net::Clock::duration idle_timeout{};
  // Datagrams a second from the client, per connection (burst: one second's worth).
  std::uint32_t max_datagram_rate = 0;
};

// Read by the name resolver.
struct LookupOptions {
  net::Clock::duration timeout = std::chrono::seconds(5);
  std::size_t max_in_flight = 256;
};

// The validated configuration the bridge runs from.
struct Config {
  ListenerOptions listener;
  AdmissionOptions admission;
  LimitOptions limits;
  LookupOptions lookup;

  // Parses `listen` as "ipv4:port" or "[ipv6]:port" (host names are not resolved), each
  // --allow rule, --trusted-proxy and --allow-origin, and checks the options that go together;
  // a refusal of a value the --config file gave is under the file's name and line.
  static Result<Config> from_cli(Cli cli);
};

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
