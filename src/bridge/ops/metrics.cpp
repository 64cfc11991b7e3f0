#include "bridge/ops/metrics.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <iterator>

#include "cli.hpp"
#include "sys/process_figures.hpp"

namespace tavrik_wsbridge::bridge {

namespace json = boost::json;

namespace {

// Upper bounds in seconds. A handshake or a lookup on loopback takes well under a
// millisecond; a slow resolver seconds. Connections last from seconds to a day's play.
constexpr std::array<double, 14> HANDSHAKE_BOUNDS = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr std::array<double, 13> LOOKUP_BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,    0.25,  0.5,    1,     2.5,  5};
constexpr std::array<double, 12> LIFETIME_BOUNDS = {1,    10,   30,   60,    300,   900,
                                                    1800, 3600, 7200, 14400, 43200, 86400};

double unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <class Value>
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            Value value) {
  header(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// A family with one series per transport, zeros included, in the list's order: a dashboard
// sees every transport from the first scrape.
template <class ValueOf>
void series_per_transport(std::string& out, std::string_view name, std::string_view type,
                          std::string_view help, ValueOf value_of) {
  header(out, name, type, help);
  for (const auto transport : all_of<Transport>()) {
    fmt::format_to(std::back_inserter(out), "{}{{transport=\"{}\"}} {}\n", name, name_of(transport),
                   value_of(transport));
  }
}

// A counter family with one series per transport and value of `E` (under `label`), every pair
// written, the transports outermost.
template <Listed E, class ValueOf>
void series_per_transport_and(std::string& out, std::string_view name, std::string_view help,
                              std::string_view label, ValueOf value_of) {
  header(out, name, "counter", help);
  for (const auto transport : all_of<Transport>()) {
    for (const auto value : all_of<E>()) {
      fmt::format_to(std::back_inserter(out), "{}{{transport=\"{}\",{}=\"{}\"}} {}\n", name,
                     name_of(transport), label, name_of(value), value_of(transport, value));
    }
  }
}

}  // namespace

Histogram::Histogram(std::span<const double> bounds) : size_(std::min(bounds.size(), MAX_BOUNDS)) {
  std::copy_n(bounds.begin(), size_, bounds_.begin());
}

void Histogram::observe(net::Clock::duration duration) noexcept {
  const double seconds = std::chrono::duration<double>(duration).count();
  const auto* bound = std::lower_bound(bounds_.begin(), bounds_.begin() + size_, seconds);
  counts_[static_cast<std::size_t>(bound - bounds_.begin())].fetch_add(1,
                                                                       std::memory_order_relaxed);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  sum_nanoseconds_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)),
                             std::memory_order_relaxed);
}

void Histogram::render(std::string& out, std::string_view name, std::string_view help) const {
  header(out, name, "histogram", help);
  auto to = std::back_inserter(out);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= size_; ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    if (i < size_) {
      fmt::format_to(to, "{}_bucket{{le=\"{}\"}} {}\n", name, bounds_[i], cumulative);
    } else {
      fmt::format_to(to, "{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
    }
  }
  fmt::format_to(to, "{}_sum {}\n", name,
                 static_cast<double>(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9);
  fmt::format_to(to, "{}_count {}\n", name, cumulative);
}

namespace {

std::int64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double seconds_of(std::int64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace

Metrics::Metrics()
    : started_(std::chrono::system_clock::now()),
      durations_{Histogram(HANDSHAKE_BOUNDS), Histogram(LOOKUP_BOUNDS), Histogram(LIFETIME_BOUNDS)},
      last_reload_at_(nanoseconds_since_epoch(started_)),
      last_applied_reload_at_(nanoseconds_since_epoch(started_)) {}

void Metrics::reloaded(bool applied) {
  const auto now = nanoseconds_since_epoch(std::chrono::system_clock::now());
  last_reload_at_.store(now, std::memory_order_relaxed);
  last_reload_applied_.store(applied, std::memory_order_relaxed);
  if (applied) {
    last_applied_reload_at_.store(now, std::memory_order_relaxed);
    reloads_applied_.fetch_add(1, std::memory_order_relaxed);
  } else {
    reloads_failed_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Metrics::accept_failed(const boost::system::error_code& /*ec*/) {
  accept_failures_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::accepted(const Peer& peer) {
  counts_of(peer).accepted.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::refused(const Peer& peer, Refusal reason, const Error& /*error*/) {
  counts_of(peer).refusals[index_of(reason)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::routed(const Peer& peer, const Route& /*route*/, std::uint16_t /*relay_port*/) {
  counts_of(peer).routed.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::took(Step step, net::Clock::duration duration) {
  durations_[index_of(step)].observe(duration);
}

void Metrics::ended(const Peer& peer, End how, const Result<void>& /*outcome*/) {
  counts_of(peer).ended[index_of(how)].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::exposition(const ConnectionTable& connections, const DrainState& drain) const {
  std::string out;
  out.reserve(16 * 1024);
  auto to = std::back_inserter(out);
  const auto totals = connections.totals_by_transport();
  const auto traffic_of = [&totals](Transport transport) -> const TrafficFigures& {
    return totals[index_of(transport)].traffic;
  };

  header(out, "tavrik_wsbridge_build_info", "gauge",
         "The bridge's version, as a label; the value is always 1.");
  fmt::format_to(to, "tavrik_wsbridge_build_info{{version=\"{}\"}} 1\n", cli::VERSION);
  single(out, "tavrik_wsbridge_draining", "gauge",
         "1 while the bridge drains (SIGTERM): no new connections, open ones finish.",
         drain.draining() ? 1 : 0);
  single(out, "tavrik_wsbridge_config_last_reload_successful", "gauge",
         "1 when the last reload (SIGHUP) applied every part of it, 0 when a part failed and "
         "kept its previous settings; 1 before the first reload.",
         last_reload_applied_.load(std::memory_order_relaxed) ? 1 : 0);
  single(out, "tavrik_wsbridge_config_last_reload_timestamp_seconds", "gauge",
         "When the last reload ended, applied or not (the start before the first reload).",
         seconds_of(last_reload_at_.load(std::memory_order_relaxed)));
  single(out, "tavrik_wsbridge_config_last_reload_success_timestamp_seconds", "gauge",
         "When the last reload that applied every part ended (the start before the first).",
         seconds_of(last_applied_reload_at_.load(std::memory_order_relaxed)));
  header(out, "tavrik_wsbridge_config_reloads_total", "counter",
         "Reloads (SIGHUP) by result: applied (every part), failed (a part kept its previous "
         "settings).");
  fmt::format_to(to, "tavrik_wsbridge_config_reloads_total{{result=\"applied\"}} {}\n",
                 get(reloads_applied_));
  fmt::format_to(to, "tavrik_wsbridge_config_reloads_total{{result=\"failed\"}} {}\n",
                 get(reloads_failed_));
  series_per_transport(out, "tavrik_wsbridge_connections_open", "gauge",
                       "Connections accepted and not yet ended, handshaking or relaying, by "
                       "transport.",
                       [&](Transport transport) { return totals[index_of(transport)].open; });
  series_per_transport(out, "tavrik_wsbridge_connections_accepted_total", "counter",
                       "Connections accepted, by transport: ws and wss by the WebSocket "
                       "listener, webtransport by the WebTransport one.",
                       [&](Transport transport) { return get(counts_of(transport).accepted); });
  single(out, "tavrik_wsbridge_accept_failures_total", "counter",
         "Accepts that failed (for example for want of descriptors).", get(accept_failures_));
  series_per_transport(out, "tavrik_wsbridge_connections_relayed_total", "counter",
                       "Connections whose handshake was accepted and that started relaying, by "
                       "transport.",
                       [&](Transport transport) { return get(counts_of(transport).routed); });

  series_per_transport_and<End>(
      out, "tavrik_wsbridge_connections_ended_total",
      "Connections ended, by transport and outcome: closed (by the client, after relaying), "
      "idle and going_away (closed by the bridge), failed (an error while relaying), refused, "
      "upgrade_failed, timed_out (before the upgrade).",
      "outcome",
      [&](Transport transport, End how) { return get(counts_of(transport).ended[index_of(how)]); });
  series_per_transport_and<Refusal>(
      out, "tavrik_wsbridge_refusals_total",
      "Handshakes refused, by transport and reason (the client was told why, but for origin: "
      "HTTP 403).",
      "reason", [&](Transport transport, Refusal reason) {
        return get(counts_of(transport).refusals[index_of(reason)]);
      });

  series_per_transport_and<Direction>(
      out, "tavrik_wsbridge_datagrams_relayed_total",
      "Datagrams relayed, by transport and direction: to_server from the client to ACE, "
      "to_client back.",
      "direction", [&](Transport transport, Direction direction) {
        return traffic_of(transport).datagrams[index_of(direction)];
      });
  series_per_transport_and<Direction>(
      out, "tavrik_wsbridge_bytes_relayed_total",
      "Datagram payload bytes relayed (without framing), by transport and direction.", "direction",
      [&](Transport transport, Direction direction) {
        return traffic_of(transport).bytes[index_of(direction)];
      });
  series_per_transport_and<Drop>(
      out, "tavrik_wsbridge_datagrams_dropped_total",
      "Datagrams not relayed, by transport and reason: source_address and source_port "
      "(arrived at a relay socket from elsewhere than the route), rate (over the client's "
      "datagram rate), client_queue (for a WebTransport client, past what its connection "
      "holds queued).",
      "reason", [&](Transport transport, Drop reason) {
        return traffic_of(transport).dropped[index_of(reason)];
      });

  durations_[index_of(Step::handshake)].render(
      out, "tavrik_wsbridge_handshake_duration_seconds",
      "From accept to the handshake's reply, accepted or refused.");
  durations_[index_of(Step::lookup)].render(out, "tavrik_wsbridge_lookup_duration_seconds",
                                            "Name lookups of handshake hosts.");
  durations_[index_of(Step::connection)].render(out, "tavrik_wsbridge_connection_duration_seconds",
                                                "From accept to the end, for every connection.");

  if (const auto process = sys::read_process_figures()) {
    single(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.",
           process->cpu_seconds);
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size.",
           process->resident_bytes);
    single(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size.",
           process->virtual_bytes);
    single(out, "process_open_fds", "gauge", "Open file descriptors.", process->open_fds);
    single(out, "process_max_fds", "gauge", "The limit on open file descriptors.",
           process->max_fds);
    single(out, "process_start_time_seconds", "gauge",
           "When the process started, in seconds since the Unix epoch.", process->start_time);
  }
  return out;
}

namespace {

// One figure per value of `E`, keyed by its name.
template <Listed E, class ValueOf>
json::object keyed_by_name(ValueOf value_of) {
  json::object object;
  for (const auto value : all_of<E>()) object[name_of(value)] = value_of(value);
  return object;
}

// What a set of connections relayed and dropped, as the page reads it.
void put_traffic(json::object& into, const TrafficFigures& traffic) {
  into["datagrams"] =
      keyed_by_name<Direction>([&](Direction d) { return traffic.datagrams[index_of(d)]; });
  into["bytes"] = keyed_by_name<Direction>([&](Direction d) { return traffic.bytes[index_of(d)]; });
  into["dropped"] =
      keyed_by_name<Drop>([&](Drop reason) { return traffic.dropped[index_of(reason)]; });
}

}  // namespace

json::object Metrics::stats(const ConnectionTable& connections, const DrainState& drain) const {
  const auto totals = connections.totals_by_transport();
  std::size_t open = 0;
  TrafficFigures traffic;
  for (const auto& transport : totals) {
    open += transport.open;
    traffic += transport.traffic;
  }
  json::object stats;
  stats["now"] = unix_seconds(std::chrono::system_clock::now());
  stats["started"] = unix_seconds(started_);
  stats["version"] = cli::VERSION;
  stats["draining"] = drain.draining();
  // Every transport together, under the keys the page and scripts read from the start.
  stats["open_connections"] = open;
  put_traffic(stats, traffic);
  stats["refusals"] = keyed_by_name<Refusal>([this](Refusal reason) {
    std::uint64_t sum = 0;
    for (const auto& counts : by_transport_) sum += get(counts.refusals[index_of(reason)]);
    return sum;
  });
  // Then each transport's own, every transport present.
  json::object transports;
  for (const auto transport : all_of<Transport>()) {
    const auto& counts = counts_of(transport);
    json::object one;
    one["open_connections"] = totals[index_of(transport)].open;
    one["accepted"] = get(counts.accepted);
    one["relayed"] = get(counts.routed);
    put_traffic(one, totals[index_of(transport)].traffic);
    one["refusals"] = keyed_by_name<Refusal>(
        [&](Refusal reason) { return get(counts.refusals[index_of(reason)]); });
    one["ended"] = keyed_by_name<End>([&](End how) { return get(counts.ended[index_of(how)]); });
    transports[name_of(transport)] = std::move(one);
  }
  stats["transports"] = std::move(transports);
  return stats;
}

json::object connections_json(const ConnectionTable& connections) {
  json::array list;
  for (const auto& connection : connections.snapshot()) {
    json::object entry;
    entry["id"] = connection.id;
    entry["client"] = connection.client;
    entry["transport"] = name_of(connection.transport);
    entry["state"] = connection.route ? "relaying" : "handshaking";
    entry["started"] = fmt::format(
        "{:%FT%TZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(connection.started)));
    if (connection.route) {
      entry["relay_port"] = connection.relay_port;
      json::object route;
      route["host"] = connection.route->host;
      route["ip"] = connection.route->ip.to_string();
      route["login_port"] = connection.route->login_port;
      route["world_port"] = connection.route->world_port;
      entry["route"] = std::move(route);
    } else {
      entry["relay_port"] = nullptr;
      entry["route"] = nullptr;
    }
    json::object datagrams;
    json::object bytes;
    for (const auto direction : all_of<Direction>()) {
      datagrams[name_of(direction)] = connection.traffic.datagrams[index_of(direction)];
      bytes[name_of(direction)] = connection.traffic.bytes[index_of(direction)];
    }
    entry["datagrams"] = std::move(datagrams);
    entry["bytes"] = std::move(bytes);
    std::uint64_t dropped = 0;
    for (const auto count : connection.traffic.dropped) dropped += count;
    entry["dropped"] = dropped;
    list.push_back(std::move(entry));
  }
  json::object all;
  all["connections"] = std::move(list);
  return all;
}

}  // namespace tavrik_wsbridge::bridge
