// The bridge driven by hand: refusals, accepted routes, the relay's checks and endings.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "async_check.hpp"
#include "bridge_fixture.hpp"
#include "protocol/frame.hpp"
#include "protocol/handshake.hpp"
#include "log.hpp"
#include "smoke_test.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace bridge_fixture;
using smoke_test::nothrow;

std::string peer_of(const WsStream& ws) {
  return fmt::format("[{}]", ws.next_layer().local_endpoint());
}

bool log_contains(std::string_view text) {
  return log::capture::peek().find(text) != std::string::npos;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(nothrow);
}

// Reads the refusing reply and the close that must follow it; returns the reply's error.
asio::awaitable<std::string> expect_refusal(WsStream& ws) {
  auto reply = co_await next_message(ws);
  REQUIRE(reply);
  REQUIRE_FALSE(reply->ended());
  REQUIRE(reply->text);
  auto hello = protocol::ServerHello::from_json(reply->data);
  REQUIRE(hello);
  CHECK_FALSE(hello->ok);
  CHECK_FALSE(hello->ip);
  REQUIRE(hello->error);
  auto close = co_await next_message(ws);
  REQUIRE(close);
  CHECK(close->closed_by_peer());
  CHECK(close->reason.code == websocket::close_code::none);
  co_return *hello->error;
}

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
  };
  for (const Case& c : cases) {
    CAPTURE(c.first);
    auto bridge = co_await smoke_test::start_bridge(c.offset);
    if (!bridge) co_return std::unexpected(bridge.error());
    auto ws = co_await connect_and_send(*bridge, c.first, c.text);
    if (!ws) co_return std::unexpected(ws.error());
    const std::string peer = peer_of(*ws);
    const std::string error = co_await expect_refusal(*ws);
    if (c.error.ends_with("…")) {
      CHECK(error.starts_with(c.error.substr(0, c.error.size() - std::string("…").size())));
    } else {
      CHECK(error == c.error);
    }
    co_await pause(std::chrono::milliseconds(20));
    CHECK(log_contains(fmt::format("{} connection ended: {}", peer, error)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> refuses_a_control_frame_first() {
  checks::setup_logger();
  auto bridge = co_await smoke_test::start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());

  auto pinged = co_await smoke_test::connect_ws(*bridge);
  if (!pinged) co_return std::unexpected(pinged.error());
  bool pong_seen = false;
  pinged->control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong_seen = payload == "hi";
  });
  co_await pinged->async_ping(websocket::ping_data("hi"), nothrow);
  const std::string ping_refusal = co_await expect_refusal(*pinged);
  CHECK(ping_refusal == "unexpected ws frame during handshake: Ping([104, 105])");
  CHECK(pong_seen);

  auto ponged = co_await smoke_test::connect_ws(*bridge);
  if (!ponged) co_return std::unexpected(ponged.error());
  co_await ponged->async_pong(websocket::ping_data(""), nothrow);
  const std::string pong_refusal = co_await expect_refusal(*ponged);
  CHECK(pong_refusal == "unexpected ws frame during handshake: Pong([])");

  // A close first is answered by the close handshake; the refusal has nowhere to go.
  auto closed = co_await smoke_test::connect_ws(*bridge);
  if (!closed) co_return std::unexpected(closed.error());
  const std::string peer = peer_of(*closed);
  co_await closed->async_close(websocket::close_code::normal, nothrow);
  co_await pause(std::chrono::milliseconds(20));
  CHECK(log_contains(
      fmt::format("{} connection ended: unexpected ws frame during handshake: Close(", peer)));

  // A client that sends nothing gets nothing and keeps its connection.
  auto silent = co_await smoke_test::connect_ws(*bridge);
  if (!silent) co_return std::unexpected(silent.error());
  const auto nothing = co_await next_message(*silent, std::chrono::milliseconds(200));
  CHECK_FALSE(nothing);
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
      {1, R"({"v":1,"host":"localhost","login_port":9000})", "127.0.0.1", 9001},
      {1, R"({"v":1,"host":"::1","login_port":9000,"world_port":9100})", "::1", 9100},
  };
  for (const Case& c : cases) {
    CAPTURE(c.hello);
    auto bridge = co_await smoke_test::start_bridge(c.offset);
    if (!bridge) co_return std::unexpected(bridge.error());
    auto ws = co_await connect_and_send(*bridge, c.hello);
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
  tcp::endpoint bridge;
  udp::socket login;
  udp::socket world;
  WsStream ws;
  std::string peer;
};

asio::awaitable<Result<std::unique_ptr<Relay>>> open_relay(
    const smoke_test::Shutdown* shutdown = nullptr) {
  auto bridge = co_await smoke_test::start_bridge(1, shutdown);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto login = co_await bind_udp();
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await bind_udp();
  if (!world) co_return std::unexpected(world.error());
  auto ws = co_await smoke_test::open_ws_with_handshake(*bridge, "127.0.0.1", port_of(*login),
                                                        port_of(*world));
  if (!ws) co_return std::unexpected(ws.error());
  std::string peer = peer_of(*ws);
  co_return std::make_unique<Relay>(
      Relay{*bridge, std::move(*login), std::move(*world), std::move(*ws), std::move(peer)});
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
  co_await pause(std::chrono::milliseconds(20));
  CHECK(
      log_contains(fmt::format("{} dropping datagram from {}: source port not on allowlist "
                               "(login={}, world={})",
                               r.peer, stranger->local_endpoint(), login, world)));
  CHECK(log_contains(fmt::format(
      "{} dropping datagram from unexpected source ip 127.0.0.2: expected 127.0.0.1", r.peer)));

  struct Reply {
    udp::socket* from;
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

  // A datagram over the limit from ACE ends the connection.
  const std::vector<std::uint8_t> oversized(protocol::MAX_PACKET_BYTES + 1, 0x42);
  co_await r.login.async_send_to(asio::buffer(oversized), relay_socket, nothrow);
  auto end = co_await next_message(r.ws);
  REQUIRE(end);
  CHECK(end->ended());
  CHECK(log_contains(fmt::format(
      "{} connection ended: {} encode ws frame from {}: udp datagram 4097 bytes exceeds "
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
      {"payload over the limit", std::vector<std::uint8_t>(protocol::MAX_PACKET_BYTES + 3, 0), false,
       "decode ws frame: ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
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
      co_await pause(std::chrono::milliseconds(20));
      CHECK(log_contains(fmt::format("{} received ws close", r.peer)));
      CHECK(log_contains(fmt::format("{} connection closed", r.peer)));
      continue;
    }
    r.ws.text(c.text);
    co_await r.ws.async_write(asio::buffer(c.message), nothrow);
    auto end = co_await next_message(r.ws);
    REQUIRE(end);
    CHECK(end->ended());
    CHECK(log_contains(fmt::format("{} connection ended: {} {}", r.peer, r.peer, c.ending)));
    const auto leaked = co_await next_datagram(r.login, std::chrono::milliseconds(20));
    CHECK_FALSE(leaked);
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
      *bridge, fmt::format(R"({{"v":1,"host":"127.0.0.1","login_port":{}}})", login));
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
  co_await pause(std::chrono::milliseconds(20));

  tcp::socket late(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await late.async_connect(r.bridge, nothrow);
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
  auto second = co_await smoke_test::open_ws_with_handshake(r.bridge, "127.0.0.1", port_of(r.login),
                                                            port_of(r.world));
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

std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Out of descriptors, every accept fails at once until one is freed. The loop must wait
// between attempts instead of spinning and flooding the log, and serve the waiting client
// once descriptors are back.
asio::awaitable<Result<void>> accept_failures_back_off_and_recover() {
  checks::setup_logger();
  auto bridge = co_await smoke_test::start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());
  const auto executor = co_await asio::this_coro::executor;

  tcp::socket client(executor);
  boost::system::error_code connect_ec;
  {
    // Room for the client's own socket only: the bridge's accept has none left. No
    // assertion runs in here: the sanitizers' runtime needs descriptors of its own to
    // inspect memory, and reports nonsense without them.
    DescriptorsExhausted exhausted(1);
    std::tie(connect_ec) = co_await client.async_connect(*bridge, nothrow);
    co_await pause(std::chrono::milliseconds(500));
  }
  REQUIRE_FALSE(connect_ec);
  const auto failures = occurrences(log::capture::peek(), "accept failed: Too many open files");
  CHECK(failures >= 1);
  // Retrying at once gives tens of thousands in half a second.
  CHECK(failures <= 20);

  WsStream ws(std::move(client));
  auto [upgrade_ec] = co_await ws.async_handshake("127.0.0.1", "/", nothrow);
  CHECK_FALSE(upgrade_ec);
  co_return Result<void>{};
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
TAVRIK_ASYNC_CHECK("bridge::tests::accept_failures_back_off_and_recover",
                   accept_failures_back_off_and_recover)

}  // namespace
}  // namespace tavrik_wsbridge::bridge
