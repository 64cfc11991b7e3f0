// The bridge driven by hand: refusals, accepted routes, the relay's checks and endings.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "async_check.hpp"
#include "bridge/server.hpp"
#include "bridge/ws/listener.hpp"
#include "bridge/ws/ws_stream.hpp"
#include "bridge_fixture.hpp"
#include "log.hpp"
#include "net/accept.hpp"
#include "protocol/frame.hpp"
#include "protocol/handshake.hpp"
#include "smoke_test.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace bridge_fixture;
using smoke_test::nothrow;
using namespace std::string_literals;

using WsStream = shim::WsClient;
using Kind = checks::RecordingEvents::Kind;

asio::awaitable<Result<void>> refuses_bad_handshakes_with_reason_and_close() {
  checks::setup_logger();
  struct Case {
    std::int32_t offset;
    std::string first;
    bool text;
    std::string error;  // exact, or a prefix when it ends with "…"
  };
  const std::vector<Case> cases = {
      {1, "\x01\x02", false, "first ws frame must be a text JSON handshake, got binary"},
      {1, R"({"v":2,"host":"x","login_port":9000})", true,
       "unsupported handshake version 2 (server speaks v1)"},
      {1, R"({"v":1,"host":"","login_port":9000})", true, "handshake host is empty"},
      {1, R"({"v":1,"host":"x","login_port":0,"world_port":9001})", true,
       "handshake login_port must be non-zero"},
      {1, R"({"v":1,"host":"x","login_port":9000,"world_port":9000})", true,
       "handshake login_port and world_port must differ (got 9000 for both)"},
      {1, R"({"v":1,"host":"x","login_port":65535})", true,
       "derived world_port 65536 from login_port 65535 + offset 1 is out of range"},
      {-1, R"({"v":1,"host":"x","login_port":1})", true,
       "derived world_port 0 from login_port 1 + offset -1 is out of range"},
      {1, R"({"v":1,"login_port":9000})", true, "parse handshake JSON: missing field `host`"},
      {1, "not json", true, "parse handshake JSON: …"},
      {1, R"({"v":1,"host":"no-such-ace-host-anywher.invalid","login_port":9000})", true,
       "resolve host no-such-ace-host-anywher.invalid: …"},
      {1, R"({"v":1,"host":" ","login_port":9000})", true, "resolve host  : …"},
      // The whole host is what is looked up, NUL and all: no such host exists.
      {1, R"({"v":1,"host":"127.0.0.1\u0000.example.invalid","login_port":9000})", true,
       "resolve host 127.0.0.1\0.example.invalid: Host not found (authoritative)"s},
      {1, R"({"v":1,"host":"localhost\u0000.nothing.invalid","login_port":9000})", true,
       "resolve host localhost\0.nothing.invalid: Host not found (authoritative)"s},
  };
  for (const Case& c : cases) {
    CAPTURE(c.first);
    auto bridge = co_await smoke_test::start_bridge(c.offset);
    if (!bridge) co_return std::unexpected(bridge.error());
    auto ws = co_await connect_and_send(bridge->address, c.first, c.text);
    if (!ws) co_return std::unexpected(ws.error());
    const std::string peer = peer_of(*ws);
    const tcp::endpoint client = endpoint_of(*ws);
    const std::string error = co_await expect_refusal(*ws);
    if (c.error.ends_with("…")) {
      CHECK(error.starts_with(c.error.substr(0, c.error.size() - std::string("…").size())));
    } else {
      CHECK(error == c.error);
    }
    const bool ended = co_await connection_ended(*bridge->events, client);
    REQUIRE(ended);
    CHECK(log_contains(fmt::format("{} connection ended: {}", peer, log::printable(error))));
    // A client-chosen control character reaches the log only escaped.
    CHECK(log::capture::peek().find('\0') == std::string::npos);
    // Names with a control character are not looked up at all.
    for (const auto& name : bridge->resolver->looked_up())
      CHECK(name.find('\0') == std::string::npos);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> refuses_a_control_frame_first() {
  checks::setup_logger();
  auto bridge = co_await smoke_test::start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());

  auto pinged = co_await smoke_test::connect_ws(bridge->address);
  if (!pinged) co_return std::unexpected(pinged.error());
  bool pong_seen = false;
  pinged->control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong_seen = payload == "hi";
  });
  co_await pinged->async_ping(websocket::ping_data("hi"), nothrow);
  const std::string ping_refusal = co_await expect_refusal(*pinged);
  CHECK(ping_refusal == "unexpected ws frame during handshake: Ping([104, 105])");
  CHECK(pong_seen);

  auto ponged = co_await smoke_test::connect_ws(bridge->address);
  if (!ponged) co_return std::unexpected(ponged.error());
  co_await ponged->async_pong(websocket::ping_data(""), nothrow);
  const std::string pong_refusal = co_await expect_refusal(*ponged);
  CHECK(pong_refusal == "unexpected ws frame during handshake: Pong([])");

  // A close first is answered by the close handshake; the refusal has nowhere to go.
  auto closed = co_await smoke_test::connect_ws(bridge->address);
  if (!closed) co_return std::unexpected(closed.error());
  const std::string peer = peer_of(*closed);
  const tcp::endpoint client = endpoint_of(*closed);
  co_await closed->async_close(websocket::close_code::normal, nothrow);
  const bool ended = co_await connection_ended(*bridge->events, client);
  REQUIRE(ended);
  CHECK(log_contains(
      fmt::format("{} connection ended: unexpected ws frame during handshake: Close(", peer)));

  // A client that sends nothing gets nothing and keeps its connection.
  auto silent = co_await smoke_test::connect_ws(bridge->address);
  if (!silent) co_return std::unexpected(silent.error());
  const auto nothing = co_await next_message(*silent, std::chrono::milliseconds(200));
  CHECK_FALSE(nothing);

  // Once it goes away without a message, its connection ends.
  const std::string silent_peer = peer_of(*silent);
  const tcp::endpoint silent_client = endpoint_of(*silent);
  boost::beast::get_lowest_layer(*silent).close();
  const bool silent_ended = co_await connection_ended(*bridge->events, silent_client);
  REQUIRE(silent_ended);
  CHECK(log_contains(fmt::format("{} connection ended: ws closed before handshake", silent_peer)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> accepts_and_reports_the_route() {
  checks::setup_logger();
  struct Case {
    std::int32_t offset;
    std::string hello;
    std::string ip;
    std::uint16_t world_port;
  };
  const std::vector<Case> cases = {
      {1, R"({"v":1,"host":"127.0.0.1","login_port":9000})", "127.0.0.1", 9001},
      {0, R"({"v":1,"host":"127.0.0.1","login_port":9000})", "127.0.0.1", 9000},
      {-2, R"({"v":1,"host":"127.0.0.1","login_port":9000})", "127.0.0.1", 8998},
      {1, R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":0})", "127.0.0.1", 0},
      {1, R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":7})", "127.0.0.1", 7},
      // The resolver answers ::1 first: the IPv4 address is preferred.
      {1, R"({"v":1,"host":"localhost","login_port":9000})", "127.0.0.1", 9001},
      {1, R"({"v":1,"host":"v6only.test","login_port":9000})", "::1", 9001},
      {1, R"({"v":1,"host":"::1","login_port":9000,"world_port":9100})", "::1", 9100},
      // An IPv6 literal in the brackets of a socket address.
      {1, R"({"v":1,"host":"[::1]","login_port":9000,"world_port":9100})", "::1", 9100},
  };
  for (const Case& c : cases) {
    CAPTURE(c.hello);
    auto bridge = co_await smoke_test::start_bridge(c.offset);
    if (!bridge) co_return std::unexpected(bridge.error());
    auto ws = co_await connect_and_send(bridge->address, c.hello);
    if (!ws) co_return std::unexpected(ws.error());
    auto reply = co_await next_message(*ws);
    REQUIRE(reply);
    REQUIRE_FALSE(reply->ended());
    auto hello = protocol::ServerHello::from_json(reply->data);
    REQUIRE(hello);
    CHECK(hello->ok);
    CHECK(hello->ip == c.ip);
    CHECK(hello->login_port == 9000);
    CHECK(hello->world_port == c.world_port);
    CHECK_FALSE(hello->error);
  }
  co_return Result<void>{};
}

// A bridge, a handshaken connection and two sockets playing the ACE login and world ports.
struct Relay {
  smoke_test::BridgeUnderTest bridge;
  net::UdpSocket login;
  net::UdpSocket world;
  WsStream ws;
  std::string peer;
  tcp::endpoint client;
};

asio::awaitable<Result<std::unique_ptr<Relay>>> open_relay(
    const smoke_test::Shutdown* shutdown = nullptr) {
  auto bridge = co_await smoke_test::start_bridge(1, shutdown);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto login = co_await bind_udp();
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await bind_udp();
  if (!world) co_return std::unexpected(world.error());
  auto ws = co_await smoke_test::open_ws_with_handshake(bridge->address, "127.0.0.1",
                                                        port_of(*login), port_of(*world));
  if (!ws) co_return std::unexpected(ws.error());
  std::string peer = peer_of(*ws);
  const tcp::endpoint client = endpoint_of(*ws);
  co_return std::make_unique<Relay>(Relay{*bridge, std::move(*login), std::move(*world),
                                          std::move(*ws), std::move(peer), client});
}

asio::awaitable<Result<void>> relays_both_ports_and_checks_sources() {
  checks::setup_logger();
  auto relay = co_await open_relay();
  if (!relay) co_return std::unexpected(relay.error());
  Relay& r = **relay;
  const std::uint16_t login = port_of(r.login);
  const std::uint16_t world = port_of(r.world);

  // Client → ACE: each port reaches its own socket, from one relay socket; an empty frame
  // payload is an empty datagram; a ping in between changes nothing.
  co_await r.ws.async_write(asio::buffer(make_frame(world, bytes_of("to-world"))), nothrow);
  auto at_world = co_await next_datagram(r.world);
  REQUIRE(at_world);
  CHECK(at_world->bytes == bytes_of("to-world"));
  co_await r.ws.async_ping(websocket::ping_data("still there?"), nothrow);
  co_await r.ws.async_write(asio::buffer(make_frame(login, {})), nothrow);
  auto at_login = co_await next_datagram(r.login);
  REQUIRE(at_login);
  CHECK(at_login->bytes.empty());
  const udp::endpoint relay_socket = at_login->source;
  CHECK(at_world->source == relay_socket);

  // ACE → client: foreign sources are dropped, the connection goes on.
  auto stranger = co_await bind_udp();
  if (!stranger) co_return std::unexpected(stranger.error());
  co_await stranger->async_send_to(asio::buffer(std::string("from a foreign port")), relay_socket,
                                   nothrow);
  auto other_host = co_await bind_udp("127.0.0.2");
  if (!other_host) co_return std::unexpected(other_host.error());
  co_await other_host->async_send_to(asio::buffer(std::string("from a foreign host")), relay_socket,
                                     nothrow);
  const bool dropped = co_await r.bridge.events->wait_for(Kind::dropped, 2, r.client);
  REQUIRE(dropped);
  CHECK(
      log_contains(fmt::format("{} dropping datagram from {}: source port not on allowlist "
                               "(login={}, world={})",
                               r.peer, stranger->local_endpoint(), login, world)));
  // The second warning within a second is held back (a sender could otherwise fill the disk);
  // the drop itself is still reported.
  CHECK_FALSE(log_contains(fmt::format(
      "{} dropping datagram from unexpected source ip 127.0.0.2: expected 127.0.0.1", r.peer)));
  CHECK(r.bridge.events->count(Kind::dropped, r.client) == 2);

  struct Reply {
    net::UdpSocket* from;
    std::uint16_t port;
    std::size_t size;
  };
  for (const Reply reply : {Reply{&r.world, world, 3}, Reply{&r.login, login, 0},
                            Reply{&r.login, login, protocol::MAX_PACKET_BYTES}}) {
    CAPTURE(reply.port, reply.size);
    const std::vector<std::uint8_t> payload(reply.size, 0x42);
    co_await reply.from->async_send_to(asio::buffer(payload), relay_socket, nothrow);
    auto message = co_await next_message(r.ws);
    REQUIRE(message);
    REQUIRE_FALSE(message->ended());
    CHECK_FALSE(message->text);
    CHECK(message->data.size() == reply.size + 2);
    auto decoded = protocol::decode_frame(std::span(
        reinterpret_cast<const std::uint8_t*>(message->data.data()), message->data.size()));
    REQUIRE(decoded);
    CHECK(decoded->port == reply.port);
    CHECK(std::ranges::equal(decoded->payload, payload));
  }

  // Datagrams that queue up before the relay wakes are all relayed, in order, whichever port
  // each came from; a foreign one among them is dropped without ending the rest.
  const std::array<std::string_view, 4> burst{"burst-0", "burst-1", "burst-2", "burst-3"};
  for (std::size_t i = 0; i < burst.size(); ++i) {
    boost::system::error_code ignored;
    (i % 2 == 0 ? r.login : r.world).send_to(asio::buffer(burst[i]), relay_socket, 0, ignored);
    if (i == 1)
      stranger->send_to(asio::buffer(std::string("amid a burst")), relay_socket, 0, ignored);
  }
  for (std::size_t i = 0; i < burst.size(); ++i) {
    CAPTURE(i);
    auto message = co_await next_message(r.ws);
    REQUIRE(message);
    REQUIRE_FALSE(message->ended());
    auto decoded = protocol::decode_frame(std::span(
        reinterpret_cast<const std::uint8_t*>(message->data.data()), message->data.size()));
    REQUIRE(decoded);
    CHECK(decoded->port == (i % 2 == 0 ? login : world));
    CHECK(std::ranges::equal(decoded->payload, bytes_of(burst[i])));
  }
  CHECK(r.bridge.events->count(Kind::dropped, r.client) == 3);

  // A datagram over the limit from ACE ends the connection, named with the size it was sent
  // with (the relay takes only a frame's worth of it).
  const std::vector<std::uint8_t> oversized(5000, 0x42);
  co_await r.login.async_send_to(asio::buffer(oversized), relay_socket, nothrow);
  auto end = co_await next_message(r.ws);
  REQUIRE(end);
  CHECK(end->ended());
  CHECK(log_contains(fmt::format(
      "{} connection ended: {} encode ws frame from {}: udp datagram 5000 bytes exceeds "
      "MAX_PACKET_BYTES=4096",
      r.peer, r.peer, r.login.local_endpoint())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> relay_endings() {
  checks::setup_logger();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> message;  // binary unless text is set
    bool text;
    std::string ending;  // the logged error after "connection ended: [peer] ", or "closed"
  };
  const std::vector<Case> cases = {
      {"unknown port",
       {0xFF, 0xFF, 'n', 'o', 'p', 'e'},
       false,
       "ws frame destination port 65535 not on allowlist"},
      {"empty message",
       {},
       false,
       "decode ws frame: ws frame too short: 0 bytes (need at least 2 for port prefix)"},
      {"one byte",
       {0x23},
       false,
       "decode ws frame: ws frame too short: 1 bytes (need at least 2 for port prefix)"},
      {"payload over the limit", std::vector<std::uint8_t>(protocol::MAX_PACKET_BYTES + 3, 0),
       false, "decode ws frame: ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
      {"message over the read limit", std::vector<std::uint8_t>(MAX_WS_MESSAGE_BYTES + 1, 0), false,
       "ws read: "},
      {"text after the handshake", bytes_of(R"({"v":1,"host":"x","login_port":9000})"), true,
       "post-handshake non-binary ws frame is not part of the protocol"},
      {"client close", {}, false, "closed"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    auto relay = co_await open_relay();
    if (!relay) co_return std::unexpected(relay.error());
    Relay& r = **relay;
    if (c.ending == "closed") {
      co_await r.ws.async_close(websocket::close_code::normal, nothrow);
      const bool ended = co_await connection_ended(*r.bridge.events, r.client);
      REQUIRE(ended);
      CHECK(log_contains(fmt::format("{} received ws close", r.peer)));
      CHECK(log_contains(fmt::format("{} connection closed", r.peer)));
      continue;
    }
    r.ws.text(c.text);
    co_await r.ws.async_write(asio::buffer(c.message), nothrow);
    auto end = co_await next_message(r.ws);
    REQUIRE(end);
    CHECK(end->ended());
    const bool ended = co_await connection_ended(*r.bridge.events, r.client);
    REQUIRE(ended);
    CHECK(log_contains(fmt::format("{} connection ended: {} {}", r.peer, r.peer, c.ending)));
    // The relay is gone, and a datagram sent on loopback is queued at once: nothing leaked
    // if nothing is queued now.
    CHECK(nothing_queued(r.login));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> derives_world_port_with_negative_offset() {
  checks::setup_logger();
  auto world = co_await smoke_test::spawn_tagged_echo(smoke_test::WORLD_TAG);
  if (!world) co_return std::unexpected(world.error());
  REQUIRE(*world < 65535);
  auto bridge = co_await smoke_test::start_bridge(-1);
  if (!bridge) co_return std::unexpected(bridge.error());
  const std::uint16_t login = *world + 1;
  auto ws = co_await connect_and_send(
      bridge->address, fmt::format(R"({{"v":1,"host":"127.0.0.1","login_port":{}}})", login));
  if (!ws) co_return std::unexpected(ws.error());
  auto reply = co_await next_message(*ws);
  REQUIRE(reply);
  auto hello = protocol::ServerHello::from_json(reply->data);
  REQUIRE(hello);
  CHECK(hello->world_port == *world);
  co_await ws->async_write(asio::buffer(make_frame(*world, bytes_of("w"))), nothrow);
  auto echo = co_await next_message(*ws);
  REQUIRE(echo);
  REQUIRE_FALSE(echo->ended());
  CHECK(echo->data == std::string("\x00\x00\xBB"
                                  "w",
                                  4)
                          .replace(0, 2,
                                   std::string{static_cast<char>(*world >> 8),
                                               static_cast<char>(*world & 0xFF)}));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> connection_outlives_cancelled_accept_loop() {
  checks::setup_logger();
  auto shutdown = std::make_unique<smoke_test::Shutdown>(co_await asio::this_coro::executor);
  auto relay = co_await open_relay(shutdown.get());
  if (!relay) co_return std::unexpected(relay.error());
  Relay& r = **relay;
  shutdown.reset();
  const auto loop_ended = r.bridge.loop_ended;
  const std::function<bool()> loop_has_ended = [loop_ended] { return *loop_ended; };
  const bool stopped = co_await r.bridge.loop_signal->wait_until(loop_has_ended);
  REQUIRE(stopped);

  tcp::socket late(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await late.async_connect(r.bridge.address, nothrow);
  CHECK(connect_ec == asio::error::connection_refused);

  co_await r.ws.async_write(asio::buffer(make_frame(port_of(r.login), bytes_of("still"))), nothrow);
  auto datagram = co_await next_datagram(r.login);
  REQUIRE(datagram);
  CHECK(datagram->bytes == bytes_of("still"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> connections_get_their_own_relay_sockets() {
  checks::setup_logger();
  auto first = co_await open_relay();
  if (!first) co_return std::unexpected(first.error());
  Relay& r = **first;
  auto second = co_await smoke_test::open_ws_with_handshake(r.bridge.address, "127.0.0.1",
                                                            port_of(r.login), port_of(r.world));
  if (!second) co_return std::unexpected(second.error());
  co_await r.ws.async_write(asio::buffer(make_frame(port_of(r.login), bytes_of("1"))), nothrow);
  co_await second->async_write(asio::buffer(make_frame(port_of(r.login), bytes_of("2"))), nothrow);
  auto one = co_await next_datagram(r.login);
  auto two = co_await next_datagram(r.login);
  REQUIRE(one);
  REQUIRE(two);
  CHECK(one->source != two->source);
  // Each answer goes back over the connection whose relay socket it reached.
  co_await r.login.async_send_to(asio::buffer(std::string("to-2")),
                                 one->bytes == bytes_of("2") ? one->source : two->source, nothrow);
  auto message = co_await next_message(*second);
  REQUIRE(message);
  CHECK(message->data.substr(2) == "to-2");
  co_return Result<void>{};
}

// Reports, on the check's own thread, the thread each connection was routed on.
class RoutedOn final : public bridge::Events {
 public:
  explicit RoutedOn(asio::any_io_executor check) : check_(std::move(check)), signal_(check_) {}
  void routed(const bridge::Peer& peer, const Route& /*route*/,
              std::uint16_t /*relay_port*/) override {
    asio::post(check_, [this, peer = tcp::endpoint(peer.address, peer.port),
                        thread = std::this_thread::get_id()] {
      threads_[peer] = thread;
      signal_.notify();
    });
  }
  asio::awaitable<bool> wait_for(std::size_t count) {
    std::function<bool()> holds = [this, count] { return threads_.size() >= count; };
    co_return co_await signal_.wait_until(holds);
  }
  std::thread::id thread_of(const tcp::endpoint& peer) const { return threads_.at(peer); }

 private:
  asio::any_io_executor check_;
  checks::Signal signal_;
  std::map<tcp::endpoint, std::thread::id> threads_;
};

asio::awaitable<void> accept_until(const smoke_test::Shutdown& shutdown, net::TcpAcceptor listener,
                                   Config config, Services services,
                                   std::vector<asio::any_io_executor> executors) {
  using namespace asio::experimental::awaitable_operators;
  co_await (accept_loop(std::move(listener), std::move(config), std::move(services),
                        std::move(executors)) ||
            shutdown.wait());
}

// With connections handed to other contexts, each context's thread gets its turn, and a
// connection relays from the thread it was handed to.
asio::awaitable<Result<void>> connections_are_handed_to_each_context_in_turn() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  net::ContextPool workers(2);
  auto routed_on = std::make_shared<RoutedOn>(executor);
  auto listener = bind_listener(static_cast<asio::io_context&>(executor.context()),
                                tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!listener) co_return std::unexpected(listener.error());
  const auto address = listener->local_endpoint();
  auto echo_port = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!echo_port) co_return std::unexpected(echo_port.error());
  auto world_port = co_await smoke_test::spawn_tagged_echo(smoke_test::WORLD_TAG);
  if (!world_port) co_return std::unexpected(world_port.error());
  Config config;
  config.listener.listen = address;
  Services services{routed_on, std::make_shared<checks::FixedResolver>(), nullptr, nullptr};
  if (auto started = workers.start(); !started) co_return std::unexpected(started.error());
  {
    const smoke_test::Shutdown shutdown(executor);
    asio::co_spawn(executor,
                   accept_until(shutdown, std::move(*listener), config, services,
                                {workers.executor(0), workers.executor(1), executor}),
                   asio::detached);
    std::vector<WsStream> clients;
    for (int i = 0; i < 5; ++i) {
      auto ws = co_await smoke_test::open_ws_with_handshake(address, "127.0.0.1", *echo_port,
                                                            *world_port);
      if (!ws) co_return std::unexpected(ws.error());
      clients.push_back(std::move(*ws));
    }
    const bool all_routed = co_await routed_on->wait_for(clients.size());
    REQUIRE(all_routed);
    std::vector<std::thread::id> threads;
    for (auto& ws : clients) threads.push_back(routed_on->thread_of(endpoint_of(ws)));
    CHECK(threads[0] != threads[1]);
    CHECK(threads[0] != std::this_thread::get_id());
    CHECK(threads[1] != std::this_thread::get_id());
    CHECK(threads[2] == std::this_thread::get_id());
    CHECK(threads[3] == threads[0]);
    CHECK(threads[4] == threads[1]);
    // Every one of them relays, both ways.
    for (auto& ws : clients) {
      const auto payload = fmt::format("from {}", endpoint_of(ws).port());
      co_await ws.async_write(asio::buffer(make_frame(*echo_port, bytes_of(payload))), nothrow);
      auto echoed = co_await next_message(ws);
      REQUIRE(echoed);
      CHECK(echoed->data.substr(3) == payload);
    }
    for (auto& ws : clients) co_await ws.async_close(websocket::close_code::normal, nothrow);
  }
  workers.stop();
  co_return Result<void>{};
}

// Uses up this process's descriptors but `room`, until destroyed: the soft limit goes down to
// just above the highest open descriptor, and every free number below it is taken.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(int room) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1 + static_cast<rlim_t>(room);
    setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) held_.push_back(fd);
    for (int i = 0; i < room && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Out of descriptors, every accept fails at once until one is freed. The loop must wait
// between attempts instead of spinning and flooding the log, and serve the waiting client
// once descriptors are back. Without the pause, three failures come microseconds apart; with
// it, at least two pauses lie between the first and the third, however loaded the machine.
asio::awaitable<Result<void>> accept_failures_back_off_and_recover() {
  checks::setup_logger();
  auto bridge = co_await smoke_test::start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());
  const auto executor = co_await asio::this_coro::executor;

  tcp::socket client(executor);
  boost::system::error_code connect_ec;
  bool seen = false;
  {
    // Room for the client's own socket only: the bridge's accept has none left. No
    // assertion runs in here: the sanitizers' runtime needs descriptors of its own to
    // inspect memory, and reports nonsense without them.
    DescriptorsExhausted exhausted(1);
    std::tie(connect_ec) = co_await client.async_connect(bridge->address, nothrow);
    if (!connect_ec) seen = co_await bridge->events->wait_for(Kind::accept_failed, 3);
  }
  REQUIRE_FALSE(connect_ec);
  REQUIRE(seen);
  std::vector<net::Clock::time_point> failed_at;
  for (const auto& record : bridge->events->records()) {
    if (record.kind == Kind::accept_failed) failed_at.push_back(record.at);
  }
  CHECK(failed_at[2] - failed_at[0] >= 2 * net::ACCEPT_BACKOFF);
  CHECK(occurrences(log::capture::peek(), "accept failed: Too many open files") >= 3);

  WsStream ws(std::move(client));
  auto [upgrade_ec] = co_await ws.async_handshake("127.0.0.1", "/", nothrow);
  CHECK_FALSE(upgrade_ec);
  co_return Result<void>{};
}

// A WebSocket frame as the client sends it: masked, payload under 126 bytes.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  for (const auto byte : mask) frame.push_back(static_cast<char>(byte));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

// The next unmasked frame from the bridge, read off a raw socket; `held` keeps what was read
// beyond it.
asio::awaitable<std::optional<ServerFrame>> read_server_frame(tcp::socket& socket,
                                                              std::string& held) {
  const auto fill = [&](std::size_t bytes) -> asio::awaitable<bool> {
    while (held.size() < bytes) {
      std::array<char, 512> chunk{};
      auto read = co_await net::within(checks::WAIT_LIMIT,
                                       socket.async_read_some(asio::buffer(chunk), nothrow));
      if (!read || std::get<0>(*read)) co_return false;
      held.append(chunk.data(), std::get<1>(*read));
    }
    co_return true;
  };
  if (!co_await fill(2)) co_return std::nullopt;
  std::size_t length = static_cast<std::uint8_t>(held[1]) & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (!co_await fill(4)) co_return std::nullopt;
    length = (static_cast<std::size_t>(static_cast<std::uint8_t>(held[2])) << 8) |
             static_cast<std::uint8_t>(held[3]);
    header = 4;
  }
  if (!co_await fill(header + length)) co_return std::nullopt;
  ServerFrame frame{static_cast<std::uint8_t>(held[0] & 0x0F), held.substr(header, length)};
  held.erase(0, header + length);
  co_return frame;
}

// Clients may send their first frame in the same write as the upgrade request (a TCP segment
// holding both). The bridge must answer at once from what the upgrade already read: with its
// reply to a hello, and with its refusal (after the pong) to a ping.
asio::awaitable<Result<void>> answers_what_came_with_the_upgrade() {
  checks::setup_logger();
  constexpr std::uint8_t TEXT = 0x1;
  constexpr std::uint8_t PING = 0x9;
  constexpr std::uint8_t PONG = 0xA;
  struct Case {
    std::string name;
    std::string first_frame;
    std::vector<ServerFrame> expected;
  };
  const std::vector<Case> cases = {
      {"hello",
       client_frame(TEXT, R"({"v":1,"host":"127.0.0.1","login_port":9000})"),
       {{TEXT, R"({"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001})"}}},
      {"ping",
       client_frame(PING, "hi"),
       {{PONG, "hi"},
        {TEXT,
         R"json({"v":1,"ok":false,"error":"unexpected ws frame during handshake: Ping([104, 105])"})json"}}},
  };
  auto bridge = co_await smoke_test::start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());
  for (const Case& c : cases) {
    CAPTURE(c.name);
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(bridge->address, nothrow);
    REQUIRE_FALSE(connect_ec);
    const std::string upgrade_and_frame =
        fmt::format(
            "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            bridge->address) +
        c.first_frame;
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(upgrade_and_frame), nothrow);
    REQUIRE_FALSE(write_ec);

    std::string held;
    while (held.find("\r\n\r\n") == std::string::npos) {
      std::array<char, 512> chunk{};
      auto read = co_await net::within(checks::WAIT_LIMIT,
                                       socket.async_read_some(asio::buffer(chunk), nothrow));
      REQUIRE(read);
      REQUIRE_FALSE(std::get<0>(*read));
      held.append(chunk.data(), std::get<1>(*read));
    }
    CHECK(held.starts_with("HTTP/1.1 101"));
    held.erase(0, held.find("\r\n\r\n") + 4);
    for (const ServerFrame& expected : c.expected) {
      const auto frame = co_await read_server_frame(socket, held);
      REQUIRE(frame);
      CHECK(frame->opcode == expected.opcode);
      CHECK(frame->payload == expected.payload);
    }
  }
  co_return Result<void>{};
}

// An observer whose first call throws: the accept loop ends with the exception.
class ThrowingEvents final : public Events {
 public:
  void accepted(const bridge::Peer& /*peer*/) override {
    throw std::runtime_error("observer failed");
  }
};

asio::awaitable<void> connect_once(tcp::endpoint address, std::shared_ptr<tcp::socket> client) {
  co_await client->async_connect(address, nothrow);
}

// The program's run loop must report an accept loop that ends with an exception as a failure,
// not carry on without a listener and later exit as if all had gone well.
TEST_CASE("bridge::tests::serve_fails_when_the_accept_loop_throws") {
  log::init_for_checks();
  asio::io_context runtime(1);
  auto listener = bind_listener(runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  REQUIRE(listener);
  const auto address = listener->local_endpoint();
  auto client = std::make_shared<tcp::socket>(runtime);
  asio::co_spawn(runtime, connect_once(address, client), asio::detached);
  Config config;
  config.listener.listen = address;
  net::ContextPool no_workers(0);
  const auto served =
      serve(runtime, no_workers, std::move(*listener), config,
            Services{std::make_shared<ThrowingEvents>(), net::system_resolver(), nullptr, nullptr});
  REQUIRE_FALSE(served);
  CHECK(fmt::format("{:#}", served.error()) ==
        "accept loop stopped by an exception: observer failed");
}

TAVRIK_ASYNC_CHECK("bridge::tests::refuses_bad_handshakes_with_reason_and_close",
                   refuses_bad_handshakes_with_reason_and_close)
TAVRIK_ASYNC_CHECK("bridge::tests::refuses_a_control_frame_first", refuses_a_control_frame_first)
TAVRIK_ASYNC_CHECK("bridge::tests::accepts_and_reports_the_route", accepts_and_reports_the_route)
TAVRIK_ASYNC_CHECK("bridge::tests::relays_both_ports_and_checks_sources",
                   relays_both_ports_and_checks_sources)
TAVRIK_ASYNC_CHECK("bridge::tests::relay_endings", relay_endings)
TAVRIK_ASYNC_CHECK("bridge::tests::derives_world_port_with_negative_offset",
                   derives_world_port_with_negative_offset)
TAVRIK_ASYNC_CHECK("bridge::tests::connection_outlives_cancelled_accept_loop",
                   connection_outlives_cancelled_accept_loop)
TAVRIK_ASYNC_CHECK("bridge::tests::connections_get_their_own_relay_sockets",
                   connections_get_their_own_relay_sockets)
TAVRIK_ASYNC_CHECK("bridge::tests::connections_are_handed_to_each_context_in_turn",
                   connections_are_handed_to_each_context_in_turn)
TAVRIK_ASYNC_CHECK("bridge::tests::accept_failures_back_off_and_recover",
                   accept_failures_back_off_and_recover)
TAVRIK_ASYNC_CHECK("bridge::tests::answers_what_came_with_the_upgrade",
                   answers_what_came_with_the_upgrade)

}  // namespace
}  // namespace tavrik_wsbridge::bridge
