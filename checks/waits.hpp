// Waiting on what other tasks of a check do, instead of on the clock: a signal that wakes
// waiters to look again, log records, and the bridge's events. Every wait has an upper bound
// (a fault then fails the check instead of hanging it), never a lower one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/admission/destination.hpp"
#include "bridge/connection/events.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::checks {

using namespace std::chrono_literals;

// The bound on waits for something that happens at once on an idle machine: generous, since a
// loaded two-core machine running the sanitizers is many times slower.
inline constexpr net::Clock::duration WAIT_LIMIT = 10s;

// Wakes every task waiting on it; they look again at what they wait for.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor executor);
  void notify();
  // Waits until `holds` is true; false when `limit` passed first. (Pass a named function:
  // g++ 12 mishandles a temporary that owns resources inside a co_await expression.)
  boost::asio::awaitable<bool> wait_until(std::function<bool()> holds,
                                          net::Clock::duration limit = WAIT_LIMIT);

 private:
  std::shared_ptr<net::Timer> timer_;
};

// Waits until this thread's log capture holds `text`; false when `limit` passed first.
boost::asio::awaitable<bool> logged(std::string text, net::Clock::duration limit = WAIT_LIMIT);
// The same for `text` held at least `times` times.
boost::asio::awaitable<bool> logged_times(std::string text, std::size_t times,
                                          net::Clock::duration limit = WAIT_LIMIT);

// An observer that keeps everything the bridge reports, for checks to wait on.
class RecordingEvents final : public bridge::Events {
 public:
  enum class Kind { accept_failed, accepted, upgraded, refused, routed, relayed, dropped, ended };

  struct Record {
    Kind kind = Kind::accepted;
    boost::asio::ip::tcp::endpoint peer{};
    std::optional<bridge::Refusal> refusal{};
    std::optional<bridge::Drop> drop{};
    std::optional<bridge::End> end{};
    std::optional<bridge::Direction> direction{};
    std::size_t bytes = 0;
    std::uint16_t relay_port = 0;
    net::Clock::time_point at = net::Clock::now();
  };

  explicit RecordingEvents(boost::asio::any_io_executor executor) : signal_(std::move(executor)) {}

  void accept_failed(const boost::system::error_code& ec) override;
  void accepted(const bridge::Peer& peer) override;
  void upgraded(const bridge::Peer& peer) override;
  void refused(const bridge::Peer& peer, bridge::Refusal reason, const Error& error) override;
  void routed(const bridge::Peer& peer, const bridge::Route& route,
              std::uint16_t relay_port) override;
  void relayed(const bridge::Peer& peer, bridge::Direction direction, std::size_t bytes) override;
  void dropped(const bridge::Peer& peer, bridge::Drop reason, std::size_t bytes) override;
  void ended(const bridge::Peer& peer, bridge::End how, const Result<void>& outcome) override;

  [[nodiscard]] const std::vector<Record>& records() const { return records_; }
  // Records of `kind`, for `peer` when given.
  [[nodiscard]] std::size_t count(Kind kind,
                                  std::optional<boost::asio::ip::tcp::endpoint> peer = {}) const;

  // Waits until there are at least `n` records of `kind` (for `peer` when given).
  boost::asio::awaitable<bool> wait_for(Kind kind, std::size_t n = 1,
                                        std::optional<boost::asio::ip::tcp::endpoint> peer = {},
                                        net::Clock::duration limit = WAIT_LIMIT);

  // Waits until `enough` holds, looked at after each record; false when `limit` passed first.
  boost::asio::awaitable<bool> wait_until(const std::function<bool()>& enough,
                                          net::Clock::duration limit = WAIT_LIMIT);

 private:
  void add(Record record);

  std::vector<Record> records_;
  Signal signal_;
};

// A resolver with a fixed table, so no check looks a name up outside the process. Names in
// the table answer with their addresses (possibly none), names in `silent` never answer (until
// their caller cancels), every other name is not found. The default table: "localhost" has ::1
// then 127.0.0.1 (the bridge must prefer the IPv4 one), "v6only.test" has ::1 alone, and
// "stall.test" is silent.
class FixedResolver final : public net::Resolver {
 public:
  using Table = std::map<std::string, std::vector<boost::asio::ip::address>, std::less<>>;

  FixedResolver();
  FixedResolver(Table table, std::set<std::string, std::less<>> silent = {});

  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup(
      std::string host, std::uint16_t port) override;
  // Every name looked up so far, in order.
  [[nodiscard]] const std::vector<std::string>& looked_up() const { return looked_up_; }

 private:
  Table table_;
  std::set<std::string, std::less<>> silent_;
  std::vector<std::string> looked_up_;
};

}  // namespace tavrik_wsbridge::checks
