#include "bridge/connection/route_guard.hpp"

#include <fmt/format.h>

#include <utility>

#include "log.hpp"

namespace tavrik_wsbridge::bridge {

RouteGuard::RouteGuard(std::shared_ptr<const Route> route, const Peer& peer, Events& events,
                       Traffic& traffic, Limits limits)
    : route_(std::move(route)),
      login_(route_->ip, route_->login_port),
      world_(route_->ip, route_->world_port),
      peer_(peer),
      events_(events),
      traffic_(traffic),
      track_activity_(limits.track_activity) {
  if (limits.client_rate != 0) client_rate_.emplace(limits.client_rate);
}

Result<bool> RouteGuard::port_refused(std::uint16_t port) const {
  return error::fail("[{}] ws frame destination port {} not on allowlist (login={}, world={})",
                     peer_.text, port, route_->login_port, route_->world_port);
}

bool RouteGuard::within_rate(std::size_t bytes) {
  const auto now = net::Clock::now();
  if (client_rate_->take(now)) return true;
  traffic_.dropped(Drop::rate);
  events_.dropped(peer_, Drop::rate, bytes);
  if (const auto held_back = rate_warnings_.admit(now)) {
    log::bridge().warn("[{}] dropping datagrams over the rate limit of {}/s{}", peer_.text,
                       client_rate_->rate(), net::held_back_note(*held_back));
  }
  return false;
}

void RouteGuard::drop_source_address(const boost::asio::ip::udp::endpoint& source,
                                     std::size_t bytes) {
  if (const auto held_back = source_warnings_.admit(net::Clock::now())) {
    log::bridge().warn("[{}] dropping datagram from unexpected source ip {}: expected {}{}",
                       peer_.text, source.address(), route_->ip, net::held_back_note(*held_back));
  }
  traffic_.dropped(Drop::source_address);
  events_.dropped(peer_, Drop::source_address, bytes);
}

void RouteGuard::drop_source_port(const boost::asio::ip::udp::endpoint& source, std::size_t bytes) {
  if (const auto held_back = source_warnings_.admit(net::Clock::now())) {
    log::bridge().warn(
        "[{}] dropping datagram from {}: source port not on allowlist (login={}, world={}){}",
        peer_.text, source, route_->login_port, route_->world_port,
        net::held_back_note(*held_back));
  }
  traffic_.dropped(Drop::source_port);
  events_.dropped(peer_, Drop::source_port, bytes);
}

}  // namespace tavrik_wsbridge::bridge
