#include "bridge/admission/limits.hpp"

#include <catch2/catch.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrik_wsbridge::bridge {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

TEST_CASE("bridge::tests::connection_limits_count_from_open_to_close") {
  ConnectionLimits limits(3, 1);
  const auto a = ip::make_address("198.51.100.7");
  const auto b = ip::make_address("2001:db8::1");
  const auto mapped_a = ip::make_address("::ffff:198.51.100.7");
  {
    const auto first = limits.open(a);
    CHECK_FALSE(first.over());
    const auto same_address = limits.open(a);
    REQUIRE(same_address.over());
    CHECK(*same_address.over() == "too many connections from 198.51.100.7");
    // The same client reached through a dual-stack listener.
    const auto mapped = limits.open(mapped_a);
    REQUIRE(mapped.over());
    CHECK(*mapped.over() == "too many connections from 198.51.100.7");
    // Counted while open, refused or not: the total is past its limit for anyone.
    const auto other = limits.open(b);
    REQUIRE(other.over());
    CHECK(*other.over() == "bridge at capacity (3 connections)");
    CHECK(limits.open_connections() == 4);
  }
  CHECK(limits.open_connections() == 0);
  const auto again = limits.open(a);
  CHECK_FALSE(again.over());

  ConnectionLimits unlimited(0, 0);
  std::vector<ConnectionLimits::Slot> slots;
  for (int i = 0; i < 100; ++i) slots.push_back(unlimited.open(a));
  for (const auto& slot : slots) CHECK_FALSE(slot.over());
}

TEST_CASE("bridge::tests::a_proxied_connection_counts_under_its_client_once_known") {
  ConnectionLimits limits(0, 1);
  const auto proxy = std::optional<ip::address>();
  const auto client = ip::make_address("203.0.113.9");
  {
    // Many connections from one proxy, none of them counted against an address yet.
    auto first = limits.open(proxy);
    auto second = limits.open(proxy);
    CHECK_FALSE(first.over());
    CHECK_FALSE(second.over());
    first.attach(client);
    CHECK_FALSE(first.over());
    second.attach(ip::make_address("::ffff:203.0.113.9"));
    REQUIRE(second.over());
    CHECK(*second.over() == "too many connections from 203.0.113.9");
    // A slot keeps the first address it was counted under.
    first.attach(ip::make_address("198.51.100.1"));
    CHECK(limits.open_connections() == 2);
  }
  CHECK(limits.open_connections() == 0);
  const auto again = limits.open(client);
  CHECK_FALSE(again.over());
}

// One IPv6 client holds a whole /64 and can pick a new address from it for each connection:
// the per-address count takes the group, not the address.
TEST_CASE("bridge::tests::ipv6_clients_are_counted_by_their_prefix") {
  struct Row {
    unsigned prefix;
    const char* first;
    const char* second;
    std::optional<std::string> second_over;
  };
  const std::vector<Row> rows = {
      {64, "2001:db8:1:2::7", "2001:db8:1:2:ffff::9",
       "too many connections from 2001:db8:1:2::/64"},
      {64, "2001:db8:1:2::7", "2001:db8:1:3::7", std::nullopt},
      {48, "2001:db8:1:2::7", "2001:db8:1:ffff::1", "too many connections from 2001:db8:1::/48"},
      {128, "2001:db8:1:2::7", "2001:db8:1:2::8", std::nullopt},
      {128, "2001:db8:1:2::7", "2001:db8:1:2::7", "too many connections from 2001:db8:1:2::7"},
      // IPv4 counts each address, and mapped IPv4 is IPv4, whatever the prefix.
      {64, "198.51.100.7", "198.51.100.8", std::nullopt},
      {64, "198.51.100.7", "::ffff:198.51.100.7", "too many connections from 198.51.100.7"},
  };
  for (const auto& row : rows) {
    CAPTURE(row.prefix, row.first, row.second);
    ConnectionLimits limits(0, 1, row.prefix);
    const auto first = limits.open(ip::make_address(row.first));
    CHECK_FALSE(first.over());
    const auto second = limits.open(ip::make_address(row.second));
    CHECK(second.over() == row.second_over);
  }
}

TEST_CASE("bridge::tests::lookup_shares_bound_each_client_not_the_others") {
  LookupShares shares(2);
  const auto a = ip::make_address("198.51.100.7");
  const auto b = ip::make_address("198.51.100.8");
  const auto v6 = ip::make_address("2001:db8:1:2::7");
  const auto same_v6_group = ip::make_address("2001:db8:1:2::8");
  {
    auto first = shares.take(a);
    auto second = shares.take(a);
    REQUIRE(first);
    REQUIRE(second);
    const auto third = shares.take(a);
    REQUIRE_FALSE(third);
    CHECK(third.error() == "too many lookups in flight from 198.51.100.7");
    CHECK(shares.take(b));
    auto v6_first = shares.take(v6);
    auto v6_second = shares.take(same_v6_group);
    REQUIRE(v6_first);
    REQUIRE(v6_second);
    const auto v6_third = shares.take(ip::make_address("2001:db8:1:2::9"));
    REQUIRE_FALSE(v6_third);
    CHECK(v6_third.error() == "too many lookups in flight from 2001:db8:1:2::/64");
  }
  // A ticket gives its lookup back when it goes.
  CHECK(shares.take(a));
  CHECK(lookup_share(256) == 16);
  CHECK(lookup_share(1) == 1);
}

}  // namespace
}  // namespace tavrik_wsbridge::bridge
