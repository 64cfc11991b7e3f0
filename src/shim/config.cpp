/*
 * Turns the shim's command line into a checked configuration in two stages. The option definitions
 * write into a Cli, whose optional fields stay empty when an option is absent. The conversion to a
 * Config then applies the rules that span several options: it fills in the ports left out,
 * compares each pair and stops at the first problem. Each refusal goes through the Cli's record of
 * option origins, together with the names of the options involved. The App refers to the Cli's
 * fields, so that Cli must stay in place until parsing is over.
 */
#include "shim/config.hpp"

#include <CLI/CLI.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "config_file.hpp"
#include "log.hpp"
#include "net/address.hpp"

namespace tavrik_wsbridge::shim {
namespace {

constexpr const char* PROGRAM = "tavrik-wsshim";
constexpr const char* ABOUT =
    "UDP↔WS shim in front of an unmodified tavrik-cli. Forwards the cli's UDP traffic over "
    "WebSocket to a remote tavrik-wsbridge.";

constexpr std::uint16_t MAX_PORT = std::numeric_limits<std::uint16_t>::max();

// An IPv4 or IPv6 address as text, nothing else: no names, brackets, port or scope.
std::optional<boost::asio::ip::address> parse_ip_literal(const std::string& text) {
  return net::parse_ip(text);
}

// A world port given explicitly must differ from its login port; otherwise it is login + 1.
Result<std::uint16_t> world_port(std::string_view name, std::uint16_t login,
                                 std::optional<std::uint16_t> world) {
  if (world) {
    if (*world == login) {
      // The prefix makes one text serve both pairs: "listen" with 9000 twice gives
      // "listen-login-port and listen-world-port must differ (got 9000 and 9000)".
      return error::fail("{0}-login-port and {0}-world-port must differ (got {1} and {2})", name,
                         login, *world);
    }
    return *world;
  }
  // Only a defaulted world port can overflow: login 65535 fails here, while 65535 with an explicit
  // world port of 9001 has already returned above.
  if (login == MAX_PORT) return error::fail("{}-login-port + 1 overflows u16", name);
  // The sum is computed as int, so it needs narrowing back; the check above guarantees that it
  // fits.
  return static_cast<std::uint16_t>(login + 1);
}

// Adds an optional port option; the Cli field stays empty unless the option is given.
void add_optional_port(CLI::App& app, const std::string& name, std::optional<std::uint16_t>& field,
                       const std::string& value_name, const std::string& help) {
  // The callback holds a reference to the caller's field, not a copy, so the field must outlive
  // parsing. An empty field is how from_cli tells a port left out from one given with the
  // default's value.
  app.add_option_function<std::uint16_t>(
         name, [&field](const std::uint16_t& port) { field = port; }, help)
      ->type_name(value_name)
      ->transform(cli::port_number());
}

}  // namespace

// Takes the Cli by value because its strings are moved into the result, which happens only after
// the last check; the error texts before that still read them.
Result<Config> Config::from_cli(Cli cli) {
  const auto listen_ip = parse_ip_literal(cli.listen_host);
  if (!listen_ip) {
    return cli.origins.refuse(
        Error("invalid IP address syntax")
            .context(
                fmt::format("invalid --listen-host (expected IP literal): {}", cli.listen_host)),
        {"listen-host"});
  }
  const auto listen_world_port = world_port("listen", cli.listen_login_port, cli.listen_world_port);
  if (!listen_world_port) {
    return cli.origins.refuse(listen_world_port.error(),
                              {"listen-world-port", "listen-login-port"});
  }
  // Must be settled before the ACE world port, which derives from it. With listen ports 9000 and
  // 9100 and no ACE options, the ACE pair is 9000 and 9001: the listen world port is not carried
  // over.
  const std::uint16_t ace_login_port = cli.ace_login_port.value_or(cli.listen_login_port);
  const auto ace_world_port = world_port("ace", ace_login_port, cli.ace_world_port);
  if (!ace_world_port) {
    // The listen login port is named too, since it supplies the ACE login port when that was not
    // given.
    return cli.origins.refuse(ace_world_port.error(),
                              {"ace-world-port", "ace-login-port", "listen-login-port"});
  }
  // Marking the option as required makes sure it is given, not that its value has any text, hence
  // this check.
  if (cli.upstream_host.empty()) {
    return cli.origins.refuse(Error("--upstream-host is required"), {"upstream-host"});
  }
  if (cli.ca_file) {
    if (cli.ca_file->empty())
      return cli.origins.refuse(Error("--ca-file must name a file"), {"ca-file"});
    // Checked on the scheme alone: the client reads the rest of the URL when it dials.
    if (!cli.bridge.starts_with("wss://")) {
      // The URL can carry a token in its query, so the message shows the redacted form.
      return cli.origins.refuse(
          Error(fmt::format("--ca-file applies only to a wss:// bridge URL (got {:?})",
                            log::redacted_url(cli.bridge))),
          {"ca-file", "bridge"});
    }
  }
  // Only the name is checked; the file is not opened here, and the Config returned below has its
  // token still unset.
  if (cli.token_file && cli.token_file->empty()) {
    return cli.origins.refuse(Error("--token-file must name a file"), {"token-file"});
  }

  return Config{
      .bridge_url = std::move(cli.bridge),
      .upstream_host = std::move(cli.upstream_host),
      .listen_ip = *listen_ip,
      .listen_login_port = cli.listen_login_port,
      .listen_world_port = *listen_world_port,
      .ace_login_port = ace_login_port,
      .ace_world_port = *ace_world_port,
      .ca_file = std::move(cli.ca_file),
  };
}

std::unique_ptr<CLI::App> make_app(Cli& cli) {
  auto app = std::make_unique<CLI::App>(ABOUT, PROGRAM);
  app->set_version_flag("--version", fmt::format("{} {}", PROGRAM, cli::VERSION));
  cli::add_config_file_option(
      *app,
      "Read options from this TOML file, each key a long option without its dashes (bridge = "
      "\"wss://bridge.example.org/\", listen-login-port = 9000); an option on the command line "
      "wins over the file");
  app->add_option("--bridge", cli.bridge,
                  "WebSocket URL of the upstream `tavrik-wsbridge`: `ws://` or, over TLS with "
                  "the bridge's certificate verified, `wss://` (port 443 unless given). "
                  "Example: `ws://1.2.3.4:8080/`, `wss://bridge.example.org/`")
      ->type_name("BRIDGE")
      ->required();
  app->add_option("--upstream-host", cli.upstream_host,
                  "ACE host to ask the bridge to relay to. Sent in the per-connection JSON "
                  "handshake. Hostname or IP literal")
      ->type_name("UPSTREAM_HOST")
      ->required();
  app->add_option("--listen-host", cli.listen_host,
                  "Local IP address to listen on. Point `tavrik-cli`'s `--host` at this address "
                  "so it dials the shim instead of ACE directly")
      ->type_name("LISTEN_HOST")
      ->capture_default_str();
  app->add_option("--listen-login-port", cli.listen_login_port,
                  "Local UDP port that stands in for ACE's login port — i.e. the port "
                  "`tavrik-cli` will dial. The shim binds one socket here and a second on "
                  "`listen-login-port + 1` to match the `login_port` / `login_port + 1` "
                  "convention the game client's session expects")
      ->type_name("LISTEN_LOGIN_PORT")
      ->capture_default_str()
      ->transform(cli::port_number());
  add_optional_port(*app, "--listen-world-port", cli.listen_world_port, "LISTEN_WORLD_PORT",
                    "Override the local world UDP port. Defaults to `listen-login-port + 1`");
  add_optional_port(
      *app, "--ace-login-port", cli.ace_login_port, "ACE_LOGIN_PORT",
      "The ACE login port the *bridge* expects to see on the wire — i.e. what gets stamped into "
      "outgoing WS frames and what the bridge will send back in inbound WS frames. Almost always "
      "equal to `--listen-login-port`; override only if ACE is on non-standard UDP ports while "
      "`tavrik-cli` is dialing the conventional ones (or vice versa). Defaults to "
      "`--listen-login-port`");
  add_optional_port(*app, "--ace-world-port", cli.ace_world_port, "ACE_WORLD_PORT",
                    "Override the ACE world port the bridge expects on the wire. Defaults to "
                    "`ace-login-port + 1`");
  // A callback sets the optional only when the option is given, so from_cli can accept a missing
  // --ca-file yet refuse an empty one.
  app->add_option_function<std::string>(
         "--ca-file", [&cli](const std::string& path) { cli.ca_file = path; },
         "PEM file of the certificate authorities a `wss://` bridge's certificate must chain to, "
         "used instead of the system's CA store. The certificate must also be issued for the "
         "URL's host name or IP address. Only with a `wss://` `--bridge`")
      ->type_name("CA_FILE");
  app->add_option_function<std::string>(
         "--token-file", [&cli](const std::string& path) { cli.token_file = path; },
         "File holding the connect token a bridge started with `--token-key` asks for (minted "
         "with `tavrik-wsbridge token`), sent in the upgrade request's `Authorization: Bearer` "
         "header. Read once at start; surrounding white space is ignored. Instead of this "
         "option the token may be given in the environment variable TAVRIK_WSSHIM_TOKEN. Never "
         "on the command line, where other users of the machine can read it")
      ->type_name("FILE");
  return app;
}

// The result is a Cli, not a Config: the rules between options, such as differing ports, are
// applied by from_cli.
std::expected<Cli, cli::Exit> parse_command_line(std::span<const char* const> args) {
  return cli::parse<Cli>(args, make_app);
}

}  // namespace tavrik_wsbridge::shim
