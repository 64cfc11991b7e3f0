/*
 * Runs a bridge on loopback, talks to it as a WebSocket client, and supplies the setup helpers
 * that the shim scenarios also use. `spawn_tagged_echo` starts a UDP server that puts a tag before
 * what it received, and `start_bridge` launches the accept loop in the background. A frame then
 * travels from the WebSocket through the bridge to an echo server and returns as a binary frame,
 * which `round_trip` checks. A caller can end the accept loop by destroying a `Shutdown`, and the
 * loop reports its end through a flag and a signal shared with the returned `BridgeUnderTest`.
 */
#include "smoke_test.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "async_check.hpp"
#include "bridge/ws/listener.hpp"
#include "log.hpp"
#include "protocol/frame.hpp"
#include "protocol/handshake.hpp"

namespace tavrik_wsbridge::smoke_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// The coroutine owns its socket, so the port stays bound until an error ends the loop. Replies go
// to the sender of the datagram just received, which lets one server answer several peers.
asio::awaitable<void> echo_forever(udp::socket socket, std::uint8_t tag) {
  std::array<std::uint8_t, 2048> buffer{};
  std::vector<std::uint8_t> reply;
  for (;;) {
    udp::endpoint source;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), source, nothrow);
    if (ec) co_return;
    // Assigning drops the previous reply but keeps the vector's capacity. A two-byte datagram thus
    // yields three bytes: the tag, then the two received.
    reply.assign(1, tag);
    reply.insert(reply.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(reply), source, nothrow);
    if (send_ec) co_return;
  }
}

// `shutdown` is borrowed and may be null. If given, it must stay alive until `wait` has started
// and taken its own hold on the timer. The other arguments are owned by this coroutine, because it
// runs detached after `start_bridge` has returned.
asio::awaitable<void> run_accept_loop(net::TcpAcceptor listener, bridge::Config config,
                                      bridge::Services services, const Shutdown* shutdown,
                                      std::shared_ptr<bool> ended,
                                      std::shared_ptr<checks::Signal> signal) {
  using namespace asio::experimental::awaitable_operators;
  // Without a `Shutdown` the loop runs until it ends by itself. With one, the `||` below completes
  // when either side does and cancels the other, so destroying the `Shutdown` stops the loop.
  if (shutdown == nullptr) {
    co_await bridge::accept_loop(std::move(listener), std::move(config), std::move(services));
  } else {
    // Both sides have ended when this returns: the loop, cancelled, has dropped its listener.
    co_await (bridge::accept_loop(std::move(listener), std::move(config), std::move(services)) ||
              shutdown->wait());
  }
  *ended = true;
  // The flag is set before the notification, so a waiter that wakes up and reads it finds it true.
  signal->notify();
}

// The debug form of a received message.
std::string describe(const shim::WsClient& ws, const beast::flat_buffer& buffer) {
  // A `flat_buffer` keeps its bytes in one contiguous block, so a single view covers the message.
  // `got_text` describes the most recent message read, so call this before reading another one.
  const auto data = buffer.data();
  const std::string_view text(static_cast<const char*>(data.data()), data.size());
  if (ws.got_text()) return fmt::format("Text({:?})", std::string(text));
  return fmt::format("Binary({})", std::vector<unsigned>(text.begin(), text.end()));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

// The expiry lies at the greatest time point, so in practice the timer never fires and a wait
// completes only through cancellation.
Shutdown::Shutdown(asio::any_io_executor executor)
    : timer_(
          std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max())) {}

// Cancelling completes the pending waits, and that is the whole shutdown signal. The timer itself
// lives on while a waiter still shares it.
Shutdown::~Shutdown() {
  timer_->cancel();
}

// With `nothrow` the cancellation arrives as an error value, which is dropped, so being cancelled
// counts as a normal return and not as an exception.
asio::awaitable<void> Shutdown::wait() const {
  const auto timer = timer_;  // outlives the Shutdown while waiting
  co_await timer->async_wait(nothrow);
}

// The port is read before the socket moves into the echo loop. Since the socket is bound by then,
// a datagram sent as soon as this returns waits in its queue even if the loop has not run yet.
asio::awaitable<Result<std::uint16_t>> spawn_tagged_echo(std::uint8_t tag) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) co_return std::unexpected(net::error_of(ec));
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(net::error_of(ec));
  asio::co_spawn(executor, echo_forever(std::move(socket), tag), asio::detached);
  co_return local.port();
}

// Shorthand for checks that need only the port offset: the rest of the config keeps its defaults,
// and no extra events or resolvers are passed.
asio::awaitable<Result<BridgeUnderTest>> start_bridge(std::int32_t default_world_port_offset,
                                                      const Shutdown* shutdown) {
  bridge::Config config;
  config.admission.default_world_port_offset = default_world_port_offset;
  co_return co_await start_bridge(std::move(config), shutdown);
}

// Listens on a free loopback port, prepares the services and spawns the accept loop on the
// caller's executor. A failure before the spawn returns an error and leaves no loop running.
// `shutdown` is passed on as a bare pointer, so the caller keeps ownership.
asio::awaitable<Result<BridgeUnderTest>> start_bridge(
    bridge::Config config, const Shutdown* shutdown, std::shared_ptr<bridge::Events> also,
    std::shared_ptr<net::Resolver> lookups, std::shared_ptr<net::Resolver> rule_lookups) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  net::TcpAcceptor listener(executor);
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(net::error_of(ec));
  const auto address = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(net::error_of(ec));
  // The recorder, resolver, flag and signal are held by shared pointers, so the copy returned to
  // the caller and the running loop refer to the same objects.
  BridgeUnderTest bridge{address, std::make_shared<checks::RecordingEvents>(executor),
                         std::make_shared<checks::FixedResolver>(), std::make_shared<bool>(false),
                         std::make_shared<checks::Signal>(executor)};
  // The config gets the address actually bound, with the port the system chose in place of 0.
  config.listener.listen = address;
  config.listener.threads = 1;
  // The optional arguments act differently. `also` is combined with the recorder, which stays in
  // use, whereas `lookups` replaces the fixed resolver, and `rule_lookups` has no fallback, so
  // null is stored as null.
  bridge.services.events = also ? bridge::both(bridge.events, std::move(also)) : bridge.events;
  bridge.services.resolver = lookups ? std::move(lookups) : bridge.resolver;
  bridge.services.rules_lookups = std::move(rule_lookups);
  // Loading has to finish before the spawn below, which copies the services and moves the config
  // away.
  if (auto loaded = co_await bridge::load_services(bridge.services, config); !loaded) {
    co_return std::unexpected(loaded.error());
  }
  // The listener is listening: a client may connect at once, and waits in its backlog until
  // the loop accepts it.
  asio::co_spawn(executor,
                 run_accept_loop(std::move(listener), std::move(config), bridge.services, shutdown,
                                 bridge.loop_ended, bridge.loop_signal),
                 asio::detached);
  co_return bridge;
}

// Only connects and sends no hello, which leaves the caller free to write its own first message.
asio::awaitable<Result<shim::WsClient>> connect_ws(tcp::endpoint bridge) {
  co_return co_await shim::dial(bridge, bridge.address().to_string());
}

// Returns a connection whose handshake the bridge has accepted. A refusal becomes an error here,
// so a check that expects one has to use `connect_ws` and send the hello itself.
asio::awaitable<Result<shim::WsClient>> open_ws_with_handshake(tcp::endpoint bridge,
                                                               std::string host,
                                                               std::uint16_t login_port,
                                                               std::uint16_t world_port) {
  auto ws = co_await connect_ws(bridge);
  if (!ws) co_return std::unexpected(ws.error());
  const protocol::ClientHello hello{protocol::HANDSHAKE_VERSION, std::move(host), login_port,
                                    world_port};
  // The outcome has three layers, tested from the outside in: no value means the time ran out, an
  // inner error means the greeting itself failed, and a reply with `ok` unset means the bridge
  // refused.
  auto reply = co_await within(checks::WAIT_LIMIT, shim::greet(*ws, hello));
  if (!reply) co_return error::fail("handshake reply timeout");
  if (!*reply) co_return std::unexpected(reply->error());
  if (!(*reply)->ok) {
    co_return error::fail("bridge rejected handshake: {}",
                          (*reply)->error ? fmt::format("Some({:?})", *(*reply)->error) : "None");
  }
  co_return std::move(*ws);
}

// Each call opens its own connection. The hello announces both ports, while `destination_port`
// picks the one this frame goes to, and `tag` must be that of the server listening there.
asio::awaitable<Result<void>> round_trip(tcp::endpoint bridge, std::uint16_t login_port,
                                         std::uint16_t world_port, std::uint16_t destination_port,
                                         std::span<const std::uint8_t> payload, std::uint8_t tag) {
  auto ws = co_await open_ws_with_handshake(bridge, "127.0.0.1", login_port, world_port);
  if (!ws) co_return std::unexpected(ws.error());
  auto frame = protocol::encode_frame(destination_port, payload);
  if (!frame) co_return std::unexpected(frame.error());
  if (auto [ec, n] = co_await ws->async_write(asio::buffer(*frame), nothrow); ec) {
    co_return std::unexpected(net::error_of(ec));
  }

  beast::flat_buffer buffer;
  auto read = co_await within(checks::WAIT_LIMIT, ws->async_read(buffer, nothrow));
  if (!read) co_return error::fail("timed out waiting for echo on port {}", destination_port);
  const auto [ec, n] = *read;
  // An ended connection is tested before other errors to give it a clearer message: the bridge
  // dropped the session instead of relaying the echo.
  if (ec == websocket::error::closed || ec == asio::error::eof) {
    co_return error::fail("ws closed before echo arrived");
  }
  if (ec) co_return std::unexpected(net::error_of(ec));
  if (!ws->got_binary()) {
    co_return error::fail("expected binary frame, got {}", describe(*ws, buffer));
  }
  const auto data = buffer.data();
  // The decoded payload is a span, not a copy, so `buffer` must stay alive and unchanged until the
  // last comparison.
  auto echo =
      protocol::decode_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
  if (!echo) co_return std::unexpected(echo.error());

  // A returning frame carries the port the datagram came from. A payload sent to port 50001 must
  // therefore come back marked 50001, which shows that the answer came from the intended server.
  if (echo->port != destination_port) {
    FAIL("echoed src port should match dst port (" << echo->port << " != " << destination_port
                                                   << ")");
  }
  // The empty case must be ruled out first, because both `payload[0]` and `subspan(1)` need at
  // least one byte.
  if (echo->payload.empty()) FAIL("echo response too short");
  if (echo->payload[0] != tag) FAIL("echo tag mismatch");
  if (!std::ranges::equal(echo->payload.subspan(1), payload)) FAIL("echo body mismatch");

  // The checks have passed by now, so the result of the close is ignored and cannot fail the round
  // trip.
  co_await ws->async_close(websocket::close_reason{}, nothrow);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> round_trip_login_and_world_ports() {
  checks::setup_logger();
  auto login = co_await spawn_tagged_echo(LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await spawn_tagged_echo(WORLD_TAG);
  if (!world) co_return std::unexpected(world.error());
  REQUIRE(*login != *world);

  // Being a local, it is destroyed when this coroutine finishes, on early returns and failures
  // too, and that stops the accept loop. It has to exist before `start_bridge` receives its
  // address.
  const Shutdown shutdown(co_await asio::this_coro::executor);
  auto bridge = co_await start_bridge(1, &shutdown);
  if (!bridge) co_return std::unexpected(bridge.error());

  const auto hello_login = bytes_of("hello-login");
  const auto hello_world = bytes_of("hello-world");
  if (auto r = co_await round_trip(bridge->address, *login, *world, *login, hello_login, LOGIN_TAG);
      !r) {
    co_return r;
  }
  co_return co_await round_trip(bridge->address, *login, *world, *world, hello_world, WORLD_TAG);
}

// The handshake with valid ports must succeed first, so that the closing seen afterwards is the
// answer to the frame and not to the hello.
asio::awaitable<Result<void>> rejects_frame_to_unknown_port() {
  checks::setup_logger();
  auto login = co_await spawn_tagged_echo(LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await spawn_tagged_echo(WORLD_TAG);
  if (!world) co_return std::unexpected(world.error());
  auto bridge = co_await start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());

  auto ws = co_await open_ws_with_handshake(bridge->address, "127.0.0.1", *login, *world);
  if (!ws) co_return std::unexpected(ws.error());
  // The bytes are written out by hand: the first two hold the port, 65535 in either byte order,
  // and the other four are the payload.
  const std::array<std::uint8_t, 6> bogus{0xFF, 0xFF, 'n', 'o', 'p', 'e'};
  if (auto [ec, n] = co_await ws->async_write(asio::buffer(bogus), nothrow); ec) {
    co_return std::unexpected(net::error_of(ec));
  }

  beast::flat_buffer buffer;
  auto read = co_await within(checks::WAIT_LIMIT, ws->async_read(buffer, nothrow));
  // Silence is a failure as well: the bridge has to end the connection, not merely drop the frame
  // and keep the session open.
  if (!read) co_return error::fail("timed out waiting for bridge to close on bogus port");
  // A close message, the end of the stream and a read error all end the connection.
  if (std::get<0>(*read)) co_return Result<void>{};
  // Reached only if the read delivered a complete message, meaning the bridge answered where it
  // should have closed.
  co_return error::fail("expected close after bogus port, got {}", describe(*ws, buffer));
}

// The refusal is the expected result here, so the hello is sent and the reply parsed step by step,
// which allows `ok` and `error` to be inspected directly.
asio::awaitable<Result<void>> rejects_handshake_with_unresolvable_host() {
  checks::setup_logger();
  auto bridge = co_await start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto ws = co_await connect_ws(bridge->address);
  if (!ws) co_return std::unexpected(ws.error());

  // 32 characters under the top-level domain reserved for names that never resolve.
  constexpr std::string_view host = "no-such-ace-host-anywher.invalid";
  static_assert(host.size() == 32);
  const protocol::ClientHello hello{protocol::HANDSHAKE_VERSION, std::string(host), 9000, 9001};
  auto json = hello.to_json();
  if (!json) co_return std::unexpected(json.error());
  // The hello is JSON and goes out as a text message; the reply is required to be text too.
  ws->text(true);
  if (auto [ec, n] = co_await ws->async_write(asio::buffer(*json), nothrow); ec) {
    co_return std::unexpected(net::error_of(ec));
  }

  beast::flat_buffer buffer;
  auto read = co_await within(checks::WAIT_LIMIT, ws->async_read(buffer, nothrow));
  if (!read) co_return error::fail("handshake reply timeout");
  const auto [ec, n] = *read;
  // Closing without a word is not enough: the client must receive a reply that tells it about the
  // refusal.
  if (ec == websocket::error::closed || ec == asio::error::eof) {
    co_return error::fail("ws closed without reply");
  }
  if (ec) co_return std::unexpected(net::error_of(ec));
  if (!ws->got_text()) {
    co_return error::fail("expected text handshake reply, got {}", describe(*ws, buffer));
  }
  const auto data = buffer.data();
  auto reply = protocol::ServerHello::from_json(
      std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (!reply) co_return std::unexpected(reply.error());
  // Both halves of the refusal are needed: `ok` must be false, and `error` must be present so that
  // the client can show a reason.
  if (reply->ok) FAIL("expected ok=false for unresolvable host");
  if (!reply->error) FAIL("assertion failed: parsed.error.is_some()");
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("smoke_test::round_trip_login_and_world_ports", round_trip_login_and_world_ports)
TAVRIK_ASYNC_CHECK("smoke_test::rejects_frame_to_unknown_port", rejects_frame_to_unknown_port)
TAVRIK_ASYNC_CHECK("smoke_test::rejects_handshake_with_unresolvable_host",
                   rejects_handshake_with_unresolvable_host)

}  // namespace tavrik_wsbridge::smoke_test
