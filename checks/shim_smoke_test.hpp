// Loopback scenarios of the whole chain: a UDP client playing tavrik-cli, the shim, the
// bridge, and two tagged echo servers playing the ACE ports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>
#include <utility>

#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::shim_smoke_test {

// The shim's login and world addresses, which the client socket talks to.
struct ShimAddresses {
  boost::asio::ip::udp::endpoint login;
  boost::asio::ip::udp::endpoint world;
};

// Stands up echo servers, a bridge and a shim relaying to them; everything it starts runs
// on the current runtime until the runtime is dropped.
boost::asio::awaitable<Result<ShimAddresses>> standup();

// Sends `body` from `client` to `target` and checks its echo: in time, from `target`,
// tagged `tag`, carrying `body` unchanged.
boost::asio::awaitable<Result<void>> round_trip(net::UdpSocket& client,
                                                boost::asio::ip::udp::endpoint target,
                                                std::uint8_t tag,
                                                std::span<const std::uint8_t> body);

boost::asio::awaitable<Result<void>> cli_to_ace_round_trip_via_shim_and_bridge();
boost::asio::awaitable<Result<void>> cli_can_interleave_login_and_world_traffic();

}  // namespace tavrik_wsbridge::shim_smoke_test
