// Loopback scenarios of the bridge, and the pieces other checks stand a bridge up with:
// tagged UDP echo servers playing the ACE ports, a WebSocket client with its handshake, and
// bounded waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bridge/config.hpp"
#include "bridge/ws/session.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "shim/client.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::smoke_test {

inline constexpr std::uint8_t LOGIN_TAG = 0xAA;
inline constexpr std::uint8_t WORLD_TAG = 0xBB;

inline constexpr auto nothrow = net::as_result;
using net::within;

// A one-shot signal that fires when its sending side is dropped.
class Shutdown {
 public:
  explicit Shutdown(boost::asio::any_io_executor executor);
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;
  ~Shutdown();
  // Completes once the Shutdown is destroyed.
  [[nodiscard]] boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

// Starts a UDP server on 127.0.0.1 that answers each datagram with `tag` followed by the
// datagram; returns its port. The server runs until the runtime is dropped.
boost::asio::awaitable<Result<std::uint16_t>> spawn_tagged_echo(std::uint8_t tag);

// A bridge started by a check: its address, everything it reported, and the resolver it uses
// (a fixed table: no name leaves the process).
struct BridgeUnderTest {
  boost::asio::ip::tcp::endpoint address;
  std::shared_ptr<checks::RecordingEvents> events;
  std::shared_ptr<checks::FixedResolver> resolver;
  // Set once the accept loop has ended (after `shutdown` fired); `loop_signal` wakes waiters.
  std::shared_ptr<bool> loop_ended;
  std::shared_ptr<checks::Signal> loop_signal;
  // What the accept loop shares with its connections, loaded from the configuration.
  bridge::Services services{};
};

// Binds a listener on 127.0.0.1:0 and starts the bridge's accept loop on it (detached; stopped
// early when `shutdown` is given and fires).
boost::asio::awaitable<Result<BridgeUnderTest>> start_bridge(std::int32_t default_world_port_offset,
                                                             const Shutdown* shutdown = nullptr);

// The same with a whole configuration (its listen address is replaced by the listener's);
// `also` observes the bridge beside the recording observer. Names are looked up in the fixed
// table `resolver` unless `lookups` is given (and the --allow rules' names with
// `rule_lookups` when given).
boost::asio::awaitable<Result<BridgeUnderTest>> start_bridge(
    bridge::Config config, const Shutdown* shutdown = nullptr,
    std::shared_ptr<bridge::Events> also = nullptr,
    std::shared_ptr<net::Resolver> lookups = nullptr,
    std::shared_ptr<net::Resolver> rule_lookups = nullptr);

// Opens a WebSocket to the bridge (no handshake of the protocol yet).
boost::asio::awaitable<Result<shim::WsClient>> connect_ws(boost::asio::ip::tcp::endpoint bridge);

// Connects and completes the handshake for host with explicit login and world ports.
boost::asio::awaitable<Result<shim::WsClient>> open_ws_with_handshake(
    boost::asio::ip::tcp::endpoint bridge, std::string host, std::uint16_t login_port,
    std::uint16_t world_port);

// One frame to `destination_port` on a connection of its own, and its echo back.
boost::asio::awaitable<Result<void>> round_trip(boost::asio::ip::tcp::endpoint bridge,
                                                std::uint16_t login_port, std::uint16_t world_port,
                                                std::uint16_t destination_port,
                                                std::span<const std::uint8_t> payload,
                                                std::uint8_t tag);

boost::asio::awaitable<Result<void>> round_trip_login_and_world_ports();
boost::asio::awaitable<Result<void>> rejects_frame_to_unknown_port();
boost::asio::awaitable<Result<void>> rejects_handshake_with_unresolvable_host();

}  // namespace tavrik_wsbridge::smoke_test
