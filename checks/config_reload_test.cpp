// SIGHUP with a configuration file, through the program's own reload loop (raise(SIGHUP) on
// the check's runtime): new destination rules take effect for new connections, a file that no
// longer reads keeps what was in use, and a reload replaces the rules, the token key and the
// allowed origins together or none of them, and the certificate on its own.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <catch2/catch.hpp>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_check.hpp"
#include "net/dns_resolver.hpp"
#include "bridge/ops/metrics.hpp"
#include "bridge/server.hpp"
#include "bridge_fixture.hpp"
#include "dns_server.hpp"
#include "log.hpp"
#include "protocol/handshake.hpp"
#include "smoke_test.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
using namespace bridge_fixture;

// The route to a UDP socket playing ACE: its port for login, the next one for world.
protocol::ClientHello hello_to(const net::UdpSocket& ace) {
  return {protocol::HANDSHAKE_VERSION, "127.0.0.1", port_of(ace),
          static_cast<std::uint16_t>(port_of(ace) + 1)};
}

std::string rule_for(const net::UdpSocket& ace) {
  return fmt::format("127.0.0.1:{}-{}", port_of(ace), port_of(ace) + 1);
}

std::string refusal_for(const net::UdpSocket& ace) {
  return fmt::format("destination 127.0.0.1 ports {}/{} not allowed", port_of(ace),
                     port_of(ace) + 1);
}

// The bridge's reply to a new connection going to `ace`: nullopt when accepted, else the
// refusal.
asio::awaitable<std::optional<std::string>> refusal(const smoke_test::BridgeUnderTest& bridge,
                                                    const net::UdpSocket& ace) {
  auto ws = co_await smoke_test::connect_ws(bridge.address);
  if (!ws) FAIL(fmt::format("{:#}", ws.error()));
  // Named before the co_await: the greeting holds a reference to it.
  const auto hello = hello_to(ace);
  co_return co_await greet_for_refusal(*ws, hello);
}

// Which of the two destinations the bridge's rules let a new connection reach now.
asio::awaitable<void> check_routes(const smoke_test::BridgeUnderTest& bridge,
                                   const net::UdpSocket& ace_a, bool a_allowed,
                                   const net::UdpSocket& ace_b, bool b_allowed) {
  const auto a = co_await refusal(bridge, ace_a);
  CHECK(a == (a_allowed ? std::nullopt : std::optional(refusal_for(ace_a))));
  const auto b = co_await refusal(bridge, ace_b);
  CHECK(b == (b_allowed ? std::nullopt : std::optional(refusal_for(ace_b))));
}

// The program's command line naming a configuration file, and the reader SIGHUP uses.
struct CommandLine {
  explicit CommandLine(std::filesystem::path file) : file_arg(std::move(file).string()) {}
  // `args` points into `file_arg`, and the reader at the whole.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  [[nodiscard]] ConfigReader reader() const {
    return [this] { return read_config(args); };
  }

  std::string file_arg;
  std::vector<const char*> args{"tavrik-wsbridge", "--config", file_arg.c_str()};
};

asio::awaitable<Result<void>> sighup_rereads_the_configuration_file() {
  checks::setup_logger();
  const checks::TempDir dir;
  auto ace_a = co_await bind_udp();
  if (!ace_a) co_return std::unexpected(ace_a.error());
  auto ace_b = co_await bind_udp();
  if (!ace_b) co_return std::unexpected(ace_b.error());
  const auto write = [&](const std::string& text) {
    dir.file("bridge.toml", fmt::format("listen = \"127.0.0.1:0\"\n{}", text));
  };
  write(fmt::format("allow = [\"{}\"]\n", rule_for(*ace_a)));
  const CommandLine command_line(dir.path() / "bridge.toml");
  const ConfigReader reread = command_line.reader();
  auto config = reread();
  if (!config) co_return std::unexpected(config.error());
  auto bridge = co_await smoke_test::start_bridge(*config);
  if (!bridge) co_return std::unexpected(bridge.error());
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set sighup(executor, SIGHUP);
  asio::co_spawn(executor, reload_on_signal(sighup, bridge->services, reread, *config),
                 asio::detached);

  co_await check_routes(*bridge, *ace_a, true, *ace_b, false);

  // The rules are replaced, not added to; an option only a start applies is named.
  write(fmt::format("allow = [\"{}\"]\nidle-timeout = 30\n", rule_for(*ace_b)));
  REQUIRE(::raise(SIGHUP) == 0);
  const bool reloaded = co_await checks::logged(
      "changed in the configuration, applied at the next start: "
      "idle-timeout");
  REQUIRE(reloaded);
  CHECK(log_contains("reloaded the admission settings: 1 --allow rule, no token key, any origin"));
  co_await check_routes(*bridge, *ace_a, false, *ace_b, true);

  // A file that no longer reads: the rules in use stay.
  write(fmt::format("allow = [\"{}\",\n", rule_for(*ace_a)));
  REQUIRE(::raise(SIGHUP) == 0);
  const bool failed = co_await checks::logged(
      fmt::format("reload failed, the previous settings stay: {}: line 2: Error while parsing "
                  "array: encountered end-of-file",
                  command_line.file_arg));
  REQUIRE(failed);
  co_await check_routes(*bridge, *ace_a, false, *ace_b, true);

  // Removing every rule opens the bridge to any destination: said as at a start.
  write("");
  REQUIRE(::raise(SIGHUP) == 0);
  const bool opened = co_await checks::logged(
      "reloaded the admission settings: no --allow rule (every destination but the "
      "always-refused ones), no token key, any origin");
  REQUIRE(opened);
  CHECK(
      log_contains("no --allow rule: anyone who can connect to 127.0.0.1:0 can make this "
                   "bridge send UDP to any address it can reach"));
  co_await check_routes(*bridge, *ace_a, true, *ace_b, true);
  sighup.cancel();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> reload_applies_the_certificate_apart_from_the_admission_settings() {
  checks::setup_logger();
  const checks::TempDir dir;
  const checks::TestAuthority authority(dir, "first");
  const auto first = authority.issue("first", {"127.0.0.1"});
  const checks::TestAuthority renewed_authority(dir, "renewed");
  const auto renewed = renewed_authority.issue("renewed", {"127.0.0.1"});
  const auto broken_chain = dir.file("broken.pem", "not a certificate\n");
  const auto key_file = dir.file("token.key", "0123456789abcdef0123456789abcdef-check-key");
  const auto missing_key = dir.path() / "missing.key";
  auto ace_a = co_await bind_udp();
  if (!ace_a) co_return std::unexpected(ace_a.error());
  auto ace_b = co_await bind_udp();
  if (!ace_b) co_return std::unexpected(ace_b.error());
  const auto write = [&](const net::UdpSocket& ace, const std::filesystem::path& chain,
                         const std::filesystem::path& key, const std::filesystem::path& token_key,
                         const std::string& origin) {
    dir.file("bridge.toml",
             fmt::format("listen = \"127.0.0.1:0\"\nallow = [\"{}\"]\ntls-cert = \"{}\"\n"
                         "tls-key = \"{}\"\ntoken-key = \"{}\"\nallow-origin = \"{}\"\n",
                         rule_for(ace), chain.string(), key.string(), token_key.string(), origin));
  };
  write(*ace_a, first.certificate_file, first.key_file, key_file, "https://a.example");
  const CommandLine command_line(dir.path() / "bridge.toml");
  const ConfigReader reread = command_line.reader();
  auto config = reread();
  if (!config) co_return std::unexpected(config.error());
  auto bridge = co_await smoke_test::start_bridge(*config);
  if (!bridge) co_return std::unexpected(bridge.error());
  const Services& services = bridge->services;
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set sighup(executor, SIGHUP);
  asio::co_spawn(executor, reload_on_signal(sighup, services, reread, *config), asio::detached);

  const auto first_context = services.certificate->context();
  const auto first_key = services.access->token_key();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // What the services use now: the rules (the route to A or to B), the origin, the
  // certificate's context and the token key.
  const auto in_use = [&](const net::UdpSocket& ace, std::string_view origin,
                          const std::shared_ptr<net::TlsContext>& context,
                          const std::shared_ptr<const TokenKey>& token_key) {
    const auto other = &ace == &*ace_a ? &*ace_b : &*ace_a;
    const auto allows = [&](const net::UdpSocket& destination) {
      const auto port = port_of(destination);
      return services.access->policy()
          ->check(loopback, port, static_cast<std::uint16_t>(port + 1))
          .has_value();
    };
    CHECK(allows(ace));
    CHECK_FALSE(allows(*other));
    CHECK(services.access->origin_allowed(origin));
    CHECK_FALSE(services.access->origin_allowed(
        origin == "https://a.example" ? "https://b.example" : "https://a.example"));
    CHECK(services.certificate->context() == context);
    CHECK(services.access->token_key() == token_key);
  };
  in_use(*ace_a, "https://a.example", first_context, first_key);

  // A certificate that does not load: the one in use stays, and the admission settings, which
  // did load, are applied all the same.
  write(*ace_b, broken_chain, first.key_file, key_file, "https://b.example");
  REQUIRE(::raise(SIGHUP) == 0);
  const bool certificate_failed = co_await checks::logged(fmt::format(
      "TLS certificate reload failed, the previous certificate stays: load certificate chain "
      "from {}: no start line",
      broken_chain.string()));
  REQUIRE(certificate_failed);
  const bool admission_applied = co_await checks::logged("reloaded the admission settings");
  REQUIRE(admission_applied);
  const auto second_key = services.access->token_key();
  REQUIRE(second_key != first_key);
  in_use(*ace_b, "https://b.example", first_context, second_key);
  CHECK(services.certificate->files().certificate == first.certificate_file);

  // A token key that does not load: the rules, the key and the origins stay together as they
  // were, and the renewed certificate, which did load, is served.
  write(*ace_a, renewed.certificate_file, renewed.key_file, missing_key, "https://a.example");
  REQUIRE(::raise(SIGHUP) == 0);
  const bool access_failed = co_await checks::logged(fmt::format(
      "reload failed, the previous settings stay: read token key {}: ", missing_key.string()));
  REQUIRE(access_failed);
  const bool renewed_served = co_await checks::logged(
      fmt::format("reloaded the TLS certificate from {}", renewed.certificate_file.string()));
  REQUIRE(renewed_served);
  const auto renewed_context = services.certificate->context();
  REQUIRE(renewed_context != first_context);
  in_use(*ace_b, "https://b.example", renewed_context, second_key);

  // Everything loads: everything is used.
  write(*ace_a, renewed.certificate_file, renewed.key_file, key_file, "https://a.example");
  REQUIRE(::raise(SIGHUP) == 0);
  const bool reloaded = co_await checks::logged_times("reloaded the admission settings", 2);
  REQUIRE(reloaded);
  REQUIRE(services.access->token_key() != second_key);
  in_use(*ace_a, "https://a.example", services.certificate->context(),
         services.access->token_key());
  CHECK(services.certificate->files().key == renewed.key_file);
  CHECK_FALSE(log_contains("changed in the configuration"));
  sighup.cancel();
  co_return Result<void>{};
}

// Clients asking for names that never answer hold no more than their share of the lookups,
// and never the reload's: a reload with host-name rules is applied while every lookup clients
// may have is taken, and its outcome shows in the metrics.
asio::awaitable<Result<void>> client_lookups_never_hold_a_reload_back() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  auto ace = co_await bind_udp();
  if (!ace) co_return std::unexpected(ace.error());
  auto dns = checks::DnsServer::start(
      executor, checks::DnsZone{.names = {{"ace.test", {asio::ip::make_address("127.0.0.1")}}},
                                .silent = {"silent.test"}});
  if (!dns) co_return std::unexpected(dns.error());
  // A lookup clients start ends only with the check; one lookup in flight for clients in all.
  net::DnsOptions client_options{
      .timeout = std::chrono::seconds(60), .max_in_flight = 1, .servers = {(*dns)->endpoint()}};
  auto client_lookups = net::make_dns_resolver(executor, client_options);
  net::DnsOptions rule_options = client_options;
  rule_options.timeout = std::chrono::seconds(5);
  rule_options.max_in_flight = 16;
  auto rule_lookups = net::make_dns_resolver(executor, rule_options);
  if (!client_lookups || !rule_lookups) co_return error::fail("no resolver");

  const checks::TempDir dir;
  const auto write = [&](std::string_view extra) {
    dir.file("bridge.toml", fmt::format("listen = \"127.0.0.1:0\"\nmax-lookups = 1\n"
                                        "allow = [\"ace.test:{}-{}\"]\n{}",
                                        port_of(*ace), port_of(*ace) + 1, extra));
  };
  write("");
  const CommandLine command_line(dir.path() / "bridge.toml");
  const ConfigReader reread = command_line.reader();
  auto config = reread();
  if (!config) co_return std::unexpected(config.error());
  const auto metrics = std::make_shared<Metrics>();
  auto bridge = co_await smoke_test::start_bridge(
      *config, nullptr, metrics, std::move(*client_lookups), std::move(*rule_lookups));
  if (!bridge) co_return std::unexpected(bridge.error());
  asio::signal_set sighup(executor, SIGHUP);
  asio::co_spawn(executor, reload_on_signal(sighup, bridge->services, reread, *config),
                 asio::detached);

  // One client's lookup of a silent name takes every lookup clients may have; the same
  // address's next one is refused at once, by its share.
  auto stuck = co_await smoke_test::connect_ws(bridge->address);
  if (!stuck) co_return std::unexpected(stuck.error());
  const std::string silent_hello = R"({"v":1,"host":"silent.test","login_port":9000})";
  stuck->text(true);
  co_await stuck->async_write(asio::buffer(silent_hello), net::as_result);
  const bool asked = co_await (*dns)->wait_for_queries("silent.test");
  REQUIRE(asked);
  auto second = co_await connect_and_send(bridge->address, silent_hello);
  if (!second) co_return std::unexpected(second.error());
  const auto refused = co_await expect_refusal(*second);
  CHECK(refused == "resolve host silent.test: too many lookups in flight from 127.0.0.1");

  // The reload looks the rule's name up with lookups of its own.
  REQUIRE(::raise(SIGHUP) == 0);
  const bool reloaded = co_await checks::logged("reloaded the admission settings");
  REQUIRE(reloaded);
  CHECK_FALSE(log_contains("reload failed"));
  const ConnectionTable no_connections;
  const DrainState not_draining;
  const auto applied = metrics->exposition(no_connections, not_draining);
  CHECK(applied.find("\ntavrik_wsbridge_config_last_reload_successful 1\n") != std::string::npos);
  CHECK(applied.find("\ntavrik_wsbridge_config_reloads_total{result=\"applied\"} 1\n") !=
        std::string::npos);

  // A configuration that does not read: the reload fails, and the metrics say so.
  write("allow = [");
  REQUIRE(::raise(SIGHUP) == 0);
  const bool failed = co_await checks::logged("reload failed, the previous settings stay");
  REQUIRE(failed);
  const auto not_applied = metrics->exposition(no_connections, not_draining);
  CHECK(not_applied.find("\ntavrik_wsbridge_config_last_reload_successful 0\n") !=
        std::string::npos);
  CHECK(not_applied.find("\ntavrik_wsbridge_config_reloads_total{result=\"failed\"} 1\n") !=
        std::string::npos);
  sighup.cancel();
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("bridge::tests::client_lookups_never_hold_a_reload_back",
                   client_lookups_never_hold_a_reload_back)
TAVRIK_ASYNC_CHECK("bridge::tests::sighup_rereads_the_configuration_file",
                   sighup_rereads_the_configuration_file)
TAVRIK_ASYNC_CHECK(
    "bridge::tests::reload_applies_the_certificate_apart_from_the_admission_settings",
    reload_applies_the_certificate_apart_from_the_admission_settings)

}  // namespace tavrik_wsbridge::bridge
