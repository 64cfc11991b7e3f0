#include "bridge/config.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "ascii.hpp"
#include "config_file.hpp"
#include "net/address.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

constexpr const char* PROGRAM = "tavrik-wsbridge";
constexpr const char* ABOUT =
    "WebSocket→UDP bridge in front of one or more ACE servers. Each WS connection announces its "
    "destination via a JSON handshake; binary frames after that carry only [port:u16][payload].";

// An unsigned decimal number that fits T, digits only (leading zeros allowed).
template <class T>
std::optional<T> parse_digits(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "a.b.c.d:port" or "[v6]:port", where the v6 part may carry a numeric scope ("fe80::1%2").
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_digits<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);

  if (!host.starts_with('[')) {
    const auto v4 = net::parse_ip(host, net::IpFamily::v4);
    if (!v4) return std::nullopt;
    return ip::tcp::endpoint(*v4, *port);
  }

  if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
  host = host.substr(1, host.size() - 2);
  std::optional<std::uint32_t> scope = 0;
  if (const auto percent = host.find('%'); percent != std::string_view::npos) {
    scope = parse_digits<std::uint32_t>(host.substr(percent + 1));
    host = host.substr(0, percent);
  }
  if (!scope) return std::nullopt;
  const auto address = net::parse_ip(host, net::IpFamily::v6);
  if (!address) return std::nullopt;
  auto v6 = address->to_v6();
  v6.scope_id(*scope);
  return ip::tcp::endpoint(v6, *port);
}

// The socket address an option names, or why not: an address without its port gets a hint,
// the commonest slip.
Result<boost::asio::ip::tcp::endpoint> socket_address(std::string_view option,
                                                      std::string_view text) {
  if (auto address = parse_socket_address(text)) return *address;
  Error error("invalid socket address syntax");
  const bool bracketed = text.starts_with('[') && text.ends_with(']');
  const auto address = net::parse_ip(bracketed ? text.substr(1, text.size() - 2) : text);
  if (address) {
    const std::string hint =
        address->is_v4() || bracketed
            ? fmt::format("the port is missing: write {}:PORT", text)
            : std::string("an IPv6 address goes in brackets, then its port: [ADDRESS]:PORT");
    error = Error(hint).context("invalid socket address syntax");
  }
  return std::unexpected(
      std::move(error).context(fmt::format("invalid {} value: {}", option, text)));
}

// An origin as a browser sends it in its Origin header: scheme://host[:port], nothing after;
// an IPv6 host in brackets.
bool is_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  const auto letter = [](char c) { return ascii::to_lower(c) >= 'a' && ascii::to_lower(c) <= 'z'; };
  const auto scheme_char = [&](char c) {
    return letter(c) || ascii::is_digit(c) || c == '+' || c == '-' || c == '.';
  };
  const auto scheme = text.substr(0, separator);
  if (!letter(scheme[0]) || !std::ranges::all_of(scheme, scheme_char)) return false;

  std::string_view host = text.substr(separator + 3);
  std::optional<std::string_view> port;
  const bool bracketed = host.starts_with('[');
  const auto host_end = bracketed ? host.find(']') : 0;
  if (bracketed && host_end == std::string_view::npos) return false;
  if (const auto colon = host.find(':', host_end); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (port && !parse_digits<std::uint16_t>(*port)) return false;
  if (bracketed) {
    const auto inside = host.substr(1, host.size() - 2);
    return host.size() > 2 && host.ends_with(']') && std::ranges::all_of(inside, [](char c) {
             return ascii::is_hex_digit(c) || c == ':' || c == '.';
           });
  }
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return c > ' ' && c != 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '[' &&
           c != ']';
  });
}

}  // namespace

Result<Config> from_cli(Cli cli) {
  const auto listen = socket_address("--listen", cli.listen);
  if (!listen) return cli.origins.refuse(listen.error(), {"listen"});
  std::vector<AllowRule> allow;
  allow.reserve(cli.allow.size());
  for (const auto& text : cli.allow) {
    auto rule = parse_allow_rule(text);
    if (!rule) {
      return cli.origins.refuse(
          std::move(rule.error()).context(fmt::format("invalid --allow value: {}", text)),
          {"allow"});
    }
    allow.push_back(std::move(*rule));
  }
  for (const auto& text : cli.allow_origin) {
    if (!is_origin(text)) {
      return cli.origins.refuse(
          Error(fmt::format("invalid --allow-origin value: {}: an origin is "
                            "scheme://host[:port] as a browser sends it, such as "
                            "https://play.example.org",
                            text)),
          {"allow-origin"});
    }
  }
  std::optional<std::filesystem::path> token_key;
  if (!cli.token_key.empty()) token_key = cli.token_key;
  std::optional<net::TlsFiles> tls;
  if (cli.tls_cert.empty() != cli.tls_key.empty()) {
    return cli.origins.refuse(Error("--tls-cert and --tls-key go together: give both or neither"),
                              {"tls-cert", "tls-key"});
  }
  if (!cli.tls_cert.empty()) tls = net::TlsFiles{cli.tls_cert, cli.tls_key};
  std::vector<net::Network> trusted;
  for (const auto& text : cli.trusted_proxy) {
    auto network = parse_trusted_proxy(text);
    if (!network) {
      return cli.origins.refuse(
          std::move(network.error())
              .context(fmt::format("invalid --trusted-proxy value: {}", text)),
          {"trusted-proxy"});
    }
    trusted.push_back(*network);
  }
  if (cli.proxy_protocol && trusted.empty()) {
    return cli.origins.refuse(
        Error("--proxy-protocol needs --trusted-proxy: only a trusted proxy's header is believed"),
        {"proxy-protocol"});
  }
  std::optional<boost::asio::ip::tcp::endpoint> admin_listen;
  if (!cli.admin_listen.empty()) {
    auto address = socket_address("--admin-listen", cli.admin_listen);
    if (!address) return cli.origins.refuse(address.error(), {"admin-listen"});
    admin_listen = *address;
  }
  std::optional<boost::asio::ip::udp::endpoint> webtransport_listen;
  if (!cli.webtransport_listen.empty()) {
    auto address = socket_address("--webtransport-listen", cli.webtransport_listen);
    if (!address) return cli.origins.refuse(address.error(), {"webtransport-listen"});
    if (!tls) {
      return cli.origins.refuse(
          Error("--webtransport-listen needs --tls-cert and --tls-key: WebTransport runs over "
                "TLS 1.3 (for development, `tavrik-wsbridge dev-cert` makes a certificate a "
                "browser accepts by its hash)"),
          {"webtransport-listen"});
    }
    webtransport_listen = boost::asio::ip::udp::endpoint(address->address(), address->port());
  }
  if (!cli.webtransport_path.starts_with('/') ||
      cli.webtransport_path.find_first_of("?#") != std::string::npos ||
      std::ranges::any_of(cli.webtransport_path, [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
      })) {
    return cli.origins.refuse(
        Error(fmt::format("invalid --webtransport-path value: {}: a path starts with / and has "
                          "no query, fragment, space or control character",
                          cli.webtransport_path)),
        {"webtransport-path"});
  }
  using std::chrono::seconds;
  return Config{
      .listener = {.listen = *listen,
                   .threads = cli.threads,
                   .tls = std::move(tls),
                   .trusted_proxies = TrustedProxies(std::move(trusted)),
                   .proxy_protocol = cli.proxy_protocol,
                   .admin_listen = admin_listen,
                   .drain_timeout = seconds(cli.drain_timeout),
                   .webtransport_listen = webtransport_listen,
                   .webtransport_path = std::move(cli.webtransport_path)},
      .admission = {.default_world_port_offset = cli.default_world_port_offset,
                    .allow = std::move(allow),
                    .token_key = std::move(token_key),
                    .allowed_origins = std::move(cli.allow_origin)},
      .limits = {.max_connections = cli.max_connections,
                 .max_connections_per_ip = cli.max_connections_per_ip,
                 .ipv6_client_prefix = cli.per_ip_ipv6_prefix,
                 .handshake_timeout = seconds(cli.handshake_timeout),
                 .idle_timeout = seconds(cli.idle_timeout),
                 .max_datagram_rate = cli.max_datagram_rate},
      .lookup = {.timeout = seconds(cli.resolve_timeout), .max_in_flight = cli.max_lookups},
  };
}

std::vector<std::string> restart_needed(const Config& running, const Config& fresh) {
  const auto same_networks = [](const TrustedProxies& a, const TrustedProxies& b) {
    return std::ranges::equal(a.networks(), b.networks(),
                              [](const net::Network& x, const net::Network& y) {
                                return x.address == y.address && x.prefix == y.prefix;
                              });
  };
  const auto& listener = running.listener;
  const auto& admission = running.admission;
  const auto& limits = running.limits;
  const auto& lookup = running.lookup;
  const std::pair<const char*, bool> options[] = {
      {"listen", listener.listen != fresh.listener.listen},
      {"threads", listener.threads != fresh.listener.threads},
      // Turning TLS on or off; new files for it are read at once.
      {"tls-cert", listener.tls.has_value() != fresh.listener.tls.has_value()},
      {"tls-key", listener.tls.has_value() != fresh.listener.tls.has_value()},
      {"trusted-proxy", !same_networks(listener.trusted_proxies, fresh.listener.trusted_proxies)},
      {"proxy-protocol", listener.proxy_protocol != fresh.listener.proxy_protocol},
      {"admin-listen", listener.admin_listen != fresh.listener.admin_listen},
      {"drain-timeout", listener.drain_timeout != fresh.listener.drain_timeout},
      {"webtransport-listen", listener.webtransport_listen != fresh.listener.webtransport_listen},
      {"webtransport-path", listener.webtransport_path != fresh.listener.webtransport_path},
      {"default-world-port-offset",
       admission.default_world_port_offset != fresh.admission.default_world_port_offset},
      {"max-connections", limits.max_connections != fresh.limits.max_connections},
      {"max-connections-per-ip",
       limits.max_connections_per_ip != fresh.limits.max_connections_per_ip},
      {"per-ip-ipv6-prefix", limits.ipv6_client_prefix != fresh.limits.ipv6_client_prefix},
      {"handshake-timeout", limits.handshake_timeout != fresh.limits.handshake_timeout},
      {"idle-timeout", limits.idle_timeout != fresh.limits.idle_timeout},
      {"max-datagram-rate", limits.max_datagram_rate != fresh.limits.max_datagram_rate},
      {"resolve-timeout", lookup.timeout != fresh.lookup.timeout},
      {"max-lookups", lookup.max_in_flight != fresh.lookup.max_in_flight},
  };
  std::vector<std::string> changed;
  for (const auto& [name, differs] : options) {
    if (differs) changed.emplace_back(name);
  }
  return changed;
}

std::uint32_t Cli::default_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<CLI::App> make_app(Cli& cli) {
  auto app = std::make_unique<CLI::App>(ABOUT, PROGRAM);
  app->set_version_flag("--version", fmt::format("{} {}", PROGRAM, cli::VERSION));
  app->footer(
      "To mint a connect token: tavrik-wsbridge token --help\n"
      "For a development certificate (WebTransport, wss://): tavrik-wsbridge dev-cert --help");
  cli::add_config_file_option(
      *app,
      "Read options from this TOML file, each key a long option without its dashes (listen = "
      "\"0.0.0.0:8080\", allow = [\"10.0.0.0/8:9000-9001\"], proxy-protocol = true); an option "
      "on the command line wins over the file. Read again on SIGHUP");
  app->add_option("--listen", cli.listen, "WS listen address (host:port)")
      ->type_name("LISTEN")
      ->capture_default_str();
  app->add_option("--default-world-port-offset", cli.default_world_port_offset,
                  "Default world-port offset relative to the announced login port. Used when a "
                  "handshake omits `world_port`. ACE convention is +1")
      ->type_name("DEFAULT_WORLD_PORT_OFFSET")
      ->capture_default_str()
      ->transform(cli::plain_decimal(true));
  app->add_option("--threads", cli.threads,
                  "Worker threads running connections (default: number of cores)")
      ->type_name("THREADS")
      ->transform(cli::plain_decimal(false, true));

  app->add_option("--tls-cert", cli.tls_cert,
                  "Speak wss://: the certificate chain (PEM, the server's certificate first) "
                  "presented to clients; reread with the key on SIGHUP. Needs --tls-key")
      ->type_name("FILE");
  app->add_option("--tls-key", cli.tls_key, "The private key (PEM) of --tls-cert")
      ->type_name("FILE");
  app->add_option("--webtransport-listen", cli.webtransport_listen,
                  "Also serve WebTransport (HTTP/3 over QUIC, UDP) on this address (host:port; "
                  "may be the port number of --listen): browsers relay datagrams without "
                  "head-of-line blocking. Uses --tls-cert and --tls-key")
      ->type_name("ADDR:PORT");
  app->add_option("--webtransport-path", cli.webtransport_path,
                  "The path a WebTransport session's URL must have (its ?token= aside)")
      ->type_name("PATH")
      ->capture_default_str();

  app->add_option("--trusted-proxy", cli.trusted_proxy,
                  "A proxy or load balancer in front of the bridge: ADDRESS or CIDR. From such "
                  "a peer the client's address is taken from its PROXY header (with "
                  "--proxy-protocol) or else from X-Forwarded-For; from any other peer both "
                  "are ignored. Repeatable")
      ->type_name("CIDR")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_flag("--proxy-protocol", cli.proxy_protocol,
                "Connections from a --trusted-proxy start with a PROXY protocol header (v1 or "
                "v2, as HAProxy's send-proxy and nginx's proxy_protocol send it); one without a "
                "valid header is closed");

  // Operating the bridge.
  app->add_option("--admin-listen", cli.admin_listen,
                  "Serve the admin HTTP endpoints on this address (host:port; keep it on "
                  "loopback or a private network): /metrics (Prometheus), /healthz, /readyz, "
                  "/connections and a status page at /. Off by default")
      ->type_name("ADDR:PORT");
  app->add_option("--drain-timeout", cli.drain_timeout,
                  "On SIGTERM, stop accepting and let open connections relay for up to this "
                  "long, then close them (code 1001, going away) and exit. A second SIGTERM, or "
                  "SIGINT, stops at once")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->transform(cli::plain_decimal(false));

  // Who may go where.
  app->add_option("--allow", cli.allow,
                  "Allow routes to this destination: ADDRESS, CIDR or HOST with :PORT or "
                  ":FIRST-LAST, IPv6 in brackets ([2001:db8::/32]:9000). Repeatable; a route's "
                  "address and both its ports must match one rule. Without any rule every "
                  "destination is allowed but unspecified and this-network (0.0.0.0/8), "
                  "multicast, reserved (240.0.0.0/4) and broadcast, and link-local addresses, "
                  "and the IPv6 forms carrying such an IPv4 address, which only a rule naming "
                  "them allows")
      ->type_name("RULE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("--token-key", cli.token_key,
                  "Require a connect token (JWT, HS256) signed with the secret in this file, "
                  "in the request's ?token= or an Authorization: Bearer header; reread on "
                  "SIGHUP")
      ->type_name("FILE");
  app->add_option("--allow-origin", cli.allow_origin,
                  "Accept upgrade requests whose Origin header is this origin "
                  "(https://game.example.org). Repeatable; requests without Origin always pass; "
                  "without any, every origin passes")
      ->type_name("ORIGIN")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  // How much a client may use, in plain decimals; 0 turns a bound off, but where it would
  // make no sense (`at_least_one`).
  const auto number = [&](const char* name, std::uint32_t& value, const char* unit,
                          const char* help, bool at_least_one = false) {
    app->add_option(name, value, help)
        ->type_name(unit)
        ->capture_default_str()
        ->transform(cli::plain_decimal(false, at_least_one));
  };
  number("--max-connections", cli.max_connections, "N",
         "Open connections at most; past it a connection is refused (0: no limit)");
  number("--max-connections-per-ip", cli.max_connections_per_ip, "N",
         "Open connections at most from one client address (0: no limit)");
  app->add_option("--per-ip-ipv6-prefix", cli.per_ip_ipv6_prefix,
                  "Count IPv6 clients by this many leading bits of their address for "
                  "--max-connections-per-ip and the share of lookups each client may hold (one "
                  "IPv6 client usually holds a whole /64); 128 counts each address alone")
      ->type_name("BITS")
      ->capture_default_str()
      ->transform(cli::plain_decimal(false, true))
      ->check(CLI::Range(1u, 128u));
  number("--max-datagram-rate", cli.max_datagram_rate, "N",
         "Datagrams per second from the client per connection, burst of the same size; the "
         "excess is dropped (0: no limit)");
  number("--handshake-timeout", cli.handshake_timeout, "SECONDS",
         "Time from accept to the handshake's reply: upgrade, first message and lookup "
         "(0: no limit)");
  number("--idle-timeout", cli.idle_timeout, "SECONDS",
         "Close a relayed connection after this long without a datagram either way (0: never)");
  number("--resolve-timeout", cli.resolve_timeout, "SECONDS", "Time limit of one host-name lookup",
         true);
  number("--max-lookups", cli.max_lookups, "N",
         "Host-name lookups in flight at most; past it a handshake is refused. One client "
         "address may hold a sixteenth of them (at least 1); reloads have lookups of their own",
         true);
  return app;
}

std::expected<Cli, cli::Exit> parse_command_line(std::span<const char* const> args) {
  return cli::parse<Cli>(args, make_app);
}

std::expected<Config, cli::Exit> configure(std::span<const char* const> args) {
  auto cli = parse_command_line(args);
  if (!cli) return std::unexpected(std::move(cli.error()));
  auto config = from_cli(std::move(*cli));
  if (!config) return std::unexpected(cli::usage_error(config.error()));
  return std::move(*config);
}

Result<Config> read_config(std::span<const char* const> args) {
  auto config = configure(args);
  if (!config) {
    // The refusal is its first line; a hint to run --help follows.
    std::string_view text = config.error().err;
    text = text.substr(0, text.find('\n'));
    return error::fail("{}", text.empty() ? "the command line ended the program" : text);
  }
  return std::move(*config);
}

}  // namespace tavrik_wsbridge::bridge
