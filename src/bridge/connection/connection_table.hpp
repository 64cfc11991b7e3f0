// The open connections, as the admin endpoints and the drain see them: who the client is, where
// its relay socket leads, what it has relayed so far, and a way to ask it to go away.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/connection/events.hpp"
#include "bridge/connection/peer.hpp"
#include "bridge/connection/route.hpp"
#include "bridge/connection/traffic.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// How a connection is asked to close because the bridge is going away: its watchdog (the
// handshake's, then the relay's) waits on `timer`; the drain sets `asked` and cancels the
// timer, both on the connection's own executor.
struct GoingAway {
  explicit GoingAway(const boost::asio::any_io_executor& executor)
      : timer(executor, net::Clock::time_point::max()) {}
  net::Timer timer;
  bool asked = false;
};

// Whether the bridge is draining (SIGTERM): sessions admit no new route from then on, and the
// readiness endpoint and the metrics show it. Set once, from any thread.
class DrainState {
 public:
  void start() noexcept { draining_.store(true, std::memory_order_relaxed); }
  [[nodiscard]] bool draining() const noexcept { return draining_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> draining_{false};
};

class ConnectionTable {
 public:
  struct Record;

  // One connection's place in the table, held by its task: it leaves the table (and its
  // figures join the totals of ended connections) when the handle is destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    // Where the relay counts; valid while the handle lives.
    [[nodiscard]] Traffic& traffic() const;
    // The client a trusted proxy named, as logs show it.
    void client(std::string text) const;
    // How the drain asks this connection to go away, from its start.
    void can_go_away(std::shared_ptr<GoingAway> going_away) const;
    // The handshake is done: the route and the relay socket's local port.
    void routed(const Route& route, std::uint16_t relay_port) const;

   private:
    friend class ConnectionTable;
    Entry(ConnectionTable* table, std::shared_ptr<Record> record)
        : table_(table), record_(std::move(record)) {}
    void leave();

    ConnectionTable* table_ = nullptr;
    std::shared_ptr<Record> record_;
  };

  // A copy of one open connection, taken under the table's lock.
  struct Snapshot {
    std::uint64_t id = 0;
    std::string client;
    Transport transport = Transport::ws;
    std::chrono::system_clock::time_point started;
    std::optional<Route> route;
    std::uint16_t relay_port = 0;
    TrafficFigures traffic;
  };

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The connections of one transport: how many are open, and what they have relayed and
  // dropped, open or ended.
  struct TransportTotals {
    std::size_t open = 0;
    TrafficFigures traffic;
  };
  // Indexed by the transport (`index_of`), every transport present.
  using ByTransport = std::array<TransportTotals, count_of<Transport>>;

  // Enters a connection just accepted from `client`, under its text and transport.
  [[nodiscard]] Entry open(const Peer& client);

  [[nodiscard]] std::size_t size() const;
  // Every open connection, oldest first.
  [[nodiscard]] std::vector<Snapshot> snapshot() const;
  // What every connection, open or ended, has relayed and dropped.
  [[nodiscard]] TrafficFigures totals() const;
  // The same and the open ones' count, per transport, all taken at one moment.
  [[nodiscard]] ByTransport totals_by_transport() const;

  // Asks every connection to go away, whatever its state: a relaying one closes with code
  // 1001, one still shaking hands is refused or shut. Returns how many were asked.
  std::size_t ask_to_go_away() const;

  // Calls `then` (on whichever thread the last connection ends) once the table is empty, at
  // once when it already is. One waiter at a time; a later call replaces an earlier one, and
  // an empty function takes the waiter away.
  void when_empty(std::function<void()> then);

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Record>> open_;
  // What ended connections relayed and dropped, per transport.
  std::array<TrafficFigures, count_of<Transport>> ended_{};
  std::function<void()> when_empty_;
};

}  // namespace tavrik_wsbridge::bridge
