/*
 * Checks how an argument list becomes a Config. Arguments pass through two stages: the parser,
 * which either yields a Cli or ends the program with an exit code and text, and Config::from_cli,
 * which fills in ports not given and applies the checks that need several options at once. Helpers
 * at the top run one or both stages and unwrap the outcome; tests then compare fields, the
 * formatted Config, or the exact error chain. The order in which problems are reported is part of
 * what is pinned down, so reordering the checks breaks tests.
 */
#include "shim/config.hpp"

#include <catch2/catch.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

// ---------------------------------------------------------------------------------------------
// Command line and configuration
// ---------------------------------------------------------------------------------------------

namespace Catch {
// Lets Catch print a Config when a comparison fails. It has to be declared before the first CHECK
// that compares two of them.
template <>
struct StringMaker<tavrik_wsbridge::shim::Config> {
  static std::string convert(const tavrik_wsbridge::shim::Config& config) {
    return fmt::format("{}", config);
  }
};
}  // namespace Catch

namespace tavrik_wsbridge::shim::tests {

// The shim's command line exactly as given after the program name.
std::expected<Cli, cli::Exit> command_line(const std::vector<std::string>& args) {
  // The first slot stands for the program name. The other pointers borrow from `args`, so the
  // strings must stay put until the parser returns.
  std::vector<const char*> argv{"tavrik-wsshim"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return parse_command_line(argv);
}

// Runs both stages and turns a parser exit into an ordinary Error. Tests that care about the exit
// code or about which stream got the text call command_line directly.
Result<Config> parse_exactly(const std::vector<std::string>& args) {
  auto cli = command_line(args);
  if (!cli) {
    // Both texts are joined because help and version arrive in `out` and usage errors in `err`.
    return error::fail("command line ended the program (exit {}): {}{}", cli.error().code,
                       cli.error().out, cli.error().err);
  }
  return Config::from_cli(std::move(*cli));
}

// A command line naming a sample upstream host, then `args`.
Result<Config> parse(std::vector<std::string> args) {
  // `args` is a copy, so the caller's list stays as it was. A test that supplies its own
  // --upstream-host has to use parse_exactly, or the option would be given twice.
  args.insert(args.begin(), {"--upstream-host", "ace.example.org"});
  return parse_exactly(args);
}

namespace {

using Catch::Matchers::Contains;

// FAIL throws and so ends the test, which means the dereference below is reached only with a
// value. The Config is returned by copy, so the argument may be a temporary.
Config expect_config(const Result<Config>& result) {
  if (!result) FAIL("expected a Config, got the error: " << fmt::format("{:#}", result.error()));
  return *result;
}

// The mirror of expect_config: an unexpected success is printed in full, and error() is read only
// when there is an error.
Error expect_error(const Result<Config>& result) {
  if (result) FAIL("expected an error, got " << fmt::format("{}", *result));
  return result.error();
}

// Formats with plain {} rather than the {:#} used for the whole chain, so `text` should come from
// the outer message.
void expect_error_containing(const Result<Config>& result, std::string_view text) {
  const std::string message = fmt::format("{}", expect_error(result));
  CHECK_THAT(message, Contains(std::string(text)));
}

// The whole chain, "outer: inner".
std::string expect_error_chain(const Result<Config>& result) {
  return fmt::format("{:#}", expect_error(result));
}

TEST_CASE("shim::tests::defaults_world_port_to_login_plus_one_and_ace_to_listen") {
  const auto config = expect_config(parse({"--bridge", "ws://bridge.example.org:8080/"}));
  // Only the bridge and host were given: listen login defaults to 9000, listen world becomes 9000
  // + 1, ACE login copies listen login, and ACE world becomes 9001 in turn. Fields not named here
  // take their default initializers.
  CHECK(config == Config{
                      .bridge_url = "ws://bridge.example.org:8080/",
                      .upstream_host = "ace.example.org",
                      .listen_ip = boost::asio::ip::make_address("127.0.0.1"),
                      .listen_login_port = 9000,
                      .listen_world_port = 9001,
                      .ace_login_port = 9000,
                      .ace_world_port = 9001,
                  });
}

TEST_CASE("shim::tests::explicit_listen_world_port_overrides_default") {
  const auto config = expect_config(
      parse({"--bridge", "ws://x/", "--listen-login-port", "9000", "--listen-world-port", "9100"}));
  // The given 9100 replaces the derived 9001.
  CHECK(config.listen_world_port == 9100);
}

// Each world port follows the login port of its own pair: 9000 gives 9001 on the listen side,
// while 19000 gives 19001 on the ACE side.
TEST_CASE("shim::tests::ace_ports_can_diverge_from_listen_ports") {
  const auto config = expect_config(
      parse({"--bridge", "ws://x/", "--listen-login-port", "9000", "--ace-login-port", "19000"}));
  CHECK(config.listen_login_port == 9000);
  CHECK(config.listen_world_port == 9001);
  CHECK(config.ace_login_port == 19000);
  CHECK(config.ace_world_port == 19001);
}

// The listen host must be an IP literal, although the same name is fine as the upstream host.
TEST_CASE("shim::tests::rejects_non_ip_listen_host") {
  expect_error_containing(parse({"--bridge", "ws://x/", "--listen-host", "ace.example.org"}),
                          "invalid --listen-host");
}

// 65535 + 1 does not fit in 16 bits and must not wrap to 0. The ACE login port copies 65535 and
// would overflow as well, but the listen pair is checked first.
TEST_CASE("shim::tests::rejects_overflow_listen_world_port") {
  expect_error_containing(parse({"--bridge", "ws://x/", "--listen-login-port", "65535"}),
                          "listen-login-port + 1 overflows");
}

// The listen pair is valid here (9000 and 9001), so the error can come only from the ACE pair.
TEST_CASE("shim::tests::rejects_overflow_ace_world_port") {
  expect_error_containing(
      parse({"--bridge", "ws://x/", "--listen-login-port", "9000", "--ace-login-port", "65535"}),
      "ace-login-port + 1 overflows");
}

TEST_CASE("shim::tests::rejects_equal_listen_login_and_world_ports") {
  expect_error_containing(
      parse({"--bridge", "ws://x/", "--listen-login-port", "9000", "--listen-world-port", "9000"}),
      "listen-login-port and listen-world-port");
}

// The relay picks the outgoing socket by comparing a frame's port with the login port first, so
// with equal ports nothing would ever leave through the world socket.
TEST_CASE("shim::tests::rejects_equal_ace_login_and_world_ports") {
  expect_error_containing(
      parse({"--bridge", "ws://x/", "--ace-login-port", "9000", "--ace-world-port", "9000"}),
      "ace-login-port and ace-world-port");
}

// Catch runs the test case afresh for each section, so sections share no state and may be
// reordered.
TEST_CASE("shim::tests::command_line_edge_cases") {
  SECTION("accepted, ports resolved") {
    struct Case {
      std::vector<std::string> args;
      std::string listen_ip;
      std::uint16_t listen_login, listen_world, ace_login, ace_world;
    };
    // An explicit world port skips the + 1, so login 65535 passes once both world ports are given;
    // the ACE one is needed too because ACE login copies 65535. Port 0 counts as a given value and
    // yields 1. Leading zeros and a plus sign are read as decimal: "+010" is 10, not octal 8, and
    // its world port is 11.
    for (const auto& c : std::vector<Case>{
             {{"--listen-world-port", "9100"}, "127.0.0.1", 9000, 9100, 9000, 9001},
             {{"--listen-login-port", "65535", "--listen-world-port", "1", "--ace-world-port", "1"},
              "127.0.0.1",
              65535,
              1,
              65535,
              1},
             {{"--listen-login-port", "0"}, "127.0.0.1", 0, 1, 0, 1},
             {{"--listen-login-port", "09000", "--ace-login-port", "+010"},
              "127.0.0.1",
              9000,
              9001,
              10,
              11},
             {{"--listen-host", "::1"}, "::1", 9000, 9001, 9000, 9001},
             {{"--listen-host", "0.0.0.0"}, "0.0.0.0", 9000, 9001, 9000, 9001},
         }) {
      auto args = c.args;
      args.insert(args.begin(), {"--bridge", "ws://x/"});
      // Catch shows this only when something in the same scope fails, which tells the table rows
      // apart.
      INFO(fmt::format("{}", fmt::join(args, " ")));
      const auto config = expect_config(parse(args));
      CHECK(config.listen_ip.to_string() == c.listen_ip);
      CHECK(config.listen_login_port == c.listen_login);
      CHECK(config.listen_world_port == c.listen_world);
      CHECK(config.ace_login_port == c.ace_login);
      CHECK(config.ace_world_port == c.ace_world);
    }
  }

  // Config::from_cli keeps the text as it is; configure parses the URL afterwards and refuses a
  // bad one there.
  SECTION("--bridge is passed through unchecked") {
    const auto config = expect_config(parse({"--bridge", "not a url"}));
    CHECK(config.bridge_url == "not a url");
  }

  SECTION("refused after parsing, first problem reported") {
    struct Case {
      std::vector<std::string> args;
      std::string chain;
    };
    // The rows fix the order of the checks: a bad listen host is reported before an overflow, and
    // the listen pair's clash before the ACE pair's. In the second row the explicit world port 1
    // rescues the listen pair, but ACE login copies 65535 and overflows instead. Brackets, a port
    // suffix and an IPv6 zone are all refused. For the empty host the message shows ": :" because
    // nothing stands between the separators.
    for (const auto& c : std::vector<Case>{
             {{"--listen-login-port", "65535"}, "listen-login-port + 1 overflows u16"},
             {{"--listen-login-port", "65535", "--listen-world-port", "1"},
              "ace-login-port + 1 overflows u16"},
             {{"--listen-world-port", "9000"},
              "listen-login-port and listen-world-port must differ (got 9000 and 9000)"},
             {{"--ace-world-port", "9000"},
              "ace-login-port and ace-world-port must differ (got 9000 and 9000)"},
             {{"--ace-login-port", "7", "--ace-world-port", "7", "--listen-world-port", "9000"},
              "listen-login-port and listen-world-port must differ (got 9000 and 9000)"},
             {{"--listen-host", "localhost"},
              "invalid --listen-host (expected IP literal): localhost: invalid IP address syntax"},
             {{"--listen-host", "localhost", "--listen-login-port", "65535"},
              "invalid --listen-host (expected IP literal): localhost: invalid IP address syntax"},
             {{"--listen-host", "[::1]"},
              "invalid --listen-host (expected IP literal): [::1]: invalid IP address syntax"},
             {{"--listen-host", "127.0.0.1:9000"},
              "invalid --listen-host (expected IP literal): 127.0.0.1:9000: invalid IP address "
              "syntax"},
             {{"--listen-host", "fe80::1%1"},
              "invalid --listen-host (expected IP literal): fe80::1%1: invalid IP address syntax"},
             {{"--listen-host", ""},
              "invalid --listen-host (expected IP literal): : invalid IP address syntax"},
         }) {
      auto args = c.args;
      args.insert(args.begin(), {"--bridge", "ws://x/"});
      INFO(fmt::format("{}", fmt::join(args, " ")));
      const std::string chain = expect_error_chain(parse(args));
      CHECK(chain == c.chain);
    }
  }

  SECTION("an empty --upstream-host is refused, after the port checks") {
    // parse would add a host of its own, so the whole command line is spelled out. An empty host
    // gets the same message as a missing one.
    const std::string empty_host =
        expect_error_chain(parse_exactly({"--bridge", "ws://x/", "--upstream-host", ""}));
    CHECK(empty_host == "--upstream-host is required");
    const std::string overflow_first = expect_error_chain(parse_exactly(
        {"--bridge", "ws://x/", "--upstream-host", "", "--listen-login-port", "65535"}));
    CHECK(overflow_first == "listen-login-port + 1 overflows u16");
    // 65535 fits the port type and fails only in from_cli, whereas 65536 does not fit and already
    // stops the parser. This case therefore looks at the exit code, not at an error chain.
    const auto bad_port = command_line(
        {"--bridge", "ws://x/", "--upstream-host", "", "--listen-login-port", "65536"});
    REQUIRE_FALSE(bad_port);
    CHECK(bad_port.error().code == 2);
  }

  SECTION("--ca-file goes with a wss:// bridge only") {
    const auto config = expect_config(
        parse({"--bridge", "wss://bridge.example.org/", "--ca-file", "/etc/tavrik/ca.pem"}));
    CHECK(config.ca_file == std::optional<std::string>("/etc/tavrik/ca.pem"));
    // Pins the whole formatted text: strings are quoted, the address and ports are not, and
    // optional values show as Some or None. The token is None because configure fills it in only
    // after from_cli has returned.
    CHECK(
        fmt::format("{}", config) ==
        R"(Config { bridge_url: "wss://bridge.example.org/", upstream_host: "ace.example.org", )"
        R"(listen_ip: 127.0.0.1, listen_login_port: 9000, listen_world_port: 9001, )"
        R"(ace_login_port: 9000, ace_world_port: 9001, ca_file: Some("/etc/tavrik/ca.pem"), token: None })");
    // Without one, a wss:// bridge is verified against the system's store.
    const auto system_store = expect_config(parse({"--bridge", "wss://bridge.example.org/"}));
    CHECK_FALSE(system_store.ca_file);
    CHECK_THAT(fmt::format("{}", system_store), Catch::EndsWith(", ca_file: None, token: None }"));

    struct Case {
      std::vector<std::string> args;
      std::string chain;
    };
    for (const auto& c : std::vector<Case>{
             {{"--bridge", "ws://x/", "--ca-file", "ca.pem"},
              R"(--ca-file applies only to a wss:// bridge URL (got "ws://x/"))"},
             {{"--bridge", "not a url", "--ca-file", "ca.pem"},
              R"(--ca-file applies only to a wss:// bridge URL (got "not a url"))"},
             {{"--bridge", "wss://x/", "--ca-file", ""}, "--ca-file must name a file"},
             // The port checks come first.
             {{"--bridge", "ws://x/", "--ca-file", "ca.pem", "--listen-login-port", "65535"},
              "listen-login-port + 1 overflows u16"},
         }) {
      INFO(fmt::format("{}", fmt::join(c.args, " ")));
      CHECK(expect_error_chain(parse(c.args)) == c.chain);
    }
  }

  SECTION("usage errors from the parser") {
    // `message` is only a fragment that must occur in the error text, since the rest of the
    // parser's wording is not pinned here.
    struct Case {
      std::vector<std::string> args;
      std::string message;
    };
    std::vector<Case> cases{
        {{"--upstream-host", "ace"}, "--bridge is required"},
        {{"--bridge", "ws://x/"}, "--upstream-host is required"},
        {{"--bridge", "ws://x/", "--upstream-host", "ace", "--listen-port", "9000"},
         "--listen-port"},
        {{"--bridge", "wss://x/", "--upstream-host", "ace", "--ca-file"}, "--ca-file"},
    };
    // Each of the four port options is tried with each of six bad values, adding 24 cases to the
    // four above.
    for (const char* option :
         {"--listen-login-port", "--listen-world-port", "--ace-login-port", "--ace-world-port"}) {
      // One past the largest port, a negative number, hexadecimal, a leading space, an exponent
      // and an empty text: only plain decimal digits, with an optional plus sign and leading
      // zeros, pass elsewhere in these tests.
      for (const char* value : {"65536", "-1", "0x10", " 80", "1e3", ""}) {
        // The option's own name is the expected fragment, so the error has to say which port was
        // wrong.
        cases.push_back({{"--bridge", "ws://x/", "--upstream-host", "ace", option, value}, option});
      }
    }
    for (const auto& c : cases) {
      // The debug format quotes each argument, which makes the empty value and the leading space
      // visible.
      INFO(fmt::format("{:?}", fmt::join(c.args, " ")));
      const auto cli = command_line(c.args);
      if (cli) FAIL("the parser accepted it");
      CHECK(cli.error().code == 2);
      CHECK(cli.error().out.empty());
      CHECK_THAT(cli.error().err, Contains(c.message));
    }
  }

  SECTION("optional ports stay unset unless given") {
    // An unset optional is how from_cli can tell a port that was not given, which it derives, from
    // an explicit 0, which it keeps.
    const auto bare = command_line({"--bridge", "ws://x/", "--upstream-host", "ace"});
    REQUIRE(bare);
    CHECK_FALSE(bare->listen_world_port);
    CHECK_FALSE(bare->ace_login_port);
    CHECK_FALSE(bare->ace_world_port);
    const auto given =
        command_line({"--bridge", "ws://x/", "--upstream-host", "ace", "--listen-world-port", "0",
                      "--ace-login-port=0", "--ace-world-port", "00"});
    REQUIRE(given);
    // Comparing with an optional that holds 0 proves the value was set; a comparison with an empty
    // optional would fail.
    CHECK(given->listen_world_port == std::optional<std::uint16_t>(0));
    CHECK(given->ace_login_port == std::optional<std::uint16_t>(0));
    CHECK(given->ace_world_port == std::optional<std::uint16_t>(0));
  }

  SECTION("help and version") {
    // Help and version also end the program, so they come back on the error side of the result,
    // but with code 0 and their text in `out`.
    const auto help = command_line({"--help"});
    REQUIRE_FALSE(help);
    CHECK(help.error().code == 0);
    const std::string& text = help.error().out;
    CHECK_THAT(text, Contains("Usage: tavrik-wsshim"));
    CHECK_THAT(text, Contains("UDP↔WS shim in front of an unmodified tavrik-cli. Forwards the "
                              "cli's UDP traffic over WebSocket to a remote tavrik-wsbridge."));
    // Position of the option found last; each one must appear further on, which fixes the order in
    // the help text.
    std::size_t previous = 0;
    for (const char* option :
         {"--bridge BRIDGE REQUIRED", "--upstream-host UPSTREAM_HOST REQUIRED",
          "--listen-host LISTEN_HOST=127.0.0.1", "--listen-login-port LISTEN_LOGIN_PORT=9000",
          "--listen-world-port LISTEN_WORLD_PORT", "--ace-login-port ACE_LOGIN_PORT",
          "--ace-world-port ACE_WORLD_PORT", "--ca-file CA_FILE", "--token-file FILE"}) {
      INFO(option);
      const auto at = text.find(option);
      // This has to come before the order check: npos is the largest size_t, so a missing option
      // would pass `at > previous`.
      REQUIRE(at != std::string::npos);
      CHECK(at > previous);
      previous = at;
    }

    // The texts operators read in --help and the man page.
    CHECK_THAT(text, Contains("ACE host to ask the bridge to relay to. Sent in the "
                              "per-connection JSON handshake. Hostname or IP literal"));
    CHECK_THAT(text, Contains("to match the `login_port` / `login_port + 1` convention the game "
                              "client's session expects"));

    const auto version = command_line({"--version"});
    REQUIRE_FALSE(version);
    CHECK(version.error().code == 0);
    CHECK(version.error().out == "tavrik-wsshim 0.1.0\n");
  }
}

TEST_CASE("shim::tests::options_from_a_configuration_file") {
  const checks::TempDir dir;
  // The path is kept because the refused cases below overwrite this same file and pass the same
  // --config argument.
  const std::string file =
      dir.file("shim.toml",
               "bridge = \"wss://bridge.example.org/\"\nupstream-host = \"ace.example.org\"\n"
               "listen-host = \"::1\"\nlisten-login-port = 9100\nace-world-port = 9201\n"
               "ca-file = '/etc/tavrik/ca.pem'\n")
          .string();
  struct Accepted {
    std::vector<std::string> args;
    std::string config;
  };
  // Defaults are derived after file and command line are merged. From the file alone, login 9100
  // gives listen world 9101 and ACE login 9100, while ACE world is the file's 9201. With 9000 on
  // the command line the derived ports become 9001 and 9000, and 9201 stays. The winning port
  // stands before --config, so position does not decide.
  for (
      const auto& c : std::vector<Accepted>{
          {{"--config", file},
           R"(Config { bridge_url: "wss://bridge.example.org/", upstream_host: "ace.example.org", )"
           R"(listen_ip: ::1, listen_login_port: 9100, listen_world_port: 9101, )"
           R"(ace_login_port: 9100, ace_world_port: 9201, ca_file: Some("/etc/tavrik/ca.pem"), token: None })"},
          // The command line wins, the rest still comes from the file.
          {{"--listen-login-port", "9000", "--config", file, "--upstream-host", "b.example.org"},
           R"(Config { bridge_url: "wss://bridge.example.org/", upstream_host: "b.example.org", )"
           R"(listen_ip: ::1, listen_login_port: 9000, listen_world_port: 9001, )"
           R"(ace_login_port: 9000, ace_world_port: 9201, ca_file: Some("/etc/tavrik/ca.pem"), token: None })"},
      }) {
    INFO(fmt::format("{}", fmt::join(c.args, " ")));
    CHECK(fmt::format("{}", expect_config(parse_exactly(c.args))) == c.config);
  }

  // `file` is the content to write, not a path; "{file}" in `message` stands for the path, known
  // only at run time.
  struct Refused {
    std::string file;
    std::string message;
  };
  // A number out of range and a quoted text that is not decimal give different messages, both with
  // the line of the key. A missing required option belongs to no line, so that message has no
  // location.
  for (const auto& c : std::vector<Refused>{
           {"bridge = \"ws://x/\"\nupstream-host = \"h\"\nlisten-login-port = 65536\n",
            "{file}: line 3: Could not convert: --listen-login-port = 65536"},
           {"bridge = \"ws://x/\"\nupstream-host = \"h\"\nace-login-port = \"0x10\"\n",
            "{file}: line 3: --ace-login-port: expected a decimal port number, got \"0x10\""},
           {"upstream-host = \"h\"\nbridge = \"ws://x/\"\nlisten = \"0.0.0.0:1\"\n",
            "{file}: line 3: unknown key \"listen\""},
           {"bridge = \"ws://x/\"\n", "--upstream-host is required"},
       }) {
    INFO(c.file);
    // Replaces the content used by the accepted cases, so that loop has to run first.
    dir.file("shim.toml", c.file);
    const auto cli = command_line({"--config", file});
    REQUIRE_FALSE(cli);
    CHECK(cli.error().code == 2);
    // Only the first line is compared. Without a line end, find gives npos and substr keeps the
    // whole text.
    const std::string first_line = cli.error().err.substr(0, cli.error().err.find('\n'));
    std::string message = c.message;
    if (const auto at = message.find("{file}"); at != std::string::npos) {
      // 6 is the length of "{file}"; messages without the placeholder are compared unchanged.
      message.replace(at, 6, file);
    }
    CHECK(first_line == message);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::shim::tests

// ---------------------------------------------------------------------------------------------
// End of command line and configuration
// ---------------------------------------------------------------------------------------------
