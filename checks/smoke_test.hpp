// Loopback scenarios of the bridge, and the pieces other checks stand a bridge up with:
// tagged UDP echo servers playing the ACE ports, a WebSocket client with its handshake, and
// bounded waits.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "bridge.hpp"
#include "error.hpp"

namespace tavrik_wsbridge::smoke_test {

inline constexpr std::uint8_t LOGIN_TAG = 0xAA;
inline constexpr std::uint8_t WORLD_TAG = 0xBB;

inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Waits for `work` at most `limit`; nullopt when the time ran out (the work is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (std::move(work) || timer.async_wait(nothrow));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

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

// Binds a listener on 127.0.0.1:0, starts the bridge's accept loop on it (detached; stopped
// early when `shutdown` is given and fires) and returns the bridge's address.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> start_bridge(
    std::int32_t default_world_port_offset, const Shutdown* shutdown = nullptr);

// Opens a WebSocket to the bridge (no handshake of the protocol yet).
boost::asio::awaitable<Result<bridge::WsStream>> connect_ws(boost::asio::ip::tcp::endpoint bridge);

// Connects and completes the handshake for host with explicit login and world ports.
boost::asio::awaitable<Result<bridge::WsStream>> open_ws_with_handshake(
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
