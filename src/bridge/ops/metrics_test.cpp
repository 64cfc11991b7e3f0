#include "bridge/ops/metrics.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <catch2/catch.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/connection/connection_table.hpp"
#include "bridge/connection/route.hpp"
#include "exposition.hpp"

namespace tavrik_wsbridge::bridge {

using namespace std::chrono_literals;

namespace {

Peer client_at(const char* address, std::uint16_t port, Transport transport) {
  return Peer(boost::asio::ip::make_address(address), port, transport);
}

}  // namespace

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
    auto first = table.open(client_at("192.0.2.1", 1000, Transport::ws));
    auto second = table.open(client_at("192.0.2.2", 2000, Transport::wss));
    first.traffic().relayed(Direction::to_server, 10);
    second.traffic().relayed(Direction::to_client, 7);
    second.traffic().dropped(Drop::rate);
    second.client("198.51.100.9");
    CHECK(table.size() == 2);
    const auto listed = table.snapshot();
    REQUIRE(listed.size() == 2);
    CHECK(listed[0].client == "192.0.2.1:1000");
    CHECK(listed[1].client == "198.51.100.9");
    CHECK(listed[0].transport == Transport::ws);
    // A proxy naming the client changes its text, never its transport.
    CHECK(listed[1].transport == Transport::wss);
    CHECK_FALSE(listed[0].route);

    table.when_empty([&] { ++emptied; });
    { const auto moved = std::move(first); }
    CHECK(emptied == 0);
    // One ended, one open: each under its own transport.
    const auto by_transport = table.totals_by_transport();
    const auto& ws = by_transport[index_of(Transport::ws)];
    const auto& wss = by_transport[index_of(Transport::wss)];
    CHECK(ws.open == 0);
    CHECK(ws.traffic.bytes[index_of(Direction::to_server)] == 10);
    CHECK(ws.traffic.bytes[index_of(Direction::to_client)] == 0);
    CHECK(wss.open == 1);
    CHECK(wss.traffic.bytes[index_of(Direction::to_client)] == 7);
    CHECK(wss.traffic.dropped[index_of(Drop::rate)] == 1);
    CHECK(by_transport[index_of(Transport::webtransport)].open == 0);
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

TEST_CASE("bridge::tests::metrics_count_each_transport_under_its_own_label") {
  ConnectionTable table;
  Metrics metrics;
  const DrainState drain;
  const Route route{"ace.test", 9000, 9001, boost::asio::ip::make_address("192.0.2.10")};

  // Over ws: one connection relaying. Over wss: one relaying, one refused, one that relayed
  // and ended. WebTransport: none, and still every series.
  const auto plain = client_at("198.51.100.1", 1000, Transport::ws);
  const auto secure = client_at("198.51.100.2", 2000, Transport::wss);
  const auto refused = client_at("198.51.100.3", 3000, Transport::wss);
  const auto gone = client_at("198.51.100.4", 4000, Transport::wss);
  for (const auto* peer : {&plain, &secure, &refused, &gone}) metrics.accepted(*peer);
  auto plain_entry = table.open(plain);
  auto secure_entry = table.open(secure);
  metrics.routed(plain, route, 40000);
  metrics.routed(secure, route, 40001);
  metrics.refused(refused, Refusal::token, Error("no token"));
  metrics.ended(refused, End::refused, Result<void>{});
  plain_entry.traffic().relayed(Direction::to_server, 10);
  secure_entry.traffic().relayed(Direction::to_client, 7);
  secure_entry.traffic().relayed(Direction::to_client, 7);
  secure_entry.traffic().dropped(Drop::source_port);
  {
    auto gone_entry = table.open(gone);
    metrics.routed(gone, route, 40002);
    gone_entry.traffic().relayed(Direction::to_server, 5);
  }
  metrics.ended(gone, End::closed, Result<void>{});

  const auto samples = checks::exposed_samples(metrics.exposition(table, drain));
  const std::map<std::string, std::string, std::less<>> by_series(samples.begin(), samples.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(tavrik_wsbridge_connections_open{transport="ws"})", "1"},
      {R"(tavrik_wsbridge_connections_open{transport="wss"})", "1"},
      {R"(tavrik_wsbridge_connections_open{transport="webtransport"})", "0"},
      {R"(tavrik_wsbridge_connections_accepted_total{transport="ws"})", "1"},
      {R"(tavrik_wsbridge_connections_accepted_total{transport="wss"})", "3"},
      {R"(tavrik_wsbridge_connections_accepted_total{transport="webtransport"})", "0"},
      {R"(tavrik_wsbridge_connections_relayed_total{transport="ws"})", "1"},
      {R"(tavrik_wsbridge_connections_relayed_total{transport="wss"})", "2"},
      {R"(tavrik_wsbridge_connections_ended_total{transport="ws",outcome="closed"})", "0"},
      {R"(tavrik_wsbridge_connections_ended_total{transport="wss",outcome="closed"})", "1"},
      {R"(tavrik_wsbridge_connections_ended_total{transport="wss",outcome="refused"})", "1"},
      {R"(tavrik_wsbridge_refusals_total{transport="ws",reason="token"})", "0"},
      {R"(tavrik_wsbridge_refusals_total{transport="wss",reason="token"})", "1"},
      {R"(tavrik_wsbridge_refusals_total{transport="webtransport",reason="token"})", "0"},
      // The ended wss connection's datagram stays counted under its transport.
      {R"(tavrik_wsbridge_datagrams_relayed_total{transport="ws",direction="to_server"})", "1"},
      {R"(tavrik_wsbridge_datagrams_relayed_total{transport="wss",direction="to_server"})", "1"},
      {R"(tavrik_wsbridge_datagrams_relayed_total{transport="ws",direction="to_client"})", "0"},
      {R"(tavrik_wsbridge_datagrams_relayed_total{transport="wss",direction="to_client"})", "2"},
      {R"(tavrik_wsbridge_bytes_relayed_total{transport="ws",direction="to_server"})", "10"},
      {R"(tavrik_wsbridge_bytes_relayed_total{transport="wss",direction="to_server"})", "5"},
      {R"(tavrik_wsbridge_bytes_relayed_total{transport="wss",direction="to_client"})", "14"},
      {R"(tavrik_wsbridge_bytes_relayed_total{transport="webtransport",direction="to_client"})",
       "0"},
      {R"(tavrik_wsbridge_datagrams_dropped_total{transport="ws",reason="source_port"})", "0"},
      {R"(tavrik_wsbridge_datagrams_dropped_total{transport="wss",reason="source_port"})", "1"},
  };
  for (const auto& [series, value] : expected) {
    INFO(series);
    const auto found = by_series.find(series);
    REQUIRE(found != by_series.end());
    CHECK(found->second == value);
  }

  // Every family labelled by transport has a series for each transport (and each value of its
  // other label), the transports in the list's order.
  struct Family {
    std::string_view name;
    std::size_t others;
  };
  for (const auto& family : {Family{"tavrik_wsbridge_connections_open", 1},
                             Family{"tavrik_wsbridge_connections_accepted_total", 1},
                             Family{"tavrik_wsbridge_connections_relayed_total", 1},
                             Family{"tavrik_wsbridge_connections_ended_total", count_of<End>},
                             Family{"tavrik_wsbridge_refusals_total", count_of<Refusal>},
                             Family{"tavrik_wsbridge_datagrams_relayed_total", count_of<Direction>},
                             Family{"tavrik_wsbridge_bytes_relayed_total", count_of<Direction>},
                             Family{"tavrik_wsbridge_datagrams_dropped_total", count_of<Drop>}}) {
    INFO(family.name);
    std::vector<std::string> transports;
    for (const auto& [series, value] : samples) {
      if (!series.starts_with(std::string(family.name) + "{")) continue;
      const auto at = series.find("transport=\"");
      REQUIRE(at != std::string::npos);
      const auto start = at + std::string_view("transport=\"").size();
      transports.push_back(series.substr(start, series.find('"', start) - start));
    }
    std::vector<std::string> in_order;
    for (const auto transport : all_of<Transport>()) {
      for (std::size_t i = 0; i < family.others; ++i) in_order.emplace_back(name_of(transport));
    }
    CHECK(transports == in_order);
  }

  // The page's JSON: the totals under the keys it always had, and each transport's own.
  const auto stats = metrics.stats(table, drain);
  CHECK(stats.at("open_connections").to_number<std::int64_t>() == 2);
  CHECK(stats.at("datagrams").at("to_server").to_number<std::int64_t>() == 2);
  CHECK(stats.at("bytes").at("to_client").to_number<std::int64_t>() == 14);
  CHECK(stats.at("refusals").at("token").to_number<std::int64_t>() == 1);
  CHECK(stats.at("dropped").at("source_port").to_number<std::int64_t>() == 1);
  const auto& transports = stats.at("transports").as_object();
  CHECK(transports.size() == count_of<Transport>);
  const auto& ws = transports.at("ws");
  CHECK(ws.at("open_connections").to_number<std::int64_t>() == 1);
  CHECK(ws.at("accepted").to_number<std::int64_t>() == 1);
  CHECK(ws.at("relayed").to_number<std::int64_t>() == 1);
  CHECK(ws.at("datagrams").at("to_server").to_number<std::int64_t>() == 1);
  CHECK(ws.at("refusals").at("token").to_number<std::int64_t>() == 0);
  const auto& wss = transports.at("wss");
  CHECK(wss.at("open_connections").to_number<std::int64_t>() == 1);
  CHECK(wss.at("accepted").to_number<std::int64_t>() == 3);
  CHECK(wss.at("relayed").to_number<std::int64_t>() == 2);
  CHECK(wss.at("bytes").at("to_client").to_number<std::int64_t>() == 14);
  CHECK(wss.at("refusals").at("token").to_number<std::int64_t>() == 1);
  CHECK(wss.at("dropped").at("source_port").to_number<std::int64_t>() == 1);
  CHECK(wss.at("ended").at("closed").to_number<std::int64_t>() == 1);
  const auto& webtransport = transports.at("webtransport");
  CHECK(webtransport.at("accepted").to_number<std::int64_t>() == 0);
  CHECK(webtransport.at("datagrams").at("to_client").to_number<std::int64_t>() == 0);

  // Each open connection says what carries it.
  const auto listed = connections_json(table).at("connections").as_array();
  REQUIRE(listed.size() == 2);
  CHECK(listed[0].at("client").as_string() == "198.51.100.1:1000");
  CHECK(listed[0].at("transport").as_string() == "ws");
  CHECK(listed[1].at("transport").as_string() == "wss");
}

}  // namespace tavrik_wsbridge::bridge
