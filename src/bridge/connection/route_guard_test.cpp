#include "bridge/connection/route_guard.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <catch2/catch.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrik_wsbridge::bridge {
namespace {

namespace ip = boost::asio::ip;
using udp = ip::udp;

// Counts what the guard reports, as metrics would.
class CountingEvents final : public Events {
 public:
  void relayed(const Peer& /*peer*/, Direction direction, std::size_t bytes) override {
    relayed_[index_of(direction)] += bytes;
  }
  void dropped(const Peer& /*peer*/, Drop reason, std::size_t /*bytes*/) override {
    ++dropped_[index_of(reason)];
  }
  std::array<std::size_t, count_of<Direction>> relayed_{};
  std::array<std::size_t, count_of<Drop>> dropped_{};
};

struct Guarded {
  explicit Guarded(std::uint32_t rate = 0)
      : route(std::make_shared<const Route>(
            Route{"ace.test", 9000, 9001, ip::make_address("192.0.2.10")})),
        peer(ip::make_address("198.51.100.7"), 40000, Transport::ws),
        guard(route, peer, events, traffic, {.client_rate = rate, .track_activity = true}) {}

  std::shared_ptr<const Route> route;
  Peer peer;
  CountingEvents events;
  Traffic traffic;
  RouteGuard guard;
};

TEST_CASE("bridge::tests::route_guard_decides_each_datagram_both_ways") {
  Guarded g;
  // The client's side: the route's two ports go to their endpoints; any other ends the
  // connection.
  for (const std::uint16_t port : {9000, 9001}) {
    const auto pass = g.guard.from_client(port, 10);
    REQUIRE(pass);
    CHECK(*pass);
  }
  CHECK(g.guard.server(9000) == udp::endpoint(g.route->ip, 9000));
  CHECK(g.guard.server(9001) == udp::endpoint(g.route->ip, 9001));
  const auto refused = g.guard.from_client(9002, 10);
  REQUIRE_FALSE(refused);
  CHECK(fmt::format("{}", refused.error()) ==
        "[198.51.100.7:40000] ws frame destination port 9002 not on allowlist (login=9000, "
        "world=9001)");

  // The server's side: the route's address and one of its ports, nothing else.
  struct Source {
    const char* address;
    std::uint16_t port;
    bool passes;
    std::optional<Drop> drop;
  };
  const std::vector<Source> sources = {
      {"192.0.2.10", 9000, true, {}},
      {"192.0.2.10", 9001, true, {}},
      {"192.0.2.10", 9002, false, Drop::source_port},
      {"192.0.2.11", 9000, false, Drop::source_address},
  };
  for (const Source& source : sources) {
    CAPTURE(source.address, source.port);
    const auto before = g.traffic.figures().dropped;
    CHECK(g.guard.from_server(udp::endpoint(ip::make_address(source.address), source.port), 7) ==
          source.passes);
    const auto after = g.traffic.figures().dropped;
    for (const auto reason : all_of<Drop>()) {
      CHECK(after[index_of(reason)] - before[index_of(reason)] ==
            (source.drop == reason ? 1u : 0u));
    }
  }

  // What left is counted, both in the connection's figures and by the observer.
  const auto idle_since = g.guard.last_datagram();
  g.guard.sent_to_server(100);
  g.guard.sent_to_client(40);
  g.guard.sent_to_client(2);
  const auto figures = g.traffic.figures();
  CHECK(figures.datagrams[index_of(Direction::to_server)] == 1);
  CHECK(figures.bytes[index_of(Direction::to_server)] == 100);
  CHECK(figures.datagrams[index_of(Direction::to_client)] == 2);
  CHECK(figures.bytes[index_of(Direction::to_client)] == 42);
  CHECK(g.events.relayed_[index_of(Direction::to_client)] == 42);
  CHECK(g.events.dropped_[index_of(Drop::source_address)] == 1);
  CHECK(g.guard.last_datagram() >= idle_since);
}

TEST_CASE("bridge::tests::route_guard_drops_the_client_past_its_rate") {
  Guarded g(1);
  // A burst of one second's worth passes, then datagrams are dropped and counted.
  int passed = 0;
  for (int i = 0; i < 3; ++i) {
    auto pass = g.guard.from_client(9000, 10);
    REQUIRE(pass);
    passed += *pass ? 1 : 0;
  }
  CHECK(passed == 1);
  CHECK(g.traffic.figures().dropped[index_of(Drop::rate)] == 2);
  CHECK(g.events.dropped_[index_of(Drop::rate)] == 2);
}

}  // namespace
}  // namespace tavrik_wsbridge::bridge
