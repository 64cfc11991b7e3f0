// The per-datagram decisions of one relaying connection, both ways, whatever carries its
// client's side: the route's port allowlist for the client's datagrams and their rate, the
// source address and port of the server's, the counts into the connection's Traffic and the
// observer, the time of the last datagram for the idle limit, and the rate-limited warnings.
// One call per datagram; the passing paths are inline, the warnings out of line.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "bridge/connection/events.hpp"
#include "bridge/connection/peer.hpp"
#include "bridge/connection/route.hpp"
#include "bridge/connection/traffic.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "net/rate_limit.hpp"

namespace tavrik_wsbridge::bridge {

// What the relay of one connection settles per datagram. Belongs to the connection: its two
// halves run on its thread one after another, so nothing here needs a lock.
class RouteGuard {
 public:
  struct Limits {
    // Datagrams a second from the client; 0: unbounded.
    std::uint32_t client_rate = 0;
    // Whether the time of each datagram is noted (only for the idle time limit: reading the
    // clock per datagram is not free).
    bool track_activity = false;
  };

  RouteGuard(std::shared_ptr<const Route> route, const Peer& peer, Events& events, Traffic& traffic,
             Limits limits);

  // Client → ACE, a datagram for `port` of `bytes`: true to send it, false when it is dropped
  // (over the client's rate: counted and warned of). A port that is neither of the route's
  // is the client breaking the protocol: the error ends the connection.
  Result<bool> from_client(std::uint16_t port, std::size_t bytes) {
    if (port != route_->login_port && port != route_->world_port) [[unlikely]] {
      return port_refused(port);
    }
    if (client_rate_) [[unlikely]] {
      return within_rate(bytes);
    }
    return true;
  }

  // The server's endpoint a client's datagram for `port` (one `from_client` let pass) goes to.
  [[nodiscard]] const boost::asio::ip::udp::endpoint& server(std::uint16_t port) const {
    return port == route_->login_port ? login_ : world_;
  }

  // A datagram of `bytes` left for the server / for the client.
  void sent_to_server(std::size_t bytes) { relayed(Direction::to_server, bytes); }
  void sent_to_client(std::size_t bytes) { relayed(Direction::to_client, bytes); }
  // A datagram of `bytes` for the client that its connection had no room to queue.
  void dropped_toward_client(std::size_t bytes) {
    traffic_.dropped(Drop::client_queue);
    events_.dropped(peer_, Drop::client_queue, bytes);
  }

  // ACE → client, a datagram of `bytes` from `source`: true when it comes from the route's
  // address and one of its ports; otherwise it is dropped (counted and warned of).
  bool from_server(const boost::asio::ip::udp::endpoint& source, std::size_t bytes) {
    if (source.address() != route_->ip) [[unlikely]] {
      drop_source_address(source, bytes);
      return false;
    }
    if (source.port() != route_->login_port && source.port() != route_->world_port) [[unlikely]] {
      drop_source_port(source, bytes);
      return false;
    }
    return true;
  }

  [[nodiscard]] const Route& route() const noexcept { return *route_; }
  [[nodiscard]] const Peer& peer() const noexcept { return peer_; }
  // When the last datagram passed either way (only kept with `track_activity`).
  [[nodiscard]] net::Clock::time_point last_datagram() const noexcept { return last_datagram_; }

 private:
  void relayed(Direction direction, std::size_t bytes) {
    if (track_activity_) last_datagram_ = net::Clock::now();
    traffic_.relayed(direction, bytes);
    events_.relayed(peer_, direction, bytes);
  }
  Result<bool> port_refused(std::uint16_t port) const;
  bool within_rate(std::size_t bytes);
  void drop_source_address(const boost::asio::ip::udp::endpoint& source, std::size_t bytes);
  void drop_source_port(const boost::asio::ip::udp::endpoint& source, std::size_t bytes);

  std::shared_ptr<const Route> route_;
  boost::asio::ip::udp::endpoint login_;
  boost::asio::ip::udp::endpoint world_;
  const Peer& peer_;
  Events& events_;
  Traffic& traffic_;
  bool track_activity_;
  net::Clock::time_point last_datagram_ = net::Clock::now();
  std::optional<net::RateLimiter> client_rate_;
  // Anyone can send to the relay socket, and a client can send past its rate: the warnings
  // are rate-limited, or a stream of such datagrams could fill the disk.
  net::LogLimiter rate_warnings_;
  net::LogLimiter source_warnings_;
};

}  // namespace tavrik_wsbridge::bridge
