#include "bridge/config.hpp"

#include <fmt/ostream.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <catch2/catch.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_file.hpp"
#include "temp_dir.hpp"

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
  return from_cli(std::move(*cli));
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

  // An address without its port, the commonest slip, is told how to mend it.
  const std::string brackets = ": an IPv6 address goes in brackets, then its port: [ADDRESS]:PORT";
  for (const auto& [text, hint] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:80", ""},
           {"0.0.0.0", ": the port is missing: write 0.0.0.0:PORT"},
           {"0.0.0.0:65536", ""},
           {"0.0.0.0:", ""},
           {"::1:80", brackets},
           {"::1", brackets},
           {"[::1]", ": the port is missing: write [::1]:PORT"},
           {"[::1]80", ""},
           {"[127.0.0.1]:80", ""},
           {"1.2.3:80", ""},
           {"01.2.3.4:80", ""},
           {"0.0.0.0:+80", ""},
           {"0.0.0.0:-1", ""},
           {"[::1%eth0]:80", ""},
           {"", ""},
       }) {
    INFO(text);
    const auto config = parse({"--listen", text});
    REQUIRE_FALSE(config);
    CHECK(fmt::format("{}", config.error()) == "invalid --listen value: " + text);
    CHECK(fmt::format("{:#}", config.error()) ==
          "invalid --listen value: " + text + ": invalid socket address syntax" + hint);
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
                          "16",
                          "--per-ip-ipv6-prefix",
                          "56"});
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
  CHECK(set->limits.ipv6_client_prefix == 56);
  CHECK(parse({})->limits.ipv6_client_prefix == 64);

  const auto bad_rule = parse({"--allow", "10.0.0.1"});
  REQUIRE_FALSE(bad_rule);
  CHECK(fmt::format("{:#}", bad_rule.error()) == "invalid --allow value: 10.0.0.1: missing port");

  // An origin as a browser sends it, or nothing: a bare host would refuse every browser.
  for (const char* origin :
       {"https://play.example.org", "http://127.0.0.1:8000", "https://[2001:db8::1]:8443",
        "app+x.y-z://h", "HTTPS://Play.Example"}) {
    INFO(origin);
    CHECK(parse({"--allow-origin", origin}));
  }
  for (const char* origin :
       {"play.example.org", "https://play.example.org/", "https://play.example.org/game",
        "https://", "https://:443", "https://h:", "https://h:65536", "https://h:8x",
        "https://user@h", "https://h?x", "https://h#x", "https://[::1", "https://[zz]", "://h",
        "1https://h", "null", "*", "https://a b"}) {
    INFO(origin);
    const auto refused = parse({"--allow-origin", origin});
    REQUIRE_FALSE(refused);
    CHECK(fmt::format("{:#}", refused.error()) ==
          fmt::format("invalid --allow-origin value: {}: an origin is scheme://host[:port] as a "
                      "browser sends it, such as https://play.example.org",
                      origin));
  }

  // One value per occurrence; counts and seconds are plain decimals.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--allow", "10.0.0.1:1", "10.0.0.2:2"},
           {"--handshake-timeout", "1.5"},
           {"--idle-timeout", "0x10"},
           {"--max-connections", "-1"},
           {"--resolve-timeout", "0"},
           {"--max-lookups", "0"},
           {"--per-ip-ipv6-prefix", "0"},
           {"--per-ip-ipv6-prefix", "129"},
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

  const auto set =
      parse({"--tls-cert", "/etc/chain.pem", "--tls-key", "/etc/key.pem", "--trusted-proxy",
             "10.0.0.0/8", "--trusted-proxy", "::1", "--proxy-protocol"});
  if (!set) FAIL(fmt::format("{:#}", set.error()));
  REQUIRE(set->listener.tls);
  CHECK(set->listener.tls->certificate == std::filesystem::path("/etc/chain.pem"));
  CHECK(set->listener.tls->key == std::filesystem::path("/etc/key.pem"));
  CHECK(set->listener.trusted_proxies.networks().size() == 2);
  CHECK(set->listener.trusted_proxies.contains(boost::asio::ip::make_address("10.1.2.3")));
  CHECK(set->listener.trusted_proxies.contains(boost::asio::ip::make_address("::1")));
  CHECK(set->listener.proxy_protocol);

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--tls-cert", "/etc/chain.pem"},
       "--tls-cert and --tls-key go together: give both or neither"},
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

// What the configuration-file checks compare: the options a file sets in them.
std::string summary(const Config& config) {
  std::vector<std::string> allow;
  for (const auto& rule : config.admission.allow) allow.push_back(rule.text);
  return fmt::format(
      "listen={} allow=[{}] allow-origin=[{}] token-key={} tls={} trusted-proxies={} "
      "proxy-protocol={} max-connections={} idle-timeout={}s",
      fmt::streamed(config.listener.listen), fmt::join(allow, ", "),
      fmt::join(config.admission.allowed_origins, ", "),
      config.admission.token_key ? config.admission.token_key->string() : "-",
      config.listener.tls ? fmt::format("{}+{}", config.listener.tls->certificate.string(),
                                        config.listener.tls->key.string())
                          : "-",
      config.listener.trusted_proxies.networks().size(), config.listener.proxy_protocol,
      config.limits.max_connections,
      std::chrono::duration_cast<std::chrono::seconds>(config.limits.idle_timeout).count());
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_CASE("config::tests::options_from_a_configuration_file") {
  const checks::TempDir dir;
  struct Case {
    std::string file;
    // Around "--config FILE".
    std::vector<std::string> before;
    std::vector<std::string> after;
    std::string config;
  };
  const std::string defaults =
      "allow=[] allow-origin=[] token-key=- tls=- trusted-proxies=0 proxy-protocol=false "
      "max-connections=0 idle-timeout=0s";
  for (const Case& c : std::vector<Case>{
           {"", {}, {}, "listen=0.0.0.0:8080 " + defaults},
           // Every kind of value; quoted numbers go through the same validators.
           {"# a bridge behind a proxy\n"
            "listen = \"[::1]:9443\"\n"
            "allow = [\"203.0.113.7:9000-9001\",\n         \"ace.example.org:9000\"]\n"
            "allow-origin = \"https://a.example\"\n"
            "token-key = '/etc/tavrik-wsbridge/token.key'\n"
            "tls-cert = \"/etc/chain.pem\"\ntls-key = \"/etc/key.pem\"\n"
            "trusted-proxy = [\"10.0.0.0/8\", \"::1\"]\n"
            "proxy-protocol = true\n"
            "max-connections = 1_000\n"
            "idle-timeout = \"030\"\n",
            {},
            {},
            "listen=[::1]:9443 allow=[203.0.113.7:9000-9001, ace.example.org:9000] "
            "allow-origin=[https://a.example] token-key=/etc/tavrik-wsbridge/token.key "
            "tls=/etc/chain.pem+/etc/key.pem trusted-proxies=2 proxy-protocol=true "
            "max-connections=1000 idle-timeout=30s"},
           // The command line wins, before or after --config; its list replaces the file's.
           {"listen = \"127.0.0.1:1\"\nallow = [\"10.0.0.1:1\", \"10.0.0.3:3\"]\n"
            "max-connections = 5\nidle-timeout = 7\n",
            {"--listen", "127.0.0.2:2"},
            {"--allow", "10.0.0.2:2", "--idle-timeout", "9"},
            "listen=127.0.0.2:2 allow=[10.0.0.2:2] allow-origin=[] token-key=- tls=- "
            "trusted-proxies=0 proxy-protocol=false max-connections=5 idle-timeout=9s"},
           {"trusted-proxy = [\"::1\"]\nproxy-protocol = false\n",
            {},
            {},
            "listen=0.0.0.0:8080 allow=[] allow-origin=[] token-key=- tls=- trusted-proxies=1 "
            "proxy-protocol=false max-connections=0 idle-timeout=0s"},
           {"trusted-proxy = [\"::1\"]\nproxy-protocol = false\n",
            {"--proxy-protocol"},
            {},
            "listen=0.0.0.0:8080 allow=[] allow-origin=[] token-key=- tls=- trusted-proxies=1 "
            "proxy-protocol=true max-connections=0 idle-timeout=0s"},
           // An empty list is the default.
           {"allow = [] # none yet\n", {}, {}, "listen=0.0.0.0:8080 " + defaults},
       }) {
    INFO(c.file);
    const auto file = dir.file("bridge.toml", c.file);
    std::vector<std::string> args = c.before;
    args.insert(args.end(), {"--config", file.string()});
    args.insert(args.end(), c.after.begin(), c.after.end());
    const auto config = parse(args);
    if (!config) FAIL(fmt::format("{:#}", config.error()));
    CHECK(summary(*config) == c.config);
  }
}

TEST_CASE("config::tests::configuration_file_errors") {
  const checks::TempDir dir;
  const std::string file = (dir.path() / "bridge.toml").string();
  struct Case {
    std::string file;
    // The exit code: 2 for every usage error.
    int code;
    std::string message;
    // Instead of "--config {file}"; {dir} and {file} stand for the check's directory and file.
    std::vector<std::string> args{"--config", "{file}"};
  };
  const std::vector<Case> cases = {
      {"max-conections = 100", 2, "{file}: line 1: unknown key \"max-conections\""},
      {"tls_cert = \"/etc/chain.pem\"", 2,
       "{file}: line 1: unknown key \"tls_cert\" (did you mean \"tls-cert\"?)"},
      {"config = \"other.toml\"", 2, "{file}: line 1: unknown key \"config\""},
      {"version = true", 2, "{file}: line 1: unknown key \"version\""},
      {"[bridge]\nlisten = \"0.0.0.0:8080\"", 2,
       "{file}: line 1: tables ([name]) are not used: every key goes at the top level"},
      {"listen \"0.0.0.0:8080\"", 2,
       "{file}: line 1: Error while parsing key-value pair: expected '=', saw '\"'"},
      {"threads = 2\nlisten = 0.0.0.0:8080", 2,
       "{file}: line 2: Error while parsing floating-point: expected decimal digit or exponent, "
       "saw '.'"},
      {"allow = [\"10.0.0.1:1\",\nmax-connections = 5\n", 2,
       "{file}: line 2: Error while parsing value: could not determine value type"},
      {"max-connections = -1", 2, "{file}: line 1: --max-connections: expected 0 or more, got -1"},
      {"max-connections = \"0x10\"", 2,
       "{file}: line 1: --max-connections: expected a decimal integer, got \"0x10\""},
      {"\nresolve-timeout = 0", 2, "{file}: line 2: --resolve-timeout: expected at least 1, got 0"},
      {"max-connections = 4294967296", 2,
       "{file}: line 1: Could not convert: --max-connections = 4294967296"},
      {"proxy-protocol = \"yes\"", 2, "{file}: line 1: proxy-protocol takes true or false"},
      {"proxy-protocol = [true]", 2, "{file}: line 1: proxy-protocol takes true or false"},
      {"listen = true", 2, "{file}: line 1: listen takes a value, not true or false"},
      {"listen = [\"127.0.0.1:1\"]", 2, "{file}: line 1: listen takes one value, not an array"},
      // Values refused once the whole command line is read: named where the file wrote them.
      {"threads = 2\nallow = [\"10.0.0.1:1\",\n  \"10.0.0.1\"]", 2,
       "{file}: line 2: invalid --allow value: 10.0.0.1: missing port"},
      {"proxy-protocol = true", 2,
       "{file}: line 1: --proxy-protocol needs --trusted-proxy: only a trusted proxy's header is "
       "believed"},
      {"\ntls-key = \"/etc/key.pem\"", 2,
       "{file}: line 2: --tls-cert and --tls-key go together: give both or neither"},
      {"listen = \"nonsense\"", 2,
       "{file}: line 1: invalid --listen value: nonsense: invalid socket address syntax"},
      {"admin-listen = \"127.0.0.1\"", 2,
       "{file}: line 1: invalid --admin-listen value: 127.0.0.1: invalid socket address syntax: "
       "the port is missing: write 127.0.0.1:PORT"},
      {"trusted-proxy = \"10.0.0.0/33\"", 2,
       "{file}: line 1: invalid --trusted-proxy value: 10.0.0.0/33: "},
      {"allow-origin = [\"https://a.example\", \"play.example.org\"]", 2,
       "{file}: line 1: invalid --allow-origin value: play.example.org: an origin is "
       "scheme://host[:port] as a browser sends it, such as https://play.example.org"},
      // The command line's value wins, and is not the file's to answer for.
      {"tls-cert = \"/etc/chain.pem\"",
       2,
       "--tls-cert and --tls-key go together: give both or neither",
       {"--config", "{file}", "--tls-cert", "/etc/other.pem"}},
      {std::string(1024 * 1024 + 1, ' '), 2, "{file}: larger than 1048576 bytes"},
      {"",
       2,
       "cannot read {dir}/missing.toml: No such file or directory",
       {"--config", "{dir}/missing.toml"}},
      {"", 2, "cannot read {dir}: a directory", {"--config", "{dir}"}},
      {"", 2, "--config: expected the name of a file", {"--config", ""}},
      {"",
       2,
       "--config: At Most 1 required but received 2",
       {"--config", "{file}", "--config", "{file}"}},
  };
  for (const auto& c : cases) {
    INFO(c.file.substr(0, 100));
    dir.file("bridge.toml", c.file);
    std::vector<std::string> args;
    for (const auto& arg : c.args) {
      args.push_back(replace_all(replace_all(arg, "{file}", file), "{dir}", dir.path().string()));
    }
    INFO(fmt::format("{}", fmt::join(args, " ")));
    const std::string message =
        replace_all(replace_all(c.message, "{file}", file), "{dir}", dir.path().string());
    // What the program reports, and what a reload does.
    std::vector<const char*> argv{"tavrik-wsbridge"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    const auto started = configure(argv);
    REQUIRE_FALSE(started);
    CHECK(started.error().code == c.code);
    CHECK(started.error().out.empty());
    CHECK_THAT(
        started.error().err,
        Catch::StartsWith(message) && Catch::EndsWith("\nRun with --help for more information.\n"));
    const auto reread = read_config(argv);
    REQUIRE_FALSE(reread);
    CHECK_THAT(fmt::format("{:#}", reread.error()), Catch::StartsWith(message));
  }

  // Without read permission; root reads the file anyway.
  if (::geteuid() != 0) {
    dir.file("bridge.toml", "", 0200);
    const auto cli = command_line({"--config", file});
    REQUIRE_FALSE(cli);
    CHECK(cli.error().err ==
          fmt::format("cannot read {}: Permission denied\nRun with --help for more information.\n",
                      file));
  }
}

TEST_CASE("config::tests::options_only_a_restart_applies") {
  const auto base = parse({"--tls-cert", "/etc/a.pem", "--tls-key", "/etc/a.key"});
  if (!base) FAIL(fmt::format("{:#}", base.error()));
  struct Case {
    std::function<void(Config&)> change;
    std::vector<std::string> named;
  };
  const auto endpoint = [](const char* text, std::uint16_t port) {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(text), port);
  };
  for (const Case& c : std::vector<Case>{
           {[](Config&) {}, {}},
           // What a reload applies.
           {[](Config& fresh) {
              fresh.admission.allow = parse({"--allow", "10.0.0.1:1"})->admission.allow;
              fresh.admission.token_key = "/etc/other.key";
              fresh.admission.allowed_origins = {"https://a.example"};
              fresh.listener.tls = net::TlsFiles{"/etc/b.pem", "/etc/b.key"};
            },
            {}},
           {[&](Config& fresh) { fresh.listener.listen = endpoint("0.0.0.0", 8081); }, {"listen"}},
           {[&](Config& fresh) { fresh.listener.listen = endpoint("127.0.0.1", 8080); },
            {"listen"}},
           {[](Config& fresh) { fresh.listener.tls.reset(); }, {"tls-cert", "tls-key"}},
           {[](Config& fresh) {
              fresh.listener.trusted_proxies =
                  parse({"--trusted-proxy", "10.0.0.0/8"})->listener.trusted_proxies;
            },
            {"trusted-proxy"}},
           {[&](Config& fresh) {
              fresh.listener.threads += 1;
              fresh.listener.proxy_protocol = true;
              fresh.listener.admin_listen = endpoint("127.0.0.1", 9100);
              fresh.listener.drain_timeout = std::chrono::seconds(5);
              fresh.admission.default_world_port_offset = 2;
              fresh.limits.max_connections = 1;
              fresh.limits.max_connections_per_ip = 1;
              fresh.limits.ipv6_client_prefix = 48;
              fresh.limits.handshake_timeout = std::chrono::seconds(1);
              fresh.limits.idle_timeout = std::chrono::seconds(1);
              fresh.limits.max_datagram_rate = 1;
              fresh.lookup.timeout = std::chrono::seconds(1);
              fresh.lookup.max_in_flight = 1;
            },
            {"threads", "proxy-protocol", "admin-listen", "drain-timeout",
             "default-world-port-offset", "max-connections", "max-connections-per-ip",
             "per-ip-ipv6-prefix", "handshake-timeout", "idle-timeout", "max-datagram-rate",
             "resolve-timeout", "max-lookups"}},
       }) {
    Config fresh = *base;
    c.change(fresh);
    CHECK(restart_needed(*base, fresh) == c.named);
  }
}

// The commented-out settings of an example file ("# key = value") turned on.
std::string uncommented(const std::string& text) {
  static const std::regex setting("^# ([a-z][a-z0-9-]* = )");
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    out += std::regex_replace(line, setting, "$1") + "\n";
  }
  return out;
}

std::string text_of(const std::filesystem::path& path) {
  std::ifstream file(path);
  REQUIRE(file);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_CASE("config::tests::packaged_example_reads_and_shows_every_option") {
  const std::filesystem::path source(TAVRIK_SOURCE_DIR);
  const auto example = source / "packaging" / "tavrik-wsbridge.toml";
  const std::string text = text_of(example);

  // As shipped it starts a bridge with the defaults.
  const auto shipped = parse({"--config", example.string()});
  if (!shipped) FAIL(fmt::format("{:#}", shipped.error()));
  const auto defaults = parse({});
  REQUIRE(defaults);
  CHECK(summary(*shipped) == summary(*defaults));
  CHECK(restart_needed(*defaults, *shipped).empty());

  // Every setting it shows turned on reads too, and together they name every option.
  const checks::TempDir dir;
  const auto all_on = dir.file("all-on.toml", uncommented(text));
  const auto every = parse({"--config", all_on.string()});
  if (!every) FAIL(fmt::format("{:#}", every.error()));
  CHECK(every->listener.tls);
  CHECK(every->admission.token_key);
  CHECK_FALSE(every->admission.allow.empty());
  CHECK_FALSE(every->admission.allowed_origins.empty());
  CHECK_FALSE(every->listener.trusted_proxies.empty());
  const auto entries = cli::read_config_text(uncommented(text));
  if (!entries) FAIL(fmt::format("{:#}", entries.error()));
  std::set<std::string> keys;
  for (const auto& entry : *entries) keys.insert(entry.key);
  Cli options;
  const auto app = make_app(options);
  std::set<std::string> names;
  for (const CLI::Option* option : app->get_options()) {
    if (option == app->get_help_ptr() || option == app->get_version_ptr() ||
        option == app->get_config_ptr()) {
      continue;
    }
    names.insert(option->get_lnames().front());
  }
  CHECK(keys == names);

  // The README shows the same file.
  CHECK_THAT(text_of(source / "README.md"), Contains("```toml\n" + text + "```\n"));
}

}  // namespace
}  // namespace tavrik_wsbridge::bridge::tests
