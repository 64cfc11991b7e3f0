#include "bridge/admission/policy.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <catch2/catch.hpp>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "async_check.hpp"
#include "bridge/admission/destination.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;

// Answers from a table; never leaves the process.
checks::FixedResolver table_resolver() {
  const auto a = [](const char* text) { return asio::ip::make_address(text); };
  return checks::FixedResolver({{"ace.test", {a("192.0.2.10"), a("2001:db8::10")}},
                                {"meta.test", {a("169.254.169.254")}},
                                {"dns64.test", {a("64:ff9b::a9fe:a9fe")}},
                                {"mapped.test", {a("::ffff:192.0.2.20")}},
                                {"empty.test", {}}});
}

// A rule as the checks compare it: "block ports" or "name NAME ports".
std::string describe(const AllowRule& rule) {
  const std::string ports = fmt::format("{}-{}", rule.ports.first, rule.ports.last);
  if (const auto* name = std::get_if<std::string>(&rule.target)) {
    return fmt::format("name {} {}", *name, ports);
  }
  const auto& network = std::get<net::Network>(rule.target);
  return fmt::format("{}/{} {}", network.address.to_string(), network.prefix, ports);
}

TEST_CASE("bridge::tests::allow_rule_forms") {
  struct Case {
    std::string text;
    std::string rule;  // as described, or the error
  };
  const std::string label(63, 'a');
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
  REQUIRE(longest.size() == 253);
  const std::vector<Case> cases = {
      // Accepted.
      {"203.0.113.7:9000-9001", "203.0.113.7/32 9000-9001"},
      {"198.51.100.0/24:9000-9010", "198.51.100.0/24 9000-9010"},
      {"ace.example.org:9000", "name ace.example.org 9000-9000"},
      {"[2001:db8::/32]:9000", "2001:db8::/32 9000-9000"},
      {"[2001:db8::7]:9000", "2001:db8::7/128 9000-9000"},
      {"0.0.0.0/0:1-65535", "0.0.0.0/0 1-65535"},
      {"[::/0]:65535", "::/0 65535-65535"},
      {"10.0.0.128/25:09000", "10.0.0.128/25 9000-9000"},
      {"localhost:1", "name localhost 1-1"},
      {"Ace-1.Example.ORG:9000", "name Ace-1.Example.ORG 9000-9000"},
      // A mapped address or block is the IPv4 one it carries.
      {"[::ffff:169.254.169.254]:80", "169.254.169.254/32 80-80"},
      {"[::ffff:10.0.0.0/104]:80", "10.0.0.0/8 80-80"},

      // Empty, or no port.
      {"", "empty rule"},
      {"203.0.113.7", "missing port"},
      {"203.0.113.7:", "missing port"},
      {"ace.example.org", "missing port"},
      {"[2001:db8::7]", "missing port"},
      {"[2001:db8::7]:", "missing port"},
      {":9000", "missing address or host name"},
      // Ports: 1-65535, decimal digits only.
      {"203.0.113.7:0", "bad port \"0\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:65536", "bad port \"65536\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:99999999999999999999",
       "bad port \"99999999999999999999\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:+80", "bad port \"+80\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:0x50", "bad port \"0x50\" (expected a number from 1 to 65535)"},
      {"203.0.113.7: 80", "bad port \" 80\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:9000-", "bad port \"\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:-9000", "bad port \"\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:9000-9001-9002", "bad port \"9001-9002\" (expected a number from 1 to 65535)"},
      {"203.0.113.7:9001-9000", "port range 9001-9000 is reversed"},
      // Prefixes.
      {"198.51.100.0/33:80", "prefix /33 is out of range for IPv4 (at most 32)"},
      {"[2001:db8::/129]:80", "prefix /129 is out of range for IPv6 (at most 128)"},
      {"198.51.100.0/:80", "bad prefix \"/\""},
      {"198.51.100.0/-1:80", "bad prefix \"/-1\""},
      {"198.51.100.0/0024:80", "bad prefix \"/0024\""},
      {"198.51.100.7/24:80", "address 198.51.100.7 has bits set beyond the /24 prefix"},
      {"10.0.0.1/0:80", "address 10.0.0.1 has bits set beyond the /0 prefix"},
      {"[2001:db8::7/32]:80", "address 2001:db8::7 has bits set beyond the /32 prefix"},
      {"[2001:db8:8000::/32]:80", "address 2001:db8:8000:: has bits set beyond the /32 prefix"},
      // IPv6 needs brackets; brackets hold IPv6 only.
      {"2001:db8::7:9000", "an IPv6 address must be in brackets, as in [2001:db8::7]:9000"},
      {"::1:9000", "an IPv6 address must be in brackets, as in [2001:db8::7]:9000"},
      {"[2001:db8::7:9000", "missing ']' after the IPv6 address"},
      {"[2001:db8::7]9000", "expected ':' and a port after ']'"},
      {"[127.0.0.1]:80", "bad IPv6 address \"127.0.0.1\""},
      {"[fe80::1%2]:80", "bad IPv6 address \"fe80::1%2\""},
      {"[]:80", "bad IPv6 address \"\""},
      {"[ace.example.org]:80", "bad IPv6 address \"ace.example.org\""},
      // Digits and dots are an address, never a name the resolver might read its own way.
      {"256.1.1.1:80", "bad IPv4 address \"256.1.1.1\""},
      {"10.1:80", "bad IPv4 address \"10.1\""},
      {"010.0.0.1:80", "bad IPv4 address \"010.0.0.1\""},
      {"ace.example.org/24:80", "bad IPv4 address \"ace.example.org\""},
      // Host names.
      {"ace_1.example.org:80", "bad host name \"ace_1.example.org\": character '_' is not allowed"},
      {"ace example:80", "bad host name \"ace example\": character ' ' is not allowed"},
      {"ace\0.test:80"s, "bad host name \"ace\\x00.test\": character '\\x00' is not allowed"},
      {"ace\n.test:80", "bad host name \"ace\\n.test\": character '\\n' is not allowed"},
      {"ace..example.org:80", "bad host name \"ace..example.org\": empty label"},
      {".ace.test:80", "bad host name \".ace.test\": empty label"},
      {"ace.test.:80", "bad host name \"ace.test.\": empty label"},
      {std::string(63, 'a') + ".test:80", "name " + std::string(63, 'a') + ".test 80-80"},
      {std::string(64, 'a') + ".test:80",
       "bad host name \"" + std::string(64, 'a') + ".test\": label longer than 63 characters"},
      {longest + ":80", "name " + longest + " 80-80"},
      {longest + "a:80", "bad host name: longer than 253 characters"},
  };
  for (const auto& c : cases) {
    INFO(c.text);
    const auto rule = parse_allow_rule(c.text);
    CHECK((rule ? describe(*rule) : fmt::format("{:#}", rule.error())) == c.rule);
    if (rule) CHECK(rule->text == c.text);
  }
}

TEST_CASE("bridge::tests::always_refused_ranges") {
  struct Case {
    std::string address;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true},
      {"0.0.0.1", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"::", true},
      {"::1", false},
      {"224.0.0.0", true},
      {"239.255.255.255", true},
      {"223.255.255.255", false},
      {"240.0.0.0", true},
      {"250.1.2.3", true},
      {"ff00::", true},
      {"ff02::1", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"255.255.255.255", true},
      {"255.255.255.254", true},
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"fe80::", true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fec0::", false},
      // Mapped forms are the IPv4 address they carry.
      {"::ffff:0.0.0.0", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:224.0.0.1", true},
      {"::ffff:255.255.255.255", true},
      {"::ffff:192.0.2.1", false},
      {"::ffff:127.0.0.1", false},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
      // So are the IPv6 forms a translator or a tunnel takes to the IPv4 address they carry.
      // NAT64, well-known prefix: the last 32 bits, within 64:ff9b::/96 only.
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::e000:1", true},
      {"64:ff9b::f000:0", true},
      {"64:ff9b::", true},
      {"64:ff9b::c000:201", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9a::a9fe:a9fe", false},
      {"64:ff9b::1:a9fe:a9fe", false},
      // NAT64, local use: read as each prefix length a translator may use (/96, /64, /56, /48;
      // from /64 on, bits 64-71 are left out).
      {"64:ff9b:1::a9fe:a9fe", true},
      {"64:ff9b:1:0:a9:fea9:fe00:0", true},
      {"64:ff9b:1:a9:fe:a9fe::", true},
      {"64:ff9b:1:a9fe:a9:fe00::", true},
      {"64:ff9b:1:c633:64:c633:6400:201", false},
      // 6to4: bits 16-47.
      {"2002:a9fe:a9fe::1", true},
      {"2002:e000:1::", true},
      {"2002:c000:201::1", false},
      // IPv4-compatible (::/96), but :: and ::1 are themselves.
      {"::169.254.169.254", true},
      {"::0.0.0.2", true},
      {"::224.0.0.1", true},
      {"::192.0.2.1", false},
      {"::127.0.0.1", false},
      // IPv4-translated (::ffff:0:0/96).
      {"::ffff:0:a9fe:a9fe", true},
      {"::ffff:0:0:0", true},
      {"::ffff:0:c000:201", false},
      {"2001:db8::a9fe:a9fe", false},
  };
  for (const auto& c : cases) {
    INFO(c.address);
    CHECK(is_always_refused(asio::ip::make_address(c.address)) == c.refused);
  }
}

// Parses and builds the policy of `texts`; a rule that does not parse fails the build.
asio::awaitable<Result<DestinationPolicy>> policy_of(std::vector<std::string> texts,
                                                     net::Resolver& resolver) {
  std::vector<AllowRule> rules;
  for (const auto& text : texts) {
    auto rule = parse_allow_rule(text);
    if (!rule) co_return std::unexpected(std::move(rule.error()).context(text));
    rules.push_back(std::move(*rule));
  }
  auto build = DestinationPolicy::build(std::move(rules), resolver);
  co_return co_await std::move(build);
}

struct RouteCase {
  std::vector<std::string> rules;
  std::string address;
  std::uint16_t login;
  std::uint16_t world;
  bool allowed;
};

// Checks each route against its own policy; the refusal text is the same for every reason.
asio::awaitable<Result<void>> check_routes(const std::vector<RouteCase>& routes) {
  checks::FixedResolver resolver = table_resolver();
  for (const auto& r : routes) {
    INFO(fmt::format("{} -> {} {}/{}", fmt::join(r.rules, " "), r.address, r.login, r.world));
    auto build = policy_of(r.rules, resolver);
    auto policy = co_await std::move(build);
    if (!policy) co_return std::unexpected(std::move(policy.error()));
    const auto checked = policy->check(asio::ip::make_address(r.address), r.login, r.world);
    const std::string expected = r.allowed ? "allowed"
                                           : fmt::format("destination {} ports {}/{} not allowed",
                                                         r.address, r.login, r.world);
    CHECK((checked ? "allowed" : fmt::format("{:#}", checked.error())) == expected);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> rules_match_address_and_both_ports() {
  checks::setup_logger();
  const std::vector<std::string> one = {"203.0.113.7:9000-9001"};
  const std::vector<std::string> v4_block = {"198.51.100.0/24:9000-9010"};
  const std::vector<std::string> odd_v4 = {"10.0.0.128/25:9000-9001"};
  const std::vector<std::string> v6_block = {"[2001:db8::/32]:9000-9001"};
  const std::vector<std::string> odd_v6 = {"[2001:db8:8000::/33]:9000-9001"};
  const std::vector<std::string> v6_one = {"[2001:db8::7]:9000-9001"};
  const std::vector<std::string> all_v4 = {"0.0.0.0/0:9000-9001"};
  const std::vector<std::string> all_v6 = {"[::/0]:9000-9001"};
  const std::vector<std::string> split_ports = {"203.0.113.7:9000", "203.0.113.7:9001"};
  const std::vector<std::string> split_hosts = {"203.0.113.7:9000-9001", "198.51.100.1:9002"};
  const std::vector<RouteCase> routes = {
      // One address (/32), its ports at the range's edges.
      {one, "203.0.113.7", 9000, 9001, true},
      {one, "203.0.113.7", 9001, 9000, true},
      {one, "203.0.113.6", 9000, 9001, false},
      {one, "203.0.113.8", 9000, 9001, false},
      {one, "203.0.113.7", 8999, 9001, false},
      {one, "203.0.113.7", 9000, 9002, false},
      {one, "::ffff:203.0.113.7", 9000, 9001, true},
      {one, "2001:db8::cb00:7107", 9000, 9001, false},
      // A block: first and last address, one outside each side; the port range's edges.
      {v4_block, "198.51.100.0", 9000, 9010, true},
      {v4_block, "198.51.100.255", 9010, 9000, true},
      {v4_block, "198.51.99.255", 9000, 9001, false},
      {v4_block, "198.51.101.0", 9000, 9001, false},
      {v4_block, "198.51.100.1", 8999, 9001, false},
      {v4_block, "198.51.100.1", 9000, 9011, false},
      {odd_v4, "10.0.0.128", 9000, 9001, true},
      {odd_v4, "10.0.0.255", 9000, 9001, true},
      {odd_v4, "10.0.0.127", 9000, 9001, false},
      {odd_v4, "10.0.1.0", 9000, 9001, false},
      {v6_block, "2001:db8::", 9000, 9001, true},
      {v6_block, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 9000, 9001, true},
      {v6_block, "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", 9000, 9001, false},
      {v6_block, "2001:db9::", 9000, 9001, false},
      {odd_v6, "2001:db8:8000::", 9000, 9001, true},
      {odd_v6, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 9000, 9001, true},
      {odd_v6, "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", 9000, 9001, false},
      {odd_v6, "2001:db9::", 9000, 9001, false},
      {v6_one, "2001:db8::7", 9000, 9001, true},
      {v6_one, "2001:db8::6", 9000, 9001, false},
      {v6_one, "2001:db8::8", 9000, 9001, false},
      {v6_one, "2001:db8::7", 9000, 9002, false},
      // /0 covers its own family only: mapped addresses are IPv4.
      {all_v4, "192.0.2.1", 9000, 9001, true},
      {all_v4, "223.255.255.255", 9000, 9001, true},
      {all_v4, "::ffff:192.0.2.1", 9000, 9001, true},
      {all_v4, "2001:db8::1", 9000, 9001, false},
      {all_v6, "2001:db8::1", 9000, 9001, true},
      {all_v6, "::1", 9000, 9001, true},
      {all_v6, "192.0.2.1", 9000, 9001, false},
      {all_v6, "::ffff:192.0.2.1", 9000, 9001, false},
      // Both ports in one rule, for one address.
      {split_ports, "203.0.113.7", 9000, 9000, true},
      {split_ports, "203.0.113.7", 9001, 9001, true},
      {split_ports, "203.0.113.7", 9000, 9001, false},
      {split_hosts, "198.51.100.1", 9002, 9002, true},
      {split_hosts, "198.51.100.1", 9000, 9002, false},
      {split_hosts, "203.0.113.7", 9000, 9002, false},
      // No rule: anywhere but the always-refused ranges.
      {{}, "203.0.113.7", 1, 65535, true},
      {{}, "2001:db8::1", 9000, 9001, true},
      {{}, "127.0.0.1", 9000, 9001, true},
  };
  auto checked = check_routes(routes);
  co_return co_await std::move(checked);
}

asio::awaitable<Result<void>> refused_ranges_need_a_rule_naming_them() {
  checks::setup_logger();
  const std::vector<std::string> none;
  const std::vector<std::string> broad = {"0.0.0.0/0:1-65535", "[::/0]:1-65535"};
  // Wider than a range that they hold entirely: still not naming it.
  const std::vector<std::string> wide = {"160.0.0.0/4:1-65535", "224.0.0.0/3:1-65535",
                                         "[fe80::/9]:1-65535", "[fe00::/7]:1-65535",
                                         "[::/127]:1-65535"};
  const std::vector<RouteCase> routes = {
      {none, "0.0.0.0", 9000, 9001, false},
      {broad, "0.0.0.0", 9000, 9001, false},
      {{"0.0.0.0:9000-9001"}, "0.0.0.0", 9000, 9001, true},
      {{"0.0.0.0/8:9000-9001"}, "0.0.0.0", 9000, 9001, false},
      {none, "::", 9000, 9001, false},
      {broad, "::", 9000, 9001, false},
      {wide, "::", 9000, 9001, false},
      {{"[::]:9000-9001"}, "::", 9000, 9001, true},
      {none, "224.0.0.1", 9000, 9001, false},
      {broad, "239.255.255.255", 9000, 9001, false},
      {wide, "224.0.0.1", 9000, 9001, false},
      {{"224.0.0.0/4:9000-9001"}, "239.255.255.255", 9000, 9001, true},
      {{"224.0.0.1:9000-9001"}, "224.0.0.1", 9000, 9001, true},
      {{"224.0.0.1:9000-9001"}, "224.0.0.2", 9000, 9001, false},
      {none, "ff02::1", 9000, 9001, false},
      {broad, "ff02::1", 9000, 9001, false},
      {wide, "ff02::1", 9000, 9001, false},
      {{"[ff00::/8]:9000-9001"}, "ff02::1", 9000, 9001, true},
      {{"[ff02::/16]:9000-9001"}, "ff02::1", 9000, 9001, true},
      {none, "255.255.255.255", 9000, 9001, false},
      {broad, "255.255.255.255", 9000, 9001, false},
      {{"255.255.255.255:9000-9001"}, "255.255.255.255", 9000, 9001, true},
      {{"255.255.255.0/24:9000-9001"}, "255.255.255.255", 9000, 9001, false},
      {{"255.255.255.0/24:9000-9001"}, "255.255.255.254", 9000, 9001, true},
      // The rest of 0.0.0.0/8 and the reserved 240.0.0.0/4 (0.0.0.0 and the broadcast stay
      // ranges of their own inside them).
      {none, "0.1.2.3", 9000, 9001, false},
      {broad, "0.1.2.3", 9000, 9001, false},
      {{"0.0.0.0/8:9000-9001"}, "0.1.2.3", 9000, 9001, true},
      {{"0.0.0.0/7:9000-9001"}, "0.1.2.3", 9000, 9001, false},
      {none, "240.0.0.1", 9000, 9001, false},
      {broad, "250.1.2.3", 9000, 9001, false},
      {{"240.0.0.0/4:9000-9001"}, "250.1.2.3", 9000, 9001, true},
      {{"240.0.0.0/4:9000-9001"}, "255.255.255.255", 9000, 9001, false},
      {none, "169.254.169.254", 80, 81, false},
      {broad, "169.254.169.254", 80, 81, false},
      {wide, "169.254.169.254", 80, 81, false},
      {{"169.254.169.254:80-81"}, "169.254.169.254", 80, 81, true},
      {{"169.254.169.254:80"}, "169.254.169.254", 80, 81, false},
      {{"169.254.169.254:80-81"}, "169.254.169.253", 80, 81, false},
      {{"169.254.0.0/16:80-81"}, "169.254.1.2", 80, 81, true},
      {{"169.254.0.0/15:80-81"}, "169.254.1.2", 80, 81, false},
      {none, "fe80::1", 9000, 9001, false},
      {broad, "fe80::1", 9000, 9001, false},
      {wide, "fe80::1", 9000, 9001, false},
      {{"[fe80::/10]:9000-9001"}, "febf::1", 9000, 9001, true},
      {{"[fe80::1]:9000-9001"}, "fe80::1", 9000, 9001, true},
      // The mapped forms of refused addresses are refused and named as IPv4.
      {none, "::ffff:169.254.169.254", 80, 81, false},
      {broad, "::ffff:169.254.169.254", 80, 81, false},
      {broad, "::ffff:0.0.0.0", 80, 81, false},
      {broad, "::ffff:224.0.0.1", 80, 81, false},
      {broad, "::ffff:255.255.255.255", 80, 81, false},
      {{"[::/0]:1-65535", "[::ffff:0.0.0.0/96]:1-65535"}, "::ffff:169.254.169.254", 80, 81, false},
      {{"169.254.169.254:80-81"}, "::ffff:169.254.169.254", 80, 81, true},
      {{"[::ffff:169.254.169.254]:80-81"}, "169.254.169.254", 80, 81, true},
      {{"[::ffff:169.254.0.0/112]:80-81"}, "::ffff:169.254.3.4", 80, 81, true},
      // The IPv6 forms carrying a refused IPv4 address: no broad rule and no rule for the whole
      // translator or tunnel opens them, nor an IPv4 rule (they are IPv6 destinations); a rule
      // inside the form's block for the refused range does.
      {none, "64:ff9b::a9fe:a9fe", 80, 81, false},
      {broad, "64:ff9b::a9fe:a9fe", 80, 81, false},
      {{"[64:ff9b::/96]:1-65535"}, "64:ff9b::a9fe:a9fe", 80, 81, false},
      {{"[64:ff9b::/96]:1-65535"}, "64:ff9b::c000:201", 80, 81, true},
      {{"169.254.169.254:80-81"}, "64:ff9b::a9fe:a9fe", 80, 81, false},
      {{"[64:ff9b::a9fe:0/111]:80-81"}, "64:ff9b::a9fe:a9fe", 80, 81, false},
      {{"[64:ff9b::a9fe:0/112]:80-81"}, "64:ff9b::a9fe:a9fe", 80, 81, true},
      {{"[64:ff9b::a9fe:a9fe]:80-81"}, "64:ff9b::a9fe:a9fe", 80, 81, true},
      {{"[64:ff9b:1::/96]:1-65535"}, "64:ff9b:1::c000:201", 80, 81, true},
      {{"[64:ff9b:1::/96]:1-65535"}, "64:ff9b:1::a9fe:a9fe", 80, 81, false},
      {{"[64:ff9b:1::/64]:1-65535"}, "64:ff9b:1:0:a9:fea9:fe00:0", 80, 81, false},
      {broad, "64:ff9b:1:a9fe:a9:fe00::", 80, 81, false},
      {broad, "2002:a9fe:a9fe::1", 80, 81, false},
      {{"[2002::/16]:1-65535"}, "2002:a9fe:a9fe::1", 80, 81, false},
      {{"[2002:a9fe::/32]:80-81"}, "2002:a9fe:a9fe::1", 80, 81, true},
      {broad, "::169.254.169.254", 80, 81, false},
      {{"[::/96]:1-65535"}, "::169.254.169.254", 80, 81, false},
      {{"[::/96]:1-65535"}, "::1", 80, 81, true},
      {{"[::a9fe:0/112]:80-81"}, "::169.254.169.254", 80, 81, true},
      {broad, "::ffff:0:a9fe:a9fe", 80, 81, false},
      {{"[::ffff:0:0:0/96]:1-65535"}, "::ffff:0:a9fe:a9fe", 80, 81, false},
      {{"[::ffff:0:a9fe:a9fe]:80-81"}, "::ffff:0:a9fe:a9fe", 80, 81, true},
  };
  auto checked = check_routes(routes);
  co_return co_await std::move(checked);
}

asio::awaitable<Result<void>> host_name_rules_resolve_when_built() {
  checks::setup_logger();
  const std::vector<RouteCase> routes = {
      // Every address of the name, not just the first.
      {{"ace.test:9000-9001"}, "192.0.2.10", 9000, 9001, true},
      {{"ace.test:9000-9001"}, "2001:db8::10", 9000, 9001, true},
      {{"ace.test:9000-9001"}, "::ffff:192.0.2.10", 9000, 9001, true},
      {{"ace.test:9000-9001"}, "192.0.2.11", 9000, 9001, false},
      {{"ace.test:9000-9001"}, "192.0.2.10", 9000, 9002, false},
      // A name that resolves into a refused range names it.
      {{"meta.test:80-81"}, "169.254.169.254", 80, 81, true},
      {{"meta.test:80-81"}, "169.254.169.253", 80, 81, false},
      {{"mapped.test:80-81"}, "192.0.2.20", 80, 81, true},
      {{"dns64.test:80-81"}, "64:ff9b::a9fe:a9fe", 80, 81, true},
      {{"dns64.test:80-81"}, "169.254.169.254", 80, 81, false},
  };
  auto checking = check_routes(routes);
  if (auto checked = co_await std::move(checking); !checked) co_return checked;

  checks::FixedResolver resolver = table_resolver();
  const std::vector<std::string> mixed = {"192.0.2.1:9000", "ace.test:9000", "meta.test:80"};
  auto build = policy_of(mixed, resolver);
  auto policy = co_await std::move(build);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  CHECK(policy->has_rules());
  CHECK(policy->rules().size() == 3);
  CHECK(resolver.looked_up() == std::vector<std::string>{"ace.test", "meta.test"});
  CHECK_FALSE(DestinationPolicy().has_rules());

  struct Failure {
    std::vector<std::string> rules;
    std::string error;
  };
  const std::vector<Failure> failures = {
      {{"nowhere.test:9000"}, "resolve --allow host nowhere.test: Host not found (authoritative)"},
      {{"ace.test:9000", "empty.test:9000"}, "resolve --allow host empty.test: no addresses"},
  };
  for (const auto& f : failures) {
    INFO(fmt::format("{}", fmt::join(f.rules, " ")));
    auto failing = policy_of(f.rules, resolver);
    auto failed = co_await std::move(failing);
    CHECK((failed ? "built" : fmt::format("{:#}", failed.error())) == f.error);
  }
  co_return Result<void>{};
}

// A check runs once per handshake: it must not touch the heap when it lets a route through.
asio::awaitable<Result<void>> check_allocates_nothing_on_success() {
  checks::setup_logger();
  checks::FixedResolver resolver = table_resolver();
  const std::vector<std::string> rules = {"198.51.100.0/24:9000-9010", "ace.test:9000-9001",
                                          "[2001:db8::/32]:9000-9001"};
  auto build = policy_of(rules, resolver);
  auto policy = co_await std::move(build);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  for (const char* text : {"198.51.100.9", "2001:db8::10", "::ffff:192.0.2.10"}) {
    INFO(text);
    const auto address = asio::ip::make_address(text);
    const std::size_t before = checks::allocations_on_this_thread();
    const auto checked = policy->check(address, 9000, 9001);
    const std::size_t after = checks::allocations_on_this_thread();
    CHECK(checked.has_value());
    CHECK(after == before);
  }
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("bridge::tests::policy_rules_match_address_and_both_ports",
                   rules_match_address_and_both_ports)
TAVRIK_ASYNC_CHECK("bridge::tests::policy_refused_ranges_need_a_rule_naming_them",
                   refused_ranges_need_a_rule_naming_them)
TAVRIK_ASYNC_CHECK("bridge::tests::policy_host_name_rules_resolve_when_built",
                   host_name_rules_resolve_when_built)
TAVRIK_ASYNC_CHECK("bridge::tests::policy_check_allocates_nothing_on_success",
                   check_allocates_nothing_on_success)

}  // namespace
}  // namespace tavrik_wsbridge::bridge
