// The shim's relay against a scripted bridge: a WebSocket peer played by the check, and UDP
// sockets playing tavrik-cli.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "async_check.hpp"
#include "bridge_fixture.hpp"
#include "log.hpp"
#include "protocol/frame.hpp"
#include "shim/client.hpp"
#include "shim/relay.hpp"
#include "shim_smoke_test.hpp"
#include "smoke_test.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::shim {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using bridge_fixture::bind_udp;
using bridge_fixture::bytes_of;
using bridge_fixture::make_frame;
using bridge_fixture::next_datagram;
using bridge_fixture::next_message;
using bridge_fixture::nothing_queued;
using bridge_fixture::occurrences;
using smoke_test::nothrow;

// ACE ports deliberately unlike any local port, so a frame carrying a local port would show.
constexpr AcePorts ACE{7000, 7001};

// How long a relay of the rig waits for the scripted bridge to close the connection after a
// close frame: short, so that a bridge keeping it open costs a check little.
constexpr net::Clock::duration RIG_CLOSING_GRACE = std::chrono::milliseconds(200);

using WsStream = WsClient;

bool log_contains(std::string_view text) {
  return log::capture::peek().find(text) != std::string::npos;
}

struct Rig {
  WsStream bridge;     // the scripted bridge's end of the connection
  WsStream shim_side;  // handed to the relay when it starts
  UdpSocket login;
  UdpSocket world;
  udp::endpoint login_address;
  udp::endpoint world_address;
  std::shared_ptr<std::optional<Result<void>>> outcome =
      std::make_shared<std::optional<Result<void>>>();
  std::shared_ptr<checks::Signal> ended;
};

asio::awaitable<void> run_relay(Config config, WsStream ws, UdpSocket login, UdpSocket world,
                                std::shared_ptr<std::optional<Result<void>>> outcome,
                                std::shared_ptr<checks::Signal> ended) {
  *outcome = co_await run_with_sockets(std::move(config), std::move(ws), std::move(login),
                                       std::move(world), RIG_CLOSING_GRACE);
  ended->notify();
}

void start(Rig& rig, asio::any_io_executor executor) {
  const Config config{"ws://scripted/",
                      "127.0.0.1",
                      asio::ip::make_address("127.0.0.1"),
                      rig.login_address.port(),
                      rig.world_address.port(),
                      ACE.login,
                      ACE.world};
  asio::co_spawn(
      executor,
      run_relay(config, std::move(rig.shim_side), rig.login, rig.world, rig.outcome, rig.ended),
      asio::detached);
}

// Two connected WebSocket ends and the shim's two sockets; the relay is not started yet.
asio::awaitable<Result<std::unique_ptr<Rig>>> open_rig() {
  const auto executor = co_await asio::this_coro::executor;
  net::TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WsStream shim_side(executor);
  if (auto [ec] = co_await boost::beast::get_lowest_layer(shim_side).async_connect(
          acceptor.local_endpoint(), nothrow);
      ec) {
    co_return std::unexpected(Error(ec.message()));
  }
  auto [accept_ec, accepted] = co_await acceptor.async_accept(nothrow);
  if (accept_ec) co_return std::unexpected(Error(accept_ec.message()));
  WsStream bridge(std::move(accepted));
  using namespace asio::experimental::awaitable_operators;
  const auto [client_ec, server_result] = co_await (
      shim_side.async_handshake("scripted", "/", nothrow) && bridge.async_accept(nothrow));
  if (client_ec || std::get<0>(server_result)) co_return error::fail("ws handshake");
  bridge.binary(true);

  auto login = co_await bind_udp();
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await bind_udp();
  if (!world) co_return std::unexpected(world.error());
  auto rig = std::make_unique<Rig>(Rig{std::move(bridge),
                                       std::move(shim_side),
                                       std::make_shared<net::UdpSocket>(std::move(*login)),
                                       std::make_shared<net::UdpSocket>(std::move(*world)),
                                       {},
                                       {},
                                       std::make_shared<std::optional<Result<void>>>(),
                                       std::make_shared<checks::Signal>(executor)});
  rig->login_address = rig->login->local_endpoint();
  rig->world_address = rig->world->local_endpoint();
  co_return std::move(rig);
}

asio::awaitable<Result<std::unique_ptr<Rig>>> started_rig() {
  auto rig = co_await open_rig();
  if (rig) start(**rig, co_await asio::this_coro::executor);
  co_return rig;
}

// The relay's outcome once it has ended, or nullopt if it is still running at `limit`.
asio::awaitable<std::optional<Result<void>>> relay_end(
    const Rig& rig, net::Clock::duration limit = checks::WAIT_LIMIT) {
  const auto outcome = rig.outcome;
  const std::function<bool()> relay_has_ended = [outcome] { return outcome->has_value(); };
  co_await rig.ended->wait_until(relay_has_ended, limit);
  co_return *rig.outcome;
}

struct Frame {
  std::uint16_t port;
  std::vector<std::uint8_t> payload;
};

// The next frame the scripted bridge receives.
asio::awaitable<std::optional<Frame>> bridge_receives(Rig& rig) {
  auto message = co_await next_message(rig.bridge);
  if (!message || message->ended() || message->text) co_return std::nullopt;
  auto decoded = protocol::decode_frame(
      std::span(reinterpret_cast<const std::uint8_t*>(message->data.data()), message->data.size()));
  if (!decoded) co_return std::nullopt;
  co_return Frame{decoded->port, {decoded->payload.begin(), decoded->payload.end()}};
}

asio::awaitable<void> bridge_sends(Rig& rig, std::uint16_t port, std::string_view payload) {
  co_await rig.bridge.async_write(asio::buffer(make_frame(port, bytes_of(payload))), nothrow);
}

asio::awaitable<Result<void>> frames_wait_for_a_client_address() {
  checks::setup_logger();
  auto opened = co_await started_rig();
  if (!opened) co_return std::unexpected(opened.error());
  Rig& rig = **opened;
  auto client = co_await bind_udp();
  if (!client) co_return std::unexpected(client.error());

  co_await bridge_sends(rig, ACE.login, "early");
  const bool dropped = co_await checks::logged(
      "dropping ws frame port=7000 (5 bytes): no tavrik udp source seen yet");
  CHECK(dropped);

  // A datagram on the world socket teaches the address used by both sockets.
  co_await client->async_send_to(asio::buffer(std::string("hi")), rig.world_address, nothrow);
  const auto sent = co_await bridge_receives(rig);
  REQUIRE(sent);
  CHECK(sent->port == ACE.world);
  CHECK(sent->payload == bytes_of("hi"));

  co_await bridge_sends(rig, ACE.login, "back");
  const auto delivered = co_await next_datagram(*client);
  REQUIRE(delivered);
  CHECK(delivered->source == rig.login_address);
  CHECK(delivered->bytes == bytes_of("back"));  // the early frame was dropped, not held
  co_return Result<void>{};
}

asio::awaitable<Result<void>> most_recent_sender_wins() {
  checks::setup_logger();
  auto opened = co_await started_rig();
  if (!opened) co_return std::unexpected(opened.error());
  Rig& rig = **opened;
  auto first = co_await bind_udp();
  auto second = co_await bind_udp();
  if (!first || !second) co_return error::fail("bind clients");

  struct Step {
    net::UdpSocket* sender;
    net::UdpSocket* receiver;
    net::UdpSocket* idle;
  };
  for (const Step step : {Step{&*first, &*first, &*second}, Step{&*second, &*second, &*first},
                          Step{&*first, &*first, &*second}}) {
    co_await step.sender->async_send_to(asio::buffer(std::string("x")), rig.login_address, nothrow);
    const auto forwarded = co_await bridge_receives(rig);
    REQUIRE(forwarded);
    co_await bridge_sends(rig, ACE.world, "reply");
    const auto delivered = co_await next_datagram(*step.receiver);
    REQUIRE(delivered);
    CHECK(delivered->source == rig.world_address);
    // The shim sends each frame to one address, and loopback queues a datagram at once.
    CHECK(nothing_queued(*step.idle));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> relay_endings() {
  checks::setup_logger();
  enum class Act { text, one_byte, foreign_port, close, close_keep_open, drop };
  struct Case {
    std::string name;
    Act act;
    std::string error;  // empty: the relay ends with success
  };
  const std::vector<Case> cases = {
      {"text message", Act::text, "non-binary ws frame is not part of the protocol"},
      {"one-byte frame", Act::one_byte,
       "decode ws frame: ws frame too short: 1 bytes (need at least 2 for port prefix)"},
      {"foreign port before any client", Act::foreign_port,
       "ws frame source port 65535 not on allowlist (login=7000, world=7001)"},
      {"close from the bridge", Act::close, ""},
      // The bridge's close frame ends the relay even when the bridge then keeps the
      // connection open: the closing handshake waits a bounded time for it.
      {"close from the bridge, connection kept open", Act::close_keep_open, ""},
      {"connection dropped", Act::drop, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    auto opened = co_await started_rig();
    if (!opened) co_return std::unexpected(opened.error());
    Rig& rig = **opened;
    // A ping is answered and changes nothing.
    co_await rig.bridge.async_ping(websocket::ping_data("p"), nothrow);
    switch (c.act) {
      case Act::text:
        rig.bridge.text(true);
        co_await rig.bridge.async_write(asio::buffer(std::string("{}")), nothrow);
        break;
      case Act::one_byte:
        co_await rig.bridge.async_write(asio::buffer(std::string("\x01")), nothrow);
        break;
      case Act::foreign_port:
        co_await bridge_sends(rig, 65535, "nope");
        break;
      case Act::close:
        co_await rig.bridge.async_close(websocket::close_code::normal, nothrow);
        break;
      case Act::close_keep_open: {
        // A close frame with no status, written under the scripted bridge's WebSocket layer,
        // which then neither reads nor closes.
        const std::array<std::uint8_t, 2> close_frame{0x88, 0x00};
        co_await asio::async_write(rig.bridge.next_layer(), asio::buffer(close_frame), nothrow);
        break;
      }
      case Act::drop:
        boost::beast::get_lowest_layer(rig.bridge).close();
        break;
    }
    const auto outcome = co_await relay_end(rig);
    REQUIRE(outcome.has_value());
    if (c.error.empty()) {
      CHECK(outcome->has_value());
    } else {
      REQUIRE_FALSE(outcome->has_value());
      CHECK(fmt::format("{:#}", outcome->error()) == c.error);
    }
  }
  CHECK(occurrences(log::capture::peek(), "ws closed by peer") == 2);
  CHECK(log_contains("ws→udp half exited: Ok(())"));
  co_return Result<void>{};
}

// A frame the WebSocket layer refuses, from a bridge that then keeps the connection open and
// reads nothing: the shim answers with its close frame, waits the closing grace for the bridge
// to close, and ends the relay with the layer's reason instead of waiting for ever.
asio::awaitable<Result<void>> frames_the_websocket_layer_refuses_end_the_relay() {
  checks::setup_logger();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> frame;  // written as it is, under the bridge's WebSocket layer
    std::string error;
  };
  const std::vector<Case> cases = {
      {"masked frame from the bridge",
       {0x82, 0x82, 0x01, 0x02, 0x03, 0x04, 0x1B, 0x58},
       "ws read: The WebSocket frame was masked"},
      {"RSV1 set, no extension agreed",
       {0xC2, 0x02, 0x1B, 0x58},
       "ws read: The WebSocket frame contained illegal reserved bits"},
      {"text frame of invalid UTF-8",
       {0x81, 0x02, 0xC3, 0x28},
       "ws read: The WebSocket frame payload was not valid utf8"},
      {"64-bit length of 2^62",
       {0x82, 0x7F, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "ws read: The WebSocket message exceeded the locally configured limit"},
      {"reserved opcode", {0x83, 0x00}, "ws read: The WebSocket frame contained an illegal opcode"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    auto opened = co_await started_rig();
    if (!opened) co_return std::unexpected(opened.error());
    Rig& rig = **opened;
    co_await asio::async_write(rig.bridge.next_layer(), asio::buffer(c.frame), nothrow);
    const auto outcome = co_await relay_end(rig);
    REQUIRE(outcome.has_value());
    REQUIRE_FALSE(outcome->has_value());
    CHECK(fmt::format("{:#}", outcome->error()) == c.error);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> datagram_sizes() {
  checks::setup_logger();
  auto opened = co_await started_rig();
  if (!opened) co_return std::unexpected(opened.error());
  Rig& rig = **opened;
  auto client = co_await bind_udp();
  if (!client) co_return std::unexpected(client.error());

  struct Case {
    std::size_t sent;
    std::size_t framed;  // payload bytes in the frame
  };
  for (const Case c : {Case{0, 0}, Case{4096, 4096}, Case{5000, 4096}}) {
    CAPTURE(c.sent);
    std::vector<std::uint8_t> datagram(c.sent);
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(i);
    co_await client->async_send_to(asio::buffer(datagram), rig.login_address, nothrow);
    const auto forwarded = co_await bridge_receives(rig);
    REQUIRE(forwarded);
    CHECK(forwarded->port == ACE.login);
    CHECK(forwarded->payload.size() == c.framed);
    CHECK(std::ranges::equal(forwarded->payload, std::span(datagram).first(c.framed)));
  }
  // A frame of just a port is an empty datagram for the client.
  co_await bridge_sends(rig, ACE.world, "");
  const auto empty = co_await next_datagram(*client);
  REQUIRE(empty);
  CHECK(empty->bytes.empty());
  CHECK(empty->source == rig.world_address);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> datagrams_queued_before_start_are_forwarded_in_order() {
  checks::setup_logger();
  auto opened = co_await open_rig();
  if (!opened) co_return std::unexpected(opened.error());
  Rig& rig = **opened;
  auto client = co_await bind_udp();
  if (!client) co_return std::unexpected(client.error());
  for (const char* body : {"l1", "l2", "l3"}) {
    co_await client->async_send_to(asio::buffer(std::string(body)), rig.login_address, nothrow);
  }
  for (const char* body : {"w1", "w2"}) {
    co_await client->async_send_to(asio::buffer(std::string(body)), rig.world_address, nothrow);
  }
  start(rig, co_await asio::this_coro::executor);

  std::map<std::uint16_t, std::vector<std::string>> seen;
  for (int i = 0; i < 5; ++i) {
    const auto forwarded = co_await bridge_receives(rig);
    REQUIRE(forwarded);
    seen[forwarded->port].emplace_back(forwarded->payload.begin(), forwarded->payload.end());
  }
  CHECK(seen[ACE.login] == std::vector<std::string>{"l1", "l2", "l3"});
  CHECK(seen[ACE.world] == std::vector<std::string>{"w1", "w2"});
  co_return Result<void>{};
}

// Bursts on both sockets at once, through shim, bridge and echo servers: every datagram
// comes back exactly once.
asio::awaitable<Result<void>> bursts_on_both_sockets_all_come_back() {
  checks::setup_logger();
  auto shim = co_await shim_smoke_test::standup();
  if (!shim) co_return std::unexpected(shim.error());
  auto client = co_await bind_udp();
  if (!client) co_return std::unexpected(client.error());

  constexpr int PER_SOCKET = 100;
  for (int i = 0; i < PER_SOCKET; ++i) {
    co_await client->async_send_to(asio::buffer(fmt::format("login-{}", i)), shim->login, nothrow);
    co_await client->async_send_to(asio::buffer(fmt::format("world-{}", i)), shim->world, nothrow);
  }
  std::map<std::string, int> echoes;
  for (int i = 0; i < 2 * PER_SOCKET; ++i) {
    const auto echo = co_await next_datagram(*client);
    REQUIRE(echo);
    REQUIRE_FALSE(echo->bytes.empty());
    const bool login = echo->source == shim->login;
    CHECK(echo->bytes[0] == (login ? smoke_test::LOGIN_TAG : smoke_test::WORLD_TAG));
    const std::string body(echo->bytes.begin() + 1, echo->bytes.end());
    CHECK(body.starts_with(login ? "login-" : "world-"));
    ++echoes[body];
  }
  CHECK(echoes.size() == 2 * PER_SOCKET);
  CHECK(std::ranges::all_of(echoes, [](const auto& entry) { return entry.second == 1; }));
  co_return Result<void>{};
}

// The shim dials a bridge at an IPv6 address: the upgrade's Host header must carry the
// address in brackets ("[::1]:port"), or a server that checks it refuses the upgrade.
asio::awaitable<Result<void>> dials_an_ipv6_bridge_with_a_bracketed_host() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  net::TcpAcceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint loopback6(asio::ip::make_address("::1"), 0);
  acceptor.open(loopback6.protocol(), ec);
  if (!ec) acceptor.bind(loopback6, ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) {
    WARN("no IPv6 loopback here (" << ec.message() << "); nothing to check");
    co_return Result<void>{};
  }
  const auto port = acceptor.local_endpoint().port();

  using namespace asio::experimental::awaitable_operators;
  namespace http = boost::beast::http;
  http::request<http::empty_body> request;
  const auto serve_upgrade = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [accept_ec, socket] = co_await acceptor.async_accept(nothrow);
    if (accept_ec) co_return accept_ec;
    WsStream server(std::move(socket));
    boost::beast::flat_buffer buffer;
    auto [read_ec, n] = co_await http::async_read(server.next_layer(), buffer, request, nothrow);
    if (read_ec) co_return read_ec;
    auto [upgrade_ec] = co_await server.async_accept(request, nothrow);
    co_return upgrade_ec;
  };
  asio::co_spawn(
      executor,
      [](std::uint16_t bridge_port) -> asio::awaitable<void> {
        co_await dial(fmt::format("ws://[::1]:{}/relay", bridge_port));
      }(port),
      asio::detached);
  const auto served = co_await net::within(checks::WAIT_LIMIT, serve_upgrade());
  REQUIRE(served);
  CHECK_FALSE(*served);
  CHECK(request[http::field::host] == fmt::format("[::1]:{}", port));
  CHECK(request.target() == "/relay");
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("shim::tests::frames_wait_for_a_client_address",
                   frames_wait_for_a_client_address)
TAVRIK_ASYNC_CHECK("shim::tests::most_recent_sender_wins", most_recent_sender_wins)
TAVRIK_ASYNC_CHECK("shim::tests::relay_endings", relay_endings)
TAVRIK_ASYNC_CHECK("shim::tests::frames_the_websocket_layer_refuses_end_the_relay",
                   frames_the_websocket_layer_refuses_end_the_relay)
TAVRIK_ASYNC_CHECK("shim::tests::datagram_sizes", datagram_sizes)
TAVRIK_ASYNC_CHECK("shim::tests::datagrams_queued_before_start_are_forwarded_in_order",
                   datagrams_queued_before_start_are_forwarded_in_order)
TAVRIK_ASYNC_CHECK("shim::tests::bursts_on_both_sockets_all_come_back",
                   bursts_on_both_sockets_all_come_back)
TAVRIK_ASYNC_CHECK("shim::tests::dials_an_ipv6_bridge_with_a_bracketed_host",
                   dials_an_ipv6_bridge_with_a_bracketed_host)

}  // namespace
}  // namespace tavrik_wsbridge::shim
