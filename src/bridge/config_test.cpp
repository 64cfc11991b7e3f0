#include "bridge/config.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrik_wsbridge::bridge::tests {

// The bridge's command line as the program sees it, then validated.
std::expected<Cli, cli::Exit> command_line(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"tavrik-wsbridge"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(argv);
}

Result<Config> parse(std::vector<std::string> args) {
  auto cli = command_line(args);
  if (!cli) {
    return error::fail("command line ended the program (exit {}): {}{}", cli.error().code,
                       cli.error().out, cli.error().err);
  }
  return Config::from_cli(std::move(*cli));
}

namespace {

using Catch::Matchers::Contains;

TEST_CASE("config::tests::defaults_listen_and_offset") {
  const auto config = parse({});
  if (!config) FAIL(fmt::format("{:#}", config.error()));
  CHECK(config->listener.listen.address().to_string() == "0.0.0.0");
  CHECK(config->listener.listen.port() == 8080);
  CHECK(config->admission.default_world_port_offset == 1);
  CHECK(config->listener.threads == std::max(1u, std::thread::hardware_concurrency()));
}

TEST_CASE("config::tests::rejects_bad_listen") {
  const auto config = parse({"--listen", "not a sockaddr"});
  REQUIRE_FALSE(config);
  CHECK(fmt::format("{:#}", config.error()) ==
        "invalid --listen value: not a sockaddr: invalid socket address syntax");
}

TEST_CASE("config::tests::listen_address_forms") {
  struct Accepted {
    std::string text;
    std::string address;
    std::uint16_t port;
  };
  for (const auto& c : std::vector<Accepted>{
           {"[::]:9000", "::", 9000},
           {"127.0.0.1:0", "127.0.0.1", 0},
           {"[::ffff:10.0.0.1]:65535", "::ffff:10.0.0.1", 65535},
       }) {
    INFO(c.text);
    const auto config = parse({"--listen", c.text});
    if (!config) FAIL(fmt::format("{:#}", config.error()));
    CHECK(config->listener.listen.address().to_string() == c.address);
    CHECK(config->listener.listen.port() == c.port);
  }

  // A link-local listen address needs its interface, given by number.
  const auto scoped = parse({"--listen", "[fe80::1%3]:080"});
  if (!scoped) FAIL(fmt::format("{:#}", scoped.error()));
  CHECK(scoped->listener.listen.address().to_v6().scope_id() == 3);
  CHECK(scoped->listener.listen.port() == 80);

  for (const std::string text : {"localhost:80", "0.0.0.0", "0.0.0.0:65536", "0.0.0.0:", "::1:80",
                                 "[::1]", "[::1]80", "[127.0.0.1]:80", "1.2.3:80", "01.2.3.4:80",
                                 "0.0.0.0:+80", "0.0.0.0:-1", "[::1%eth0]:80", ""}) {
    INFO(text);
    const auto config = parse({"--listen", text});
    REQUIRE_FALSE(config);
    CHECK(fmt::format("{}", config.error()) == "invalid --listen value: " + text);
    CHECK(fmt::format("{:#}", config.error()) ==
          "invalid --listen value: " + text + ": invalid socket address syntax");
  }
}

TEST_CASE("config::tests::world_port_offset_is_plain_decimal_int32") {
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::int32_t>>{
           {"0", 0},
           {"-5", -5},
           {"70000", 70000},
           {"010", 10},
           {"+5", 5},
           {"-007", -7},
           {"2147483647", 2147483647},
           {"-2147483648", -2147483647 - 1},
       }) {
    INFO(text);
    const auto config = parse({"--default-world-port-offset", text});
    if (!config) FAIL(fmt::format("{:#}", config.error()));
    CHECK(config->admission.default_world_port_offset == value);
  }

  for (const std::string text :
       {"2147483648", "-2147483649", "abc", "0x10", " 80", "80 ", "1e3", "--5", "+", ""}) {
    INFO(text);
    const auto cli = command_line({"--default-world-port-offset=" + text});
    REQUIRE_FALSE(cli);
    CHECK(cli.error().code == 2);
    CHECK(cli.error().out.empty());
    CHECK_THAT(cli.error().err, Contains("--default-world-port-offset"));
  }
}

TEST_CASE("config::tests::threads_is_plain_decimal_at_least_one") {
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"1", 1},
           {"2", 2},
           {"064", 64},
           {"+3", 3},
       }) {
    INFO(text);
    const auto config = parse({"--threads", text});
    if (!config) FAIL(fmt::format("{:#}", config.error()));
    CHECK(config->listener.threads == value);
  }

  for (const std::string text :
       {"0", "000", "-1", "+0", "4294967296", "0x2", " 2", "2 ", "1.5", "two", ""}) {
    INFO(text);
    const auto cli = command_line({"--threads=" + text});
    REQUIRE_FALSE(cli);
    CHECK(cli.error().code == 2);
    CHECK(cli.error().out.empty());
    CHECK_THAT(cli.error().err, Contains("--threads"));
  }
}

TEST_CASE("config::tests::safety_options") {
  // Off or permissive by default, but for the handshake's time limit.
  const auto defaults = parse({});
  if (!defaults) FAIL(fmt::format("{:#}", defaults.error()));
  CHECK(defaults->admission.allow.empty());
  CHECK_FALSE(defaults->admission.token_key);
  CHECK(defaults->admission.allowed_origins.empty());
  CHECK(defaults->limits.max_connections == 0);
  CHECK(defaults->limits.max_connections_per_ip == 0);
  CHECK(defaults->limits.handshake_timeout == std::chrono::seconds(10));
  CHECK(defaults->limits.idle_timeout == net::Clock::duration::zero());
  CHECK(defaults->limits.max_datagram_rate == 0);
  CHECK(defaults->lookup.timeout == std::chrono::seconds(5));
  CHECK(defaults->lookup.max_in_flight == 256);

  const auto set = parse({"--allow",
                          "203.0.113.7:9000-9001",
                          "--allow",
                          "ace.example.org:9000",
                          "--token-key",
                          "/etc/key",
                          "--allow-origin",
                          "https://a.example",
                          "--allow-origin",
                          "https://b.example",
                          "--max-connections",
                          "100",
                          "--max-connections-per-ip",
                          "4",
                          "--handshake-timeout",
                          "0",
                          "--idle-timeout",
                          "30",
                          "--max-datagram-rate",
                          "200",
                          "--resolve-timeout",
                          "2",
                          "--max-lookups",
                          "16"});
  if (!set) FAIL(fmt::format("{:#}", set.error()));
  REQUIRE(set->admission.allow.size() == 2);
  CHECK(set->admission.allow[1].text == "ace.example.org:9000");
  CHECK(set->admission.token_key == std::filesystem::path("/etc/key"));
  CHECK(set->admission.allowed_origins ==
        std::vector<std::string>{"https://a.example", "https://b.example"});
  CHECK(set->limits.max_connections == 100);
  CHECK(set->limits.max_connections_per_ip == 4);
  CHECK(set->limits.handshake_timeout == net::Clock::duration::zero());
  CHECK(set->limits.idle_timeout == std::chrono::seconds(30));
  CHECK(set->limits.max_datagram_rate == 200);
  CHECK(set->lookup.timeout == std::chrono::seconds(2));
  CHECK(set->lookup.max_in_flight == 16);

  const auto bad_rule = parse({"--allow", "10.0.0.1"});
  REQUIRE_FALSE(bad_rule);
  CHECK(fmt::format("{:#}", bad_rule.error()) == "invalid --allow value: 10.0.0.1: missing port");

  // One value per occurrence; counts and seconds are plain decimals.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--allow", "10.0.0.1:1", "10.0.0.2:2"},
           {"--handshake-timeout", "1.5"},
           {"--idle-timeout", "0x10"},
           {"--max-connections", "-1"},
           {"--resolve-timeout", "0"},
           {"--max-lookups", "0"},
       }) {
    INFO(fmt::format("{}", fmt::join(args, " ")));
    const auto cli = command_line(args);
    REQUIRE_FALSE(cli);
    CHECK(cli.error().code == 2);
  }
}

TEST_CASE("config::tests::tls_and_proxy_options") {
  const auto defaults = parse({});
  if (!defaults) FAIL(fmt::format("{:#}", defaults.error()));
  CHECK_FALSE(defaults->listener.tls);
  CHECK(defaults->listener.trusted_proxies.empty());
  CHECK_FALSE(defaults->listener.proxy_protocol);

  const auto set = parse({"--tls-cert", "/etc/chain.pem", "--tls-key", "/etc/key.pem",
                          "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "::1",
                          "--proxy-protocol"});
  if (!set) FAIL(fmt::format("{:#}", set.error()));
  REQUIRE(set->listener.tls);
  CHECK(set->listener.tls->certificate == std::filesystem::path("/etc/chain.pem"));
  CHECK(set->listener.tls->key == std::filesystem::path("/etc/key.pem"));
  CHECK(set->listener.trusted_proxies.networks().size() == 2);
  CHECK(set->listener.trusted_proxies.contains(boost::asio::ip::make_address("10.1.2.3")));
  CHECK(set->listener.trusted_proxies.contains(boost::asio::ip::make_address("::1")));
  CHECK(set->listener.proxy_protocol);

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--tls-cert", "/etc/chain.pem"}, "--tls-cert and --tls-key go together: give both or neither"},
      {{"--tls-key", "/etc/key.pem"}, "--tls-cert and --tls-key go together: give both or neither"},
      {{"--trusted-proxy", "10.0.0.1/8"},
       "invalid --trusted-proxy value: 10.0.0.1/8: address 10.0.0.1 has bits set beyond the /8 "
       "prefix"},
      {{"--proxy-protocol"},
       "--proxy-protocol needs --trusted-proxy: only a trusted proxy's header is believed"},
  };
  for (const auto& [args, expected] : refused) {
    INFO(fmt::format("{}", fmt::join(args, " ")));
    const auto config = parse(args);
    REQUIRE_FALSE(config);
    CHECK(fmt::format("{:#}", config.error()) == expected);
  }
}

TEST_CASE("config::tests::is_plain_decimal") {
  CHECK(cli::is_plain_decimal("0", false));
  CHECK(cli::is_plain_decimal("0010", false));
  CHECK(cli::is_plain_decimal("+5", false));
  CHECK(cli::is_plain_decimal("-5", true));
  CHECK_FALSE(cli::is_plain_decimal("-5", false));
  for (const char* text : {"", "+", "-", "+-5", "0x10", " 80", "80 ", "1.0", "1_000", "٣"}) {
    INFO(text);
    CHECK_FALSE(cli::is_plain_decimal(text, true));
  }
}

TEST_CASE("config::tests::usage_errors_exit_2_with_the_parser_message") {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"--port", "1"}, "--port"},
           {{"extra"}, "The following argument was not expected: extra"},
           {{"--listen"}, "--listen"},
           {{"--listen", "0.0.0.0:1", "--listen", "0.0.0.0:2"}, "--listen"},
       }) {
    INFO(fmt::format("{}", fmt::join(c.args, " ")));
    const auto cli = command_line(c.args);
    REQUIRE_FALSE(cli);
    CHECK(cli.error().code == 2);
    CHECK(cli.error().out.empty());
    CHECK_THAT(cli.error().err, Contains(c.message));
    CHECK_THAT(cli.error().err, Contains("Run with --help for more information."));
  }
}

TEST_CASE("config::tests::help_and_version") {
  const auto help = command_line({"--help"});
  REQUIRE_FALSE(help);
  CHECK(help.error().code == 0);
  CHECK(help.error().err.empty());
  const std::string& text = help.error().out;
  CHECK_THAT(text, Contains("WebSocket→UDP bridge in front of one or more ACE servers. Each WS "
                            "connection announces its destination via a JSON handshake; binary "
                            "frames after that carry only [port:u16][payload]."));
  CHECK_THAT(text, Contains("tavrik-wsbridge"));
  CHECK_THAT(text, Contains("--listen LISTEN=0.0.0.0:8080"));
  CHECK_THAT(text, Contains("WS listen address (host:port)"));
  CHECK_THAT(text, Contains("--default-world-port-offset DEFAULT_WORLD_PORT_OFFSET=1"));
  CHECK_THAT(text, Contains("Used when a handshake omits `world_port`. ACE convention is +1"));
  CHECK_THAT(text, Contains("--threads THREADS"));
  CHECK_THAT(text, Contains("Worker threads running connections (default: number of cores)"));
  CHECK_THAT(text, Contains("--version"));

  const auto version = command_line({"--version"});
  REQUIRE_FALSE(version);
  CHECK(version.error().code == 0);
  CHECK(version.error().out == "tavrik-wsbridge 0.1.0\n");
  CHECK(version.error().err.empty());
}

}  // namespace
}  // namespace tavrik_wsbridge::bridge::tests
