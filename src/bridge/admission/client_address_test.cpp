/*
 * Checks the parsing of proxy ranges, membership in them and the right-to-left walk over forwarded
 * entries, with tables of inputs and expected outcomes. The trusted() helper builds the proxy set
 * through parse_trusted_proxy, so the second and third tests depend on the parsing that the first
 * one pins down. Parsed networks and found clients are turned into strings before they are
 * compared, which lets one column hold an address, an error or the mark for no client.
 */
#include "bridge/admission/client_address.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <catch2/catch.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;

TEST_CASE("bridge::tests::trusted_proxy_values") {
  struct Case {
    std::string text;
    std::string network;  // "address/prefix", or the error
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.0.2.7", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"::1", "::1/128"},
      {"::ffff:192.0.2.7", "192.0.2.7/32"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},

      {"", "missing address"},
      {"10.0.0.1/8", "address 10.0.0.1 has bits set beyond the /8 prefix"},
      {"10.0.0.0/33", "prefix /33 is out of range for IPv4 (at most 32)"},
      {"2001:db8::/129", "prefix /129 is out of range for IPv6 (at most 128)"},
      {"10.0.0.0/", "bad prefix \"/\""},
      {"10.0.0.0/-8", "bad prefix \"/-8\""},
      {"10.1", "bad IPv4 address \"10.1\""},
      {" 10.0.0.1", "bad IPv4 address \" 10.0.0.1\""},
      {"proxy.example", "bad IPv4 address \"proxy.example\""},
      {"[::1]", "bad IPv6 address \"[::1]\""},
      {"fe80::1%eth0", "bad IPv6 address \"fe80::1%eth0\""},
      {"10.0.0.1:80", "bad IPv6 address \"10.0.0.1:80\""},
  };
  for (const auto& c : cases) {
    INFO(c.text);
    const auto network = parse_trusted_proxy(c.text);
    // A value accepted by mistake shows its network here and a value refused by mistake its error,
    // so a mismatch says what happened.
    const std::string outcome =
        network ? fmt::format("{}/{}", network->address.to_string(), network->prefix)
                : fmt::format("{:#}", network.error());
    CHECK(outcome == c.network);
  }
}

TrustedProxies trusted(const std::vector<std::string>& values) {
  std::vector<net::Network> networks;
  for (const auto& value : values) {
    auto network = parse_trusted_proxy(value);
    // REQUIRE ends the test on a bad value, so the dereference below is reached only with a
    // network.
    REQUIRE(network);
    networks.push_back(*network);
  }
  return TrustedProxies(std::move(networks));
}

TEST_CASE("bridge::tests::trusted_proxies_contain_mapped_addresses_as_ipv4") {
  const auto proxies = trusted({"10.0.0.0/8", "2001:db8:1::/48", "192.0.2.7"});
  CHECK_FALSE(proxies.empty());
  CHECK(TrustedProxies().empty());
  CHECK_FALSE(TrustedProxies().contains(asio::ip::make_address("10.0.0.1")));
  struct Case {
    std::string address;
    bool contained;
  };
  for (const auto& c : std::vector<Case>{{"10.255.0.1", true},
                                         {"::ffff:10.0.0.1", true},
                                         {"11.0.0.1", false},
                                         {"192.0.2.7", true},
                                         {"192.0.2.8", false},
                                         {"2001:db8:1:ffff::1", true},
                                         {"2001:db8:2::1", false},
                                         // IPv4-compatible, not mapped: an IPv6 address.
                                         {"::10.0.0.1", false}}) {
    INFO(c.address);
    CHECK(proxies.contains(asio::ip::make_address(c.address)) == c.contained);
  }
}

TEST_CASE("bridge::tests::forwarded_client_walks_from_the_right") {
  const auto proxies = trusted({"10.0.0.0/8", "2001:db8:1::/48", "192.0.2.7"});
  struct Case {
    // The views point at string literals, which live as long as the program, so copying a case
    // leaves none dangling.
    std::vector<std::string_view> values;
    std::string client;  // "-" for none
  };
  const std::vector<Case> cases = {
      // No header, no entry.
      {{}, "-"},
      {{""}, "-"},
      {{" , ,\t"}, "-"},
      // The first untrusted address from the right; what the client wrote left of it is ignored.
      {{"203.0.113.5"}, "203.0.113.5"},
      {{"203.0.113.5, 10.0.0.2"}, "203.0.113.5"},
      {{"198.51.100.1, 203.0.113.5, 10.0.0.2, 10.0.0.3"}, "203.0.113.5"},
      {{"10.0.0.9, 203.0.113.5, 10.0.0.2"}, "203.0.113.5"},
      // Several headers read as one list, in the order received.
      {{"198.51.100.1", "203.0.113.5, 10.0.0.2"}, "203.0.113.5"},
      {{"203.0.113.5", "10.0.0.2", "192.0.2.7"}, "203.0.113.5"},
      {{"203.0.113.5", "", "10.0.0.2"}, "203.0.113.5"},
      // Every entry trusted: the left-most.
      {{"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},
      {{"192.0.2.7"}, "192.0.2.7"},
      // An entry that is not an address stops the walk at the last address passed.
      {{"garbage, 10.0.0.3, 10.0.0.2"}, "10.0.0.3"},
      {{"203.0.113.5, unknown, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, garbage"}, "-"},
      {{"203.0.113.5", "garbage"}, "-"},
      {{"203.0.113.5 10.0.0.2"}, "-"},
      {{"203.0.113.5, fe80::1%eth0, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, [203.0.113.6], 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, 203.0.113.06, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, 203.0.113.6:99999, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, 203.0.113.6:, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, [2001:db8::6]x, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, [2001:db8::6, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.5, 10.0.0.2:80:80"}, "-"},
      // Entry forms and spacing.
      {{"203.0.113.5:4711, 10.0.0.2:80"}, "203.0.113.5"},
      {{"[2001:db8::5]:4711, [2001:db8:1::9]"}, "2001:db8::5"},
      {{"2001:db8::5, 2001:db8:1::9"}, "2001:db8::5"},
      {{"203.0.113.5,10.0.0.2"}, "203.0.113.5"},
      {{" 203.0.113.5 ,\t10.0.0.2 "}, "203.0.113.5"},
      {{"203.0.113.5,,10.0.0.2,"}, "203.0.113.5"},
      // IPv4-mapped addresses are their IPv4 address, trusted or not.
      {{"::ffff:203.0.113.5, ::ffff:10.0.0.2"}, "203.0.113.5"},
      {{"[::ffff:203.0.113.5]:1"}, "203.0.113.5"},
  };
  for (const auto& c : cases) {
    INFO(fmt::format("{}", c.values));
    const auto client = forwarded_client(c.values, proxies);
    CHECK((client ? client->to_string() : "-") == c.client);
  }

  // With no trusted proxy, the entry the peer itself wrote last.
  const std::vector<std::string_view> values = {"198.51.100.1, 203.0.113.5"};
  const auto client = forwarded_client(values, TrustedProxies());
  CHECK((client ? client->to_string() : "-") == "203.0.113.5");
}

}  // namespace
}  // namespace tavrik_wsbridge::bridge
