/*
 * Checks handshake validation, recognition of IP literals and host resolution. The first two are
 * plain tables; the resolver tests are coroutines handed to TAVRIK_ASYNC_CHECK at the end, since
 * resolve_host and lookup have to be awaited. A FixedResolver with preset answers stands in for
 * DNS and records the names it is asked for, which also shows when no lookup was made. One check
 * uses the platform's resolver instead.
 */
#include "bridge/admission/destination.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <catch2/catch.hpp>
#include <string>
#include <vector>

#include "async_check.hpp"
#include "bridge/config.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;

TEST_CASE("bridge::tests::validate_checks_in_order_and_derives_the_world_port") {
  struct Case {
    protocol::ClientHello hello;
    std::int32_t offset;
    std::string outcome;  // "login/world" when valid, else the error
  };
  // The faulty hellos overlap to show the order: version 2 with an empty host and zero ports
  // reports only the version, and the same hello with version 1 reports the host. A host of one
  // space passes the empty check, so that case gets as far as the login port. The refused sums,
  // 65536 and 0, lie just outside the range at either end.
  const std::vector<Case> cases = {
      {{1, "h", 9000, {}}, 1, "9000/9001"},
      {{1, "h", 9000, {}}, 0, "9000/9000"},
      {{1, "h", 9000, {}}, -2, "9000/8998"},
      {{1, "h", 9000, 0}, 1, "9000/0"},
      {{2, "", 0, 0}, 1, "unsupported handshake version 2 (server speaks v1)"},
      {{1, "", 0, 0}, 1, "handshake host is empty"},
      {{1, " ", 0, 9001}, 1, "handshake login_port must be non-zero"},
      {{1, "h", 9000, 9000},
       1,
       "handshake login_port and world_port must differ (got 9000 for both)"},
      {{1, "h", 65535, {}},
       1,
       "derived world_port 65536 from login_port 65535 + offset 1 is out of range"},
      {{1, "h", 1, {}}, -1, "derived world_port 0 from login_port 1 + offset -1 is out of range"},
  };
  for (const auto& c : cases) {
    INFO(*c.hello.to_json() << " offset " << c.offset);
    AdmissionOptions options;
    options.default_world_port_offset = c.offset;
    // validate takes its hello by value, so c.hello keeps its host for the comparison below.
    const auto destination = validate(c.hello, options);
    const std::string outcome =
        destination ? fmt::format("{}/{}", destination->login_port, destination->world_port)
                    : fmt::format("{:#}", destination.error());
    CHECK(outcome == c.outcome);
    if (destination) CHECK(destination->host == c.hello.host);
  }
}

TEST_CASE("bridge::tests::ip_literals") {
  struct Case {
    std::string host;
    std::string address;  // empty: not a literal
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "127.0.0.1"},
           {"::1", "::1"},
           {"[::1]", "::1"},
           {"[2001:db8::1]", "2001:db8::1"},
           {"[127.0.0.1]", ""},
           {"[::1", ""},
           {"::1]", ""},
           {"[]", ""},
           {"localhost", ""},
           {"127.0.0.1\0.example.invalid"s, ""},
           {"::1\0x"s, ""},
       }) {
    INFO(c.host);
    const auto address = ip_literal(c.host);
    CHECK((address ? address->to_string() : "") == c.address);
  }
}

asio::awaitable<Result<void>> resolve_host_rules() {
  checks::setup_logger();
  checks::FixedResolver resolver(
      {{"dual.test", {asio::ip::make_address("2001:db8::5"), asio::ip::make_address("192.0.2.5")}},
       {"v6.test", {asio::ip::make_address("2001:db8::6")}},
       {"empty.test", {}}});
  struct Case {
    std::string host;
    std::string outcome;  // the address, or the error
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"dual.test", "192.0.2.5"},
      {"v6.test", "2001:db8::6"},
      {"empty.test", "DNS returned no addresses for empty.test"},
      {"nowhere.test", "resolve host nowhere.test: Host not found (authoritative)"},
      {"127.0.0.1\0.example.invalid"s,
       "resolve host 127.0.0.1\0.example.invalid: Host not found (authoritative)"s},
      {"ace\n.test"s, "resolve host ace\n.test: Host not found (authoritative)"s},
  };
  for (const auto& c : cases) {
    INFO(c.host);
    // Lookups are awaited one at a time, so looked_up() lists the names in the order of the cases.
    const auto address = co_await resolve_host(resolver, c.host, 9000);
    const std::string outcome =
        address ? address->to_string() : fmt::format("{:#}", address.error());
    CHECK(outcome == c.outcome);
  }
  // Literals and names holding a control character never reach the resolver.
  CHECK(resolver.looked_up() ==
        std::vector<std::string>{"dual.test", "v6.test", "empty.test", "nowhere.test"});
  co_return Result<void>{};
}

// The platform's resolver, on a name every system knows without asking a server.
asio::awaitable<Result<void>> system_resolver_finds_localhost() {
  checks::setup_logger();
  auto addresses = co_await net::system_resolver()->lookup("localhost", 9000);
  if (!addresses) co_return std::unexpected(addresses.error());
  CHECK(std::ranges::any_of(*addresses, [](const auto& a) { return a.is_loopback(); }));
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("bridge::tests::resolve_host_rules", resolve_host_rules)
TAVRIK_ASYNC_CHECK("bridge::tests::system_resolver_finds_localhost",
                   system_resolver_finds_localhost)

}  // namespace
}  // namespace tavrik_wsbridge::bridge
