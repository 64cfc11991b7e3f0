#include "bridge/ops/metrics.hpp"

#include <catch2/catch.hpp>
#include <string>
#include <vector>

#include "bridge/connection/connection_table.hpp"

namespace tavrik_wsbridge::bridge {

using namespace std::chrono_literals;

TEST_CASE("bridge::tests::histogram_buckets_are_cumulative_with_their_bounds") {
  const std::vector<double> bounds = {0.001, 0.01, 1};
  Histogram histogram(bounds);
  // On a bound counts in that bucket; past the last only in +Inf.
  for (const std::chrono::microseconds duration : {500us, 1000us, 5000us, 10000us, 2000000us}) {
    histogram.observe(duration);
  }
  std::string out;
  histogram.render(out, "t_seconds", "help");
  CHECK(out ==
        "# HELP t_seconds help\n"
        "# TYPE t_seconds histogram\n"
        "t_seconds_bucket{le=\"0.001\"} 2\n"
        "t_seconds_bucket{le=\"0.01\"} 4\n"
        "t_seconds_bucket{le=\"1\"} 4\n"
        "t_seconds_bucket{le=\"+Inf\"} 5\n"
        "t_seconds_sum 2.0165\n"
        "t_seconds_count 5\n");
}

TEST_CASE("bridge::tests::connection_table_keeps_the_figures_of_ended_connections") {
  ConnectionTable table;
  int emptied = 0;
  {
    auto first = table.open("192.0.2.1:1000");
    auto second = table.open("192.0.2.2:2000");
    first.traffic().relayed(Direction::to_server, 10);
    second.traffic().relayed(Direction::to_client, 7);
    second.traffic().dropped(Drop::rate);
    second.client("198.51.100.9");
    CHECK(table.size() == 2);
    const auto listed = table.snapshot();
    REQUIRE(listed.size() == 2);
    CHECK(listed[0].client == "192.0.2.1:1000");
    CHECK(listed[1].client == "198.51.100.9");
    CHECK_FALSE(listed[0].route);

    table.when_empty([&] { ++emptied; });
    { const auto moved = std::move(first); }
    CHECK(emptied == 0);
  }
  // The last one left: the waiter ran once, and what both relayed stays counted.
  CHECK(emptied == 1);
  CHECK(table.size() == 0);
  const auto totals = table.totals();
  CHECK(totals.datagrams[index_of(Direction::to_server)] == 1);
  CHECK(totals.bytes[index_of(Direction::to_server)] == 10);
  CHECK(totals.bytes[index_of(Direction::to_client)] == 7);
  CHECK(totals.dropped[index_of(Drop::rate)] == 1);
  // Already empty: at once.
  table.when_empty([&] { ++emptied; });
  CHECK(emptied == 2);
}

}  // namespace tavrik_wsbridge::bridge
