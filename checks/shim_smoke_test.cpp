/*
 * Sends UDP datagrams through a running shim and bridge on loopback and checks that the echo for
 * each comes back intact. `standup` starts two echo servers and a bridge, greets the bridge over a
 * WebSocket, then hands that connection and two bound UDP sockets to a detached relay. Each
 * scenario calls it first, then passes one client socket to `round_trip` for one datagram after
 * another. I/O errors and timeouts travel back as `Result` errors, while a refused handshake or a
 * wrong echo stops the check through `FAIL`.
 */
#include "shim_smoke_test.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "async_check.hpp"
#include "log.hpp"
#include "protocol/handshake.hpp"
#include "shim/client.hpp"
#include "shim/relay.hpp"
#include "smoke_test.hpp"

namespace tavrik_wsbridge::shim_smoke_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;
using smoke_test::nothrow;
using namespace std::chrono_literals;

// The debug form of a body: its bytes as a bracketed list of decimal values.
std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  // `std::uint8_t` formats as a number here, so the body "l1" prints as [108, 49] and an empty
  // body as [].
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// Port 0 lets the system pick a free port, which callers read back with `local_endpoint`. A failed
// open skips the bind, so `ec` still holds the first error when it is reported.
asio::awaitable<Result<net::UdpSocket>> bind_loopback() {
  net::UdpSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) co_return std::unexpected(net::error_of(ec));
  co_return std::move(socket);
}

// The parameters are taken by value so that the coroutine frame owns them. The relay is spawned
// detached and outlives `standup`, so references to that function's locals would dangle.
asio::awaitable<void> run_shim(shim::Config config, shim::WsClient ws, shim::UdpSocket login,
                               shim::UdpSocket world) {
  co_await shim::run_with_sockets(std::move(config), std::move(ws), std::move(login),
                                  std::move(world));
}

// The iterator pair selects the vector's range constructor, so each character becomes one byte and
// no terminator is added.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

// The order matters: the echo ports and the shim's own bound ports must be known before the config
// can be built, and the bridge must be listening before the WebSocket connects.
asio::awaitable<Result<ShimAddresses>> standup() {
  const auto executor = co_await asio::this_coro::executor;
  auto ace_login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!ace_login) co_return std::unexpected(ace_login.error());
  auto ace_world = co_await smoke_test::spawn_tagged_echo(smoke_test::WORLD_TAG);
  if (!ace_world) co_return std::unexpected(ace_world.error());
  // The login and world destinations differ only by port, since both echo servers share one
  // address.
  REQUIRE(*ace_login != *ace_world);

  auto bridge = co_await smoke_test::start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());

  auto login = co_await bind_loopback();
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await bind_loopback();
  if (!world) co_return std::unexpected(world.error());
  auto login_socket = std::make_shared<net::UdpSocket>(std::move(*login));
  auto world_socket = std::make_shared<net::UdpSocket>(std::move(*world));
  boost::system::error_code ec;
  // With port 0 bound, the real port is known only from the socket, and it must be read before the
  // socket is moved into the relay.
  const udp::endpoint login_address = login_socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(net::error_of(ec));
  const udp::endpoint world_address = world_socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(net::error_of(ec));

  // Two pairs of ports meet here: first the shim's own, to which the client sends, then those of
  // the echo servers behind the bridge. The hello is built from this config, so it may be moved
  // away only after the greeting.
  shim::Config config{fmt::format("ws://{}/", bridge->address),
                      "127.0.0.1",
                      asio::ip::make_address("127.0.0.1"),
                      login_address.port(),
                      world_address.port(),
                      *ace_login,
                      *ace_world};

  auto ws = co_await smoke_test::connect_ws(bridge->address);
  if (!ws) co_return std::unexpected(ws.error());
  // Greeting here, before the relay is spawned, lets a refusal fail the check with its reason.
  // Inside the detached coroutine it would not reach the caller.
  auto reply = co_await shim::greet(*ws, shim::hello_for(config));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok) {
    FAIL(fmt::format("shim handshake failed: {}",
                     reply->error ? fmt::format("Some({:?})", *reply->error) : "None"));
  }

  // The sockets are bound: datagrams sent to them from now on wait in their queues until the
  // relay takes them.
  asio::co_spawn(
      executor,
      run_shim(std::move(config), std::move(*ws), std::move(login_socket), std::move(world_socket)),
      asio::detached);
  co_return ShimAddresses{login_address, world_address};
}

asio::awaitable<Result<void>> round_trip(net::UdpSocket& client, udp::endpoint target,
                                         std::uint8_t tag, std::span<const std::uint8_t> body) {
  if (auto [ec, n] =
          co_await client.async_send_to(asio::buffer(body.data(), body.size()), target, nothrow);
      ec) {
    co_return std::unexpected(net::error_of(ec));
  }
  // Tag and body must fit together, so a body can have at most 1023 bytes.
  std::array<std::uint8_t, 1024> buffer{};
  udp::endpoint source;
  // UDP does not report a lost datagram, so without the limit a missing echo would leave the check
  // waiting forever.
  auto received = co_await net::within(
      checks::WAIT_LIMIT, client.async_receive_from(asio::buffer(buffer), source, nothrow));
  if (!received) co_return error::fail("timed out waiting for echo from {}", target);
  const auto [ec, n] = *received;
  if (ec) co_return std::unexpected(net::error_of(ec));

  // The client socket is not connected and accepts datagrams from any sender, so the source has to
  // be compared explicitly.
  if (source != target) {
    FAIL(fmt::format("echo for {} must come back from the same address it was sent to (got {})",
                     debug_bytes(body), source));
  }
  // This must precede the reads below: with `n` at 0, `n - 1` would wrap around to a huge length.
  if (n == 0) FAIL("echo response too short");
  if (buffer[0] != tag) FAIL(fmt::format("wrong echo tag for {}", debug_bytes(body)));
  // For the body "l1" the echo has `n` = 3, and bytes 1 and 2 are compared. Lengths count too, so
  // a shortened or extended body fails.
  if (!std::ranges::equal(std::span(buffer).subspan(1, n - 1), body)) {
    FAIL(fmt::format("echo body mismatch for {}", debug_bytes(body)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> cli_to_ace_round_trip_via_shim_and_bridge() {
  checks::setup_logger();
  auto shim = co_await standup();
  if (!shim) co_return std::unexpected(shim.error());
  auto client = co_await bind_loopback();
  if (!client) co_return std::unexpected(client.error());
  const auto login_body = bytes_of("login-frame-from-cli");
  const auto world_body = bytes_of("world-frame-from-cli");
  if (auto r = co_await round_trip(*client, shim->login, smoke_test::LOGIN_TAG, login_body); !r) {
    co_return r;
  }
  co_return co_await round_trip(*client, shim->world, smoke_test::WORLD_TAG, world_body);
}

asio::awaitable<Result<void>> cli_can_interleave_login_and_world_traffic() {
  checks::setup_logger();
  auto shim = co_await standup();
  if (!shim) co_return std::unexpected(shim.error());
  auto client = co_await bind_loopback();
  if (!client) co_return std::unexpected(client.error());
  struct Trip {
    bool login;
    std::string_view body;
  };
  // The bodies all differ and each trip awaits its echo before the next starts, so a stale or
  // misrouted echo shows up as a wrong source, tag or body.
  for (const Trip trip :
       {Trip{true, "l1"}, Trip{false, "w1"}, Trip{true, "l2"}, Trip{false, "w2"}}) {
    const auto body = bytes_of(trip.body);
    auto r = co_await round_trip(*client, trip.login ? shim->login : shim->world,
                                 trip.login ? smoke_test::LOGIN_TAG : smoke_test::WORLD_TAG, body);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("shim_smoke_test::cli_to_ace_round_trip_via_shim_and_bridge",
                   cli_to_ace_round_trip_via_shim_and_bridge)
TAVRIK_ASYNC_CHECK("shim_smoke_test::cli_can_interleave_login_and_world_traffic",
                   cli_can_interleave_login_and_world_traffic)

}  // namespace tavrik_wsbridge::shim_smoke_test
