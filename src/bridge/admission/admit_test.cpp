#include "bridge/admission/admit.hpp"

#include <fmt/format.h>

#include <catch2/catch.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_check.hpp"
#include "bridge/admission/options.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;

// A TokenKey can't be copied: each row that needs one gets its own from the same secret.
constexpr std::string_view ADMIT_SECRET = "a secret of at least thirty-two bytes, for checks";

std::shared_ptr<const TokenKey> admit_check_key() {
  auto key = TokenKey::from_bytes(ADMIT_SECRET);
  REQUIRE(key);
  return std::make_shared<const TokenKey>(std::move(*key));
}

std::string admit_token_for(std::string host, std::uint16_t login_port) {
  TokenClaims claims;
  claims.host = std::move(host);
  claims.login_port = login_port;
  claims.exp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               3600;
  return mint_token(*admit_check_key(), claims);
}

std::string hello_for(std::string_view host, int login_port = 9000) {
  return fmt::format(R"({{"v":1,"host":"{}","login_port":{}}})", host, login_port);
}

// Every refusal admission makes at the hello, and what it admits, over a fixed resolver: the
// outcome and whether a name was looked up (never before the token has passed).
asio::awaitable<Result<void>> admission_at_the_hello() {
  checks::setup_logger();
  struct Row {
    const char* name;
    std::string hello;
    bool needs_token = false;
    std::optional<std::string> token{};
    bool draining = false;
    std::optional<Refusal> refusal{};  // none: admitted
    std::string outcome{};             // the error's text, or the route's address
    bool looked_up = false;
  };
  const std::vector<Row> rows = {
      {.name = "an IP literal", .hello = hello_for("127.0.0.1"), .outcome = "127.0.0.1"},
      {.name = "a name",
       .hello = hello_for("game.test"),
       .outcome = "192.0.2.10",
       .looked_up = true},
      {.name = "not a hello", .hello = "hello", .refusal = Refusal::bad_json},
      {.name = "another version",
       .hello = R"({"v":2,"host":"game.test","login_port":9000})",
       .refusal = Refusal::version,
       .outcome = "unsupported handshake version 2 (server speaks v1)"},
      {.name = "no host",
       .hello = hello_for(""),
       .refusal = Refusal::host,
       .outcome = "handshake host is empty"},
      {.name = "no login port",
       .hello = hello_for("game.test", 0),
       .refusal = Refusal::ports,
       .outcome = "handshake login_port must be non-zero"},
      {.name = "draining",
       .hello = hello_for("game.test"),
       .draining = true,
       .refusal = Refusal::draining,
       .outcome = "the bridge is shutting down"},
      {.name = "no token",
       .hello = hello_for("game.test"),
       .needs_token = true,
       .refusal = Refusal::token,
       .outcome = "missing token"},
      {.name = "a forged token",
       .hello = hello_for("game.test"),
       .needs_token = true,
       .token = "e30.e30.AAAA",
       .refusal = Refusal::token},
      {.name = "another host's token",
       .hello = hello_for("game.test"),
       .needs_token = true,
       .token = admit_token_for("other.test", 9000),
       .refusal = Refusal::token,
       .outcome = "token does not match the handshake"},
      {.name = "a matching token",
       .hello = hello_for("game.test"),
       .needs_token = true,
       .token = admit_token_for("game.test", 9000),
       .outcome = "192.0.2.10",
       .looked_up = true},
      {.name = "an unknown name",
       .hello = hello_for("nowhere.test"),
       .refusal = Refusal::lookup,
       .outcome = "resolve host nowhere.test: Host not found (authoritative)",
       .looked_up = true},
      {.name = "a refused destination",
       .hello = hello_for("10.0.0.5"),
       .refusal = Refusal::policy,
       .outcome = "destination 10.0.0.5 ports 9000/9001 not allowed"},
  };

  Config config;
  std::vector<AllowRule> rules;
  for (const char* text : {"127.0.0.0/8:9000-9001", "192.0.2.0/24:9000-9001"}) {
    auto rule = parse_allow_rule(text);
    REQUIRE(rule);
    rules.push_back(std::move(*rule));
  }
  for (const Row& row : rows) {
    CAPTURE(row.name);
    auto resolver = std::make_shared<checks::FixedResolver>(
        checks::FixedResolver::Table{{"game.test", {asio::ip::make_address("192.0.2.10")}}});
    auto policy = co_await DestinationPolicy::build(rules, *resolver);
    REQUIRE(policy);
    Services services;
    services.resolver = resolver;
    services.access = std::make_shared<Access>(
        config, std::make_shared<const DestinationPolicy>(std::move(*policy)),
        row.needs_token ? admit_check_key() : nullptr);
    if (row.draining) services.drain->start();
    const Peer client(asio::ip::make_address("198.51.100.7"), 40000, Transport::ws);
    const auto key = services.access->token_key();
    auto admitted = co_await admit(services, config.admission,
                                   Learned{client, key.get(), row.token, row.hello});
    if (row.refusal) {
      REQUIRE_FALSE(admitted);
      CHECK(admitted.error().reason == row.refusal);
      if (!row.outcome.empty()) CHECK(fmt::format("{:#}", admitted.error().error) == row.outcome);
    } else {
      REQUIRE(admitted);
      CHECK(admitted->ip.to_string() == row.outcome);
      CHECK(admitted->world_port == 9001);
    }
    CHECK(resolver->looked_up().empty() != row.looked_up);
  }
  co_return Result<void>{};
}

// The earlier stages: the Origin at the request, the counts once the client can be told, and
// a client's share of the lookups in flight at the hello.
asio::awaitable<Result<void>> admission_before_the_hello() {
  checks::setup_logger();
  Config config;
  config.admission.allowed_origins = {"https://game.example"};
  config.limits.max_connections = 1;
  config.lookup.max_in_flight = 16;  // a share of one lookup per client
  Services services;
  auto resolver = std::make_shared<checks::FixedResolver>();
  services.resolver = resolver;
  services.access =
      std::make_shared<Access>(config, std::make_shared<const DestinationPolicy>(), nullptr);

  CHECK(admit_request(*services.access, std::nullopt));
  CHECK(admit_request(*services.access, "HTTPS://GAME.example"));
  auto foreign = admit_request(*services.access, "https://elsewhere.example");
  REQUIRE_FALSE(foreign);
  CHECK(foreign.error().reason == Refusal::origin);
  CHECK(fmt::format("{}", foreign.error().error) == "origin https://elsewhere.example not allowed");

  const Peer client(asio::ip::make_address("198.51.100.7"), 40000, Transport::ws);
  const auto first = count_connection(*services.access, client, false);
  const auto second = count_connection(*services.access, client, false);
  CHECK(admit_capacity(first));
  auto over = admit_capacity(second);
  REQUIRE_FALSE(over);
  CHECK(over.error().reason == Refusal::capacity);

  // The client's one lookup is taken: its next name is refused without a lookup.
  auto held = services.access->lookups().take(client.address);
  REQUIRE(held);
  const std::optional<std::string> no_token;
  const std::string named = hello_for("localhost");
  auto admitted =
      co_await admit(services, config.admission, Learned{client, nullptr, no_token, named});
  REQUIRE_FALSE(admitted);
  CHECK(admitted.error().reason == Refusal::lookup);
  CHECK(resolver->looked_up().empty());
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("bridge::tests::admission_at_the_hello", admission_at_the_hello)
TAVRIK_ASYNC_CHECK("bridge::tests::admission_before_the_hello", admission_before_the_hello)

}  // namespace tavrik_wsbridge::bridge
