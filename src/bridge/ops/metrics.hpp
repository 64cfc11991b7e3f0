// The bridge's metrics: what the events hook reports, counted with relaxed atomics (connection
// steps, never per datagram: datagram figures live in each connection's Traffic and are summed
// by the connection table), and rendered in the Prometheus text format or as the status page's
// JSON. Connection and datagram figures are kept per transport (the Peer's); the histograms are
// not. No figure is labelled with a client address or a host name: the number of series is
// fixed whatever clients send.
#pragma once

#include <array>
#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "bridge/connection/connection_table.hpp"
#include "bridge/connection/events.hpp"

namespace tavrik_wsbridge::bridge {

// A Prometheus histogram with fixed upper bounds in seconds; safe to observe from any thread.
class Histogram {
 public:
  static constexpr std::size_t MAX_BOUNDS = 16;

  explicit Histogram(std::span<const double> bounds);
  void observe(net::Clock::duration duration) noexcept;
  // Appends the histogram's series under `name` (bucket, sum, count).
  void render(std::string& out, std::string_view name, std::string_view help) const;

 private:
  std::array<double, MAX_BOUNDS> bounds_{};
  std::size_t size_ = 0;
  // One more than the bounds: the +Inf bucket. Counts per bucket, summed when rendered.
  std::array<std::atomic<std::uint64_t>, MAX_BOUNDS + 1> counts_{};
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

class Metrics final : public Events {
 public:
  Metrics();

  void accept_failed(const boost::system::error_code& ec) override;
  void accepted(const Peer& peer) override;
  void refused(const Peer& peer, Refusal reason, const Error& error) override;
  void routed(const Peer& peer, const Route& route, std::uint16_t relay_port) override;
  void took(Step step, net::Clock::duration duration) override;
  void ended(const Peer& peer, End how, const Result<void>& outcome) override;
  void reloaded(bool applied) override;

  // The Prometheus text exposition (format 0.0.4) of every metric.
  [[nodiscard]] std::string exposition(const ConnectionTable& connections,
                                       const DrainState& drain) const;
  // The figures the status page charts: cumulative counts, the time, the open connections.
  [[nodiscard]] boost::json::object stats(const ConnectionTable& connections,
                                          const DrainState& drain) const;

 private:
  static std::uint64_t get(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }

  // The connection steps of one transport's connections.
  struct TransportCounts {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> routed{0};
    std::array<std::atomic<std::uint64_t>, count_of<Refusal>> refusals{};
    std::array<std::atomic<std::uint64_t>, count_of<End>> ended{};
  };

  TransportCounts& counts_of(const Peer& peer) noexcept {
    return by_transport_[index_of(peer.transport)];
  }
  [[nodiscard]] const TransportCounts& counts_of(Transport transport) const noexcept {
    return by_transport_[index_of(transport)];
  }

  std::chrono::system_clock::time_point started_;
  std::array<TransportCounts, count_of<Transport>> by_transport_;
  // An accept that failed has no peer, and so no transport.
  std::atomic<std::uint64_t> accept_failures_{0};
  std::array<Histogram, count_of<Step>> durations_;
  // The last reload's end and outcome, and the last one that applied everything, in
  // nanoseconds since the epoch (the start until the first reload).
  std::atomic<std::int64_t> last_reload_at_;
  std::atomic<std::int64_t> last_applied_reload_at_;
  std::atomic<bool> last_reload_applied_{true};
  std::atomic<std::uint64_t> reloads_applied_{0};
  std::atomic<std::uint64_t> reloads_failed_{0};
};

// The open connections as the admin endpoint lists them.
boost::json::object connections_json(const ConnectionTable& connections);

}  // namespace tavrik_wsbridge::bridge
