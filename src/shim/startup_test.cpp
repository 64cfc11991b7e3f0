#include "shim/startup.hpp"

#include <fmt/format.h>

#include <catch2/catch.hpp>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tavrik_wsbridge::shim::tests {
namespace {

using Catch::Matchers::Contains;

std::expected<Config, cli::Exit> start(const std::vector<std::string>& args,
                                       std::optional<std::string> environment = std::nullopt) {
  std::vector<const char*> argv{"tavrik-wsshim"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return configure(argv, std::move(environment));
}

// The first line of a usage error; FAILs when the shim would start.
std::string refusal(const std::expected<Config, cli::Exit>& started) {
  if (started) FAIL("the shim would start: " << fmt::format("{}", *started));
  CHECK(started.error().code == 2);
  CHECK(started.error().out.empty());
  const std::string& err = started.error().err;
  return err.substr(0, err.find('\n'));
}

// A bridge on this machine relays to the address it is asked for: when that is one of the
// shim's own sockets, every datagram would circle between the two for ever.
TEST_CASE("shim::tests::a_route_back_to_its_own_socket_is_refused") {
  const std::string loop =
      "--upstream-host {} with the ACE {} port {} is this shim's own {} socket ({}): the bridge "
      "would send every datagram straight back to the shim. Give --ace-login-port (and "
      "--ace-world-port) the ports ACE listens on, or the shim other "
      "--listen-login-port/--listen-world-port";
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // empty: accepted
  };
  const std::vector<Case> cases = {
      // The README's old TLS example: ACE's ports defaulted to the shim's own.
      {{"--bridge", "wss://localhost:8443/", "--upstream-host", "127.0.0.1"},
       fmt::format(fmt::runtime(loop), "127.0.0.1", "login", 9000, "login", "127.0.0.1:9000")},
      {{"--bridge", "ws://127.0.0.1:8080/", "--upstream-host", "127.0.0.1", "--ace-login-port",
        "19000"},
       ""},
      // The world ports collide: ACE login 8999, world 9000 = the shim's login socket.
      {{"--bridge", "ws://127.0.0.1:8080/", "--upstream-host", "localhost", "--ace-login-port",
        "8999"},
       fmt::format(fmt::runtime(loop), "localhost", "world", 9000, "login", "127.0.0.1:9000")},
      {{"--bridge", "ws://[::1]:8080/", "--upstream-host", "0.0.0.0"},
       fmt::format(fmt::runtime(loop), "0.0.0.0", "login", 9000, "login", "127.0.0.1:9000")},
      // A shim on every address receives what the bridge sends to loopback.
      {{"--bridge", "ws://127.0.0.1:8080/", "--upstream-host", "127.0.0.1", "--listen-host",
        "::", "--ace-login-port", "9001", "--ace-world-port", "9005"},
       fmt::format(fmt::runtime(loop), "127.0.0.1", "login", 9001, "world", "[::]:9001")},
      {{"--bridge", "ws://127.0.0.1:8080/", "--upstream-host", "127.0.0.2"}, ""},
      {{"--bridge", "ws://127.0.0.1:8080/", "--upstream-host", "::1"}, ""},
      // A bridge elsewhere has a loopback of its own.
      {{"--bridge", "wss://bridge.example.org/", "--upstream-host", "127.0.0.1"}, ""},
      {{"--bridge", "ws://192.0.2.7:8080/", "--upstream-host", "localhost"}, ""},
      // The shim's own routable address is its own wherever the bridge is.
      {{"--bridge", "wss://bridge.example.org/", "--upstream-host", "192.0.2.10", "--listen-host",
        "192.0.2.10"},
       fmt::format(fmt::runtime(loop), "192.0.2.10", "login", 9000, "login", "192.0.2.10:9000")},
      {{"--bridge", "wss://bridge.example.org/", "--upstream-host", "192.0.2.11", "--listen-host",
        "192.0.2.10"},
       ""},
      // A name is the bridge's to resolve.
      {{"--bridge", "ws://127.0.0.1:8080/", "--upstream-host", "ace.example.org"}, ""},
  };
  for (const auto& c : cases) {
    INFO(fmt::format("{}", fmt::join(c.args, " ")));
    const auto started = start(c.args);
    if (c.refused.empty()) {
      CHECK(started);
    } else {
      CHECK(refusal(started) == c.refused);
    }
  }
}

TEST_CASE("shim::tests::mistakes_are_usage_errors_before_anything_is_bound") {
  const checks::TempDir dir;
  const std::string file =
      dir.file("shim.toml", "bridge = \"ws://127.0.0.1:8080/\"\n\nupstream-host = \"\"\n").string();
  struct Case {
    std::vector<std::string> args;
    std::string refused;
  };
  for (const auto& c : std::vector<Case>{
           {{"--bridge", "http://127.0.0.1:8080/", "--upstream-host", "ace"},
            R"(unsupported bridge URL "http://127.0.0.1:8080/": only ws:// and wss:// URLs are )"
            "supported"},
           {{"--bridge", "ws://h:99999/?token=s3cr3t", "--upstream-host", "ace"},
            R"(invalid bridge URL "ws://h:99999/?token=REDACTED": bad port)"},
           {{}, "--bridge and --upstream-host are required"},
           // from_cli's refusals are usage errors too, under the file's line when it wrote them.
           {{"--config", file}, file + ": line 3: --upstream-host is required"},
           {{"--bridge", "ws://x/", "--upstream-host", "ace", "--listen-host", "localhost"},
            "invalid --listen-host (expected IP literal): localhost: invalid IP address syntax"},
       }) {
    INFO(fmt::format("{}", fmt::join(c.args, " ")));
    CHECK(refusal(start(c.args)) == c.refused);
  }
}

TEST_CASE("shim::tests::the_token_comes_from_a_file_or_the_environment") {
  const checks::TempDir dir;
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJob3N0IjoiYWNlIn0.c2lnbmF0dXJl";
  const auto file = [&](const std::string& name, const std::string& text) {
    return dir.file(name, text).string();
  };
  const std::vector<std::string> base{"--bridge", "wss://bridge.example.org/", "--upstream-host",
                                      "ace.example.org"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  struct Accepted {
    std::vector<std::string> args;
    std::optional<std::string> environment;
  };
  for (const auto& c : std::vector<Accepted>{
           {with({"--token-file", file("plain", token)}), std::nullopt},
           // A file's last line end and white space around the token are not part of it.
           {with({"--token-file", file("line", " " + token + "\r\n")}), std::nullopt},
           {base, token + "\n"},
       }) {
    INFO(fmt::format("{}", fmt::join(c.args, " ")));
    const auto started = start(c.args, c.environment);
    REQUIRE(started);
    CHECK(started->token == token);
    // The rendering a failing check prints never shows it.
    CHECK_THAT(fmt::format("{}", *started), Catch::EndsWith(", token: Some(<redacted>) }"));
  }
  const auto none = start(base);
  REQUIRE(none);
  CHECK_FALSE(none->token);

  const std::string missing = (dir.path() / "missing").string();
  struct Refused {
    std::vector<std::string> args;
    std::optional<std::string> environment;
    std::string refused;
  };
  for (const auto& c : std::vector<Refused>{
           {with({"--token-file", missing}), std::nullopt,
            "cannot read the token file " + missing + ": No such file or directory"},
           {with({"--token-file", file("empty", "\n")}), std::nullopt,
            "the token file " + (dir.path() / "empty").string() + " holds no token"},
           {with({"--token-file", file("two", token + "\n" + token + "\n")}), std::nullopt,
            "the token file " + (dir.path() / "two").string() +
                " holds more than one token, or characters a token cannot have (only visible "
                "ASCII)"},
           {with({"--token-file", file("big", std::string(17 * 1024, 'a'))}), std::nullopt,
            "the token file " + (dir.path() / "big").string() + " is larger than 16384 bytes"},
           {with({"--token-file", file("plain", token)}), token,
            "the connect token is given twice, in --token-file and in TAVRIK_WSSHIM_TOKEN: give "
            "one"},
           {base, "", "TAVRIK_WSSHIM_TOKEN holds no token"},
           {base, token + " x",
            "TAVRIK_WSSHIM_TOKEN holds more than one token, or characters a "
            "token cannot have (only visible ASCII)"},
           {with({"--token-file", ""}), std::nullopt, "--token-file must name a file"},
       }) {
    INFO(fmt::format("{}", fmt::join(c.args, " ")));
    const std::string first_line = refusal(start(c.args, c.environment));
    CHECK(first_line == c.refused);
    CHECK(first_line.find(token) == std::string::npos);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::shim::tests
