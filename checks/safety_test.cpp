// The bridge's controls for running in public, each over real sockets: the handshake's time
// limit, connection limits, the idle time limit, the client's datagram rate, rate-limited
// warnings, allowed origins, connect tokens, the destination policy, and reloading.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_check.hpp"
#include "bridge/admission/access.hpp"
#include "bridge/admission/token.hpp"
#include "bridge_fixture.hpp"
#include "log.hpp"
#include "net/close_watch.hpp"
#include "protocol/handshake.hpp"
#include "smoke_test.hpp"
#include "temp_dir.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace bridge_fixture;
using namespace std::chrono_literals;
using Kind = checks::RecordingEvents::Kind;

using net::as_result;

// The hello of a client going to `host` with explicit ports, and as the text sent.
protocol::ClientHello hello_to(std::string host, std::uint16_t login, std::uint16_t world) {
  return {protocol::HANDSHAKE_VERSION, std::move(host), login, world};
}

std::string json_of(const protocol::ClientHello& hello) {
  auto json = hello.to_json();
  REQUIRE(json);
  return *json;
}

// Connects and upgrades with `target` and extra request headers; on a declined upgrade, the
// error names the response's status code.
asio::awaitable<Result<shim::WsClient>> upgrade_with(
    tcp::endpoint bridge, std::string target,
    std::vector<std::pair<http::field, std::string>> headers) {
  shim::WsClient ws(co_await asio::this_coro::executor);
  if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(bridge, as_result); ec) {
    co_return std::unexpected(net::error_of(ec));
  }
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [field, value] : headers) request.set(field, value);
  }));
  websocket::response_type response;
  const std::string host = fmt::format("{}", bridge);
  auto [ec] = co_await ws.async_handshake(response, host, target, as_result);
  if (ec) co_return error::fail("upgrade declined with status {}", response.result_int());
  co_return std::move(ws);
}

constexpr std::string_view KEY = "0123456789abcdef0123456789abcdef-check-key";
constexpr std::string_view OTHER_KEY = "fedcba9876543210fedcba9876543210-other-key";

std::string token_for(std::string_view secret, TokenClaims claims) {
  auto key = TokenKey::from_bytes(secret);
  REQUIRE(key);
  return mint_token(*key, claims);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> handshake_time_limit_closes_or_refuses() {
  checks::setup_logger();
  Config config;
  // Long enough for a client to finish its upgrade on a loaded machine: the cases after the
  // upgrade must meet the limit there.
  config.limits.handshake_timeout = 2s;
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  const std::string limit_text = "handshake timed out after 2 s";

  // Before the upgrade there is nobody to tell: the connection is shut.
  for (const std::string_view sent : {std::string_view(), std::string_view("GET / HTTP/1.1\r\n")}) {
    CAPTURE(sent);
    tcp::socket client(co_await asio::this_coro::executor);
    if (auto [ec] = co_await client.async_connect(bridge->address, as_result); ec) {
      co_return std::unexpected(net::error_of(ec));
    }
    const tcp::endpoint local = client.local_endpoint();
    co_await asio::async_write(client, asio::buffer(sent), as_result);
    std::array<char, 64> buffer{};
    auto read = co_await net::within(checks::WAIT_LIMIT,
                                     asio::async_read(client, asio::buffer(buffer), as_result));
    REQUIRE(read);
    CHECK(std::get<0>(*read) == asio::error::eof);
    const bool ended = co_await connection_ended(*bridge->events, local);
    REQUIRE(ended);
    CHECK(log_contains(fmt::format("[{}] connection ended: [{}] websocket handshake: {}", local,
                                   local, limit_text)));
  }

  // After it the client is told, whatever it is waiting on: its first message, the rest of a
  // first message sent in part, or a lookup that never ends.
  struct Case {
    std::string name;
    std::string sent;  // raw bytes after the upgrade
  };
  // A masked text frame announcing 50 bytes, of which 10 arrive.
  std::string partial = "\x81\xB2" + std::string("\x00\x00\x00\x00", 4) + std::string(10, 'x');
  // The whole hello for a host whose lookup never ends, as one masked frame (mask 0).
  const std::string stalling = json_of(hello_to("stall.test", 9000, 9001));
  std::string stalled_lookup = "\x81" + std::string(1, static_cast<char>(0x80 | stalling.size())) +
                               std::string("\x00\x00\x00\x00", 4) + stalling;
  const std::vector<Case> cases = {
      {"nothing", ""}, {"part of a frame", partial}, {"a lookup that never ends", stalled_lookup}};
  for (const Case& c : cases) {
    CAPTURE(c.name);
    auto ws = co_await smoke_test::connect_ws(bridge->address);
    if (!ws) co_return std::unexpected(ws.error());
    co_await asio::async_write(ws->next_layer(), asio::buffer(c.sent), as_result);
    const tcp::endpoint client = endpoint_of(*ws);
    const std::string error = co_await expect_refusal(*ws);
    CHECK(error == limit_text);
    const bool ended = co_await connection_ended(*bridge->events, client);
    REQUIRE(ended);
  }
  CHECK(bridge->events->count(Kind::refused) == cases.size());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> connection_limits_refuse_past_capacity() {
  checks::setup_logger();
  struct Case {
    std::uint32_t max_total;
    std::uint32_t max_per_ip;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {1, 0, "bridge at capacity (1 connections)"},
      {0, 1, "too many connections from 127.0.0.1"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.refusal);
    Config config;
    config.limits.max_connections = c.max_total;
    config.limits.max_connections_per_ip = c.max_per_ip;
    auto bridge = co_await smoke_test::start_bridge(config);
    if (!bridge) co_return std::unexpected(bridge.error());
    const auto hello = hello_to("127.0.0.1", 9000, 9001);

    auto first = co_await smoke_test::connect_ws(bridge->address);
    if (!first) co_return std::unexpected(first.error());
    const auto accepted = co_await greet_for_refusal(*first, hello);
    CHECK_FALSE(accepted);

    const std::string hello_text = json_of(hello);
    auto second = co_await connect_and_send(bridge->address, hello_text);
    if (!second) co_return std::unexpected(second.error());
    const tcp::endpoint second_client = endpoint_of(*second);
    const std::string refusal = co_await expect_refusal(*second);
    CHECK(refusal == c.refusal);
    const bool second_ended = co_await connection_ended(*bridge->events, second_client);
    REQUIRE(second_ended);

    // Counted until closed: once the first has gone, there is room again.
    const tcp::endpoint first_client = endpoint_of(*first);
    co_await first->async_close(websocket::close_code::normal, as_result);
    const bool first_ended = co_await connection_ended(*bridge->events, first_client);
    REQUIRE(first_ended);
    auto third = co_await smoke_test::connect_ws(bridge->address);
    if (!third) co_return std::unexpected(third.error());
    const auto third_refusal = co_await greet_for_refusal(*third, hello);
    CHECK_FALSE(third_refusal);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> idle_connections_are_closed_after_the_last_datagram() {
  checks::setup_logger();
  const auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  Config config;
  config.limits.idle_timeout = 300ms;
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto ws = co_await smoke_test::open_ws_with_handshake(bridge->address, "127.0.0.1", *login,
                                                        static_cast<std::uint16_t>(*login + 1));
  if (!ws) co_return std::unexpected(ws.error());
  const std::string peer = peer_of(*ws);
  const tcp::endpoint client = endpoint_of(*ws);

  // Round trips for longer than the limit keep the connection open.
  const auto payload = bytes_of("ping");
  const auto frame = make_frame(*login, payload);
  const auto busy_until = net::Clock::now() + 3 * config.limits.idle_timeout;
  std::size_t trips = 0;
  while (net::Clock::now() < busy_until) {
    co_await ws->async_write(asio::buffer(frame), as_result);
    auto echo = co_await next_message(*ws);
    REQUIRE(echo);
    REQUIRE_FALSE(echo->ended());
    ++trips;
  }
  CHECK(trips > 0);

  // Then silence: a close frame with code 1000, well after the last datagram.
  auto close = co_await next_message(*ws);
  REQUIRE(close);
  CHECK(close->closed_by_peer());
  CHECK(close->reason.code == websocket::close_code::normal);
  CHECK(close->reason.reason == "idle timeout");
  const bool ended = co_await connection_ended(*bridge->events, client);
  REQUIRE(ended);
  CHECK(log_contains(fmt::format("{} no datagram for 0.3 s; closing (idle timeout)", peer)));
  CHECK(log_contains(fmt::format("{} connection closed", peer)));
  const auto& records = bridge->events->records();
  std::optional<net::Clock::time_point> last_datagram;
  std::optional<net::Clock::time_point> end;
  for (const auto& record : records) {
    if (record.kind == Kind::relayed) last_datagram = record.at;
    if (record.kind == Kind::ended) {
      end = record.at;
      CHECK(record.end == End::idle);
    }
  }
  REQUIRE(last_datagram);
  REQUIRE(end);
  CHECK(*end - *last_datagram >= config.limits.idle_timeout);
  co_return Result<void>{};
}

// A frame the WebSocket layer refuses (here one the client left unmasked) is answered with a
// close frame; a client that then keeps the TCP connection open does not hold the connection,
// its UDP socket and its place: the bridge closes it after the closing grace.
asio::awaitable<Result<void>> a_refused_frame_ends_the_connection_though_the_client_stays() {
  checks::setup_logger();
  const auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  // Named first: g++ 12 copies a temporary made inside a co_await expression bit for bit,
  // which breaks the inline buffer of the configuration's short strings.
  Config config;
  auto bridge = co_await smoke_test::start_bridge(std::move(config));
  if (!bridge) co_return std::unexpected(bridge.error());
  auto ws = co_await smoke_test::open_ws_with_handshake(bridge->address, "127.0.0.1", *login,
                                                        static_cast<std::uint16_t>(*login + 1));
  if (!ws) co_return std::unexpected(ws.error());
  const tcp::endpoint client = endpoint_of(*ws);

  // An unmasked binary frame of one byte, written beneath the client's WebSocket layer.
  const std::string unmasked = "\x82\x01x";
  auto [write_ec, written] =
      co_await asio::async_write(ws->next_layer(), asio::buffer(unmasked), as_result);
  REQUIRE_FALSE(write_ec);

  // Read what comes back, never closing: the close frame, then the end of the connection.
  std::string received;
  const auto read_to_end = [&]() -> asio::awaitable<boost::system::error_code> {
    std::array<char, 256> chunk{};
    for (;;) {
      auto [ec, n] = co_await ws->next_layer().async_read_some(asio::buffer(chunk), as_result);
      received.append(chunk.data(), n);
      if (ec) co_return ec;
    }
  };
  auto ended_with = co_await net::within(checks::WAIT_LIMIT + net::CLOSING_GRACE, read_to_end());
  REQUIRE(ended_with);
  CHECK((*ended_with == asio::error::eof || *ended_with == asio::error::connection_reset));
  // 0x88: a close frame; its code, 1002, is a protocol error.
  REQUIRE(received.size() >= 4);
  CHECK(static_cast<unsigned char>(received[0]) == 0x88);
  CHECK(static_cast<unsigned char>(received[2]) == 0x03);
  CHECK(static_cast<unsigned char>(received[3]) == 0xEA);
  const bool ended = co_await connection_ended(*bridge->events, client);
  REQUIRE(ended);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> client_datagram_rate_is_bounded() {
  checks::setup_logger();
  const auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  Config config;
  config.limits.max_datagram_rate = 2;
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto ws = co_await smoke_test::open_ws_with_handshake(bridge->address, "127.0.0.1", *login,
                                                        static_cast<std::uint16_t>(*login + 1));
  if (!ws) co_return std::unexpected(ws.error());

  constexpr std::size_t SENT = 20;
  const auto frame = make_frame(*login, bytes_of("burst"));
  for (std::size_t i = 0; i < SENT; ++i) co_await ws->async_write(asio::buffer(frame), as_result);
  const std::function<bool()> all_seen = [&] {
    std::size_t seen = 0;
    for (const auto& record : bridge->events->records()) {
      if ((record.kind == Kind::relayed && record.direction == Direction::to_server) ||
          (record.kind == Kind::dropped && record.drop == Drop::rate)) {
        ++seen;
      }
    }
    return seen == SENT;
  };
  const bool counted = co_await bridge->events->wait_until(all_seen);
  REQUIRE(counted);
  const std::size_t dropped = bridge->events->count(Kind::dropped);
  CHECK(dropped >= SENT / 2);
  CHECK(dropped < SENT);
  CHECK(log_contains("dropping datagrams over the rate limit of 2/s"));

  // The connection goes on, and what the server sends back is never limited.
  const std::size_t passed = SENT - dropped;
  for (std::size_t i = 0; i < passed; ++i) {
    auto echo = co_await next_message(*ws);
    REQUIRE(echo);
    REQUIRE_FALSE(echo->ended());
  }
  CHECK(bridge->events->count(Kind::ended) == 0);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> warnings_a_sender_can_trigger_are_rate_limited() {
  checks::setup_logger();
  auto bridge = co_await smoke_test::start_bridge(1);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto ws = co_await smoke_test::open_ws_with_handshake(bridge->address, "127.0.0.1", 9000, 9001);
  if (!ws) co_return std::unexpected(ws.error());
  const bool routed = co_await bridge->events->wait_for(Kind::routed);
  REQUIRE(routed);
  const std::uint16_t relay_port = bridge->events->records().back().relay_port;

  // A stream of datagrams at the relay port from a port that is not the route's.
  auto stranger = co_await bind_udp();
  if (!stranger) co_return std::unexpected(stranger.error());
  constexpr std::size_t SENT = 100;
  const auto started = net::Clock::now();
  const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), relay_port);
  for (std::size_t i = 0; i < SENT; ++i) {
    co_await stranger->async_send_to(asio::buffer(std::string_view("spoof")), relay, as_result);
  }
  const bool dropped = co_await bridge->events->wait_for(Kind::dropped, SENT);
  REQUIRE(dropped);
  const auto elapsed = net::Clock::now() - started;
  const std::size_t records =
      occurrences(log::capture::peek(), "source port not on allowlist (login=9000, world=9001)");
  // The first at once, then at most one a second.
  CHECK(records >= 1);
  CHECK(records <=
        1 + static_cast<std::size_t>(std::chrono::ceil<std::chrono::seconds>(elapsed).count()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> origins_outside_the_list_get_403() {
  checks::setup_logger();
  Config config;
  config.admission.allowed_origins = {"https://game.example.org"};
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  struct Case {
    std::optional<std::string> origin;
    bool upgraded;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},  // native clients send no Origin
      {"https://game.example.org", true},
      {"HTTPS://GAME.EXAMPLE.ORG", true},
      {"https://evil.example", false},
      {"https://game.example.org.evil.example", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.origin);
    std::vector<std::pair<http::field, std::string>> headers;
    if (c.origin) headers.emplace_back(http::field::origin, *c.origin);
    auto ws = co_await upgrade_with(bridge->address, "/", headers);
    if (c.upgraded) {
      REQUIRE(ws);
    } else {
      REQUIRE_FALSE(ws);
      CHECK(ws.error().message() == "upgrade declined with status 403");
      const bool logged = co_await checks::logged(
          fmt::format("connection ended: origin {} not allowed", *c.origin));
      CHECK(logged);
    }
  }
  const auto& records = bridge->events->records();
  CHECK(std::ranges::count_if(
            records, [](const auto& record) { return record.refusal == Refusal::origin; }) == 3);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> connect_tokens_are_required_and_checked() {
  checks::setup_logger();
  const checks::TempDir dir;
  Config config;
  config.admission.token_key = dir.file("token.key", std::string(KEY) + "\n");
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());

  const TokenClaims good{.host = "localhost",
                         .login_port = 9000,
                         .world_port = 9001,
                         .exp = unix_now() + 60,
                         .nbf = std::nullopt,
                         .ip = std::nullopt};
  TokenClaims expired = good;
  expired.exp = unix_now() - 3600;
  TokenClaims other_port = good;
  other_port.login_port = 9002;
  other_port.world_port = 9003;
  TokenClaims other_client = good;
  other_client.ip = asio::ip::make_address("192.0.2.1");
  TokenClaims this_client = good;
  this_client.ip = asio::ip::make_address("127.0.0.1");

  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> bearer;
    std::optional<std::string> refusal;  // nullopt: accepted
  };
  const std::vector<Case> cases = {
      {"in the query", "/?token=" + token_for(KEY, good), std::nullopt, std::nullopt},
      {"after another parameter", "/play?room=1&token=" + token_for(KEY, good), std::nullopt,
       std::nullopt},
      {"in the header", "/", "Bearer " + token_for(KEY, good), std::nullopt},
      {"naming this client", "/?token=" + token_for(KEY, this_client), std::nullopt, std::nullopt},
      {"none", "/", std::nullopt, "missing token"},
      {"expired", "/?token=" + token_for(KEY, expired), std::nullopt, "token expired"},
      {"other key", "/?token=" + token_for(OTHER_KEY, good), std::nullopt,
       "token signature invalid"},
      {"other ports", "/?token=" + token_for(KEY, other_port), std::nullopt,
       "token does not match the handshake"},
      {"other client", "/", "Bearer " + token_for(KEY, other_client),
       "token does not match the handshake"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    std::vector<std::pair<http::field, std::string>> headers;
    if (c.bearer) headers.emplace_back(http::field::authorization, *c.bearer);
    auto ws = co_await upgrade_with(bridge->address, c.target, headers);
    if (!ws) co_return std::unexpected(ws.error());
    const std::size_t lookups_before = bridge->resolver->looked_up().size();
    const auto refusal = co_await greet_for_refusal(*ws, hello_to("localhost", 9000, 9001));
    CHECK(refusal == c.refusal);
    // A refused token costs no lookup.
    const std::size_t lookups = bridge->resolver->looked_up().size() - lookups_before;
    CHECK(lookups == (c.refusal ? 0u : 1u));
  }
  // The token never reaches the log.
  CHECK_FALSE(log_contains(token_for(KEY, good).substr(0, 40)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> destination_policy_refuses_what_no_rule_allows() {
  checks::setup_logger();
  struct Case {
    std::vector<std::string> rules;
    std::string host;
    std::uint16_t login;
    std::uint16_t world;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1:9000-9001"}, "127.0.0.1", 9000, 9001, std::nullopt},
      {{"127.0.0.0/8:9000-9001"}, "localhost", 9000, 9001, std::nullopt},
      {{"localhost:9000-9001"}, "localhost", 9000, 9001, std::nullopt},
      {{"127.0.0.1:9000-9001"},
       "127.0.0.1",
       9001,
       9002,
       "destination 127.0.0.1 ports 9001/9002 not allowed"},
      {{"127.0.0.1:9000", "127.0.0.1:9001"},
       "127.0.0.1",
       9000,
       9001,
       "destination 127.0.0.1 ports 9000/9001 not allowed"},
      {{"10.0.0.0/8:9000-9001"},
       "127.0.0.1",
       9000,
       9001,
       "destination 127.0.0.1 ports 9000/9001 not allowed"},
      // Without rules everything is allowed but the ranges nobody should reach by accident.
      {{}, "127.0.0.1", 9000, 9001, std::nullopt},
      {{}, "0.0.0.0", 9000, 9001, "destination 0.0.0.0 ports 9000/9001 not allowed"},
      {{}, "[::]", 9000, 9001, "destination :: ports 9000/9001 not allowed"},
      {{}, "169.254.169.254", 80, 81, "destination 169.254.169.254 ports 80/81 not allowed"},
      {{},
       "::ffff:169.254.169.254",
       80,
       81,
       "destination ::ffff:169.254.169.254 ports 80/81 not allowed"},
      {{}, "224.0.0.1", 9000, 9001, "destination 224.0.0.1 ports 9000/9001 not allowed"},
      {{},
       "255.255.255.255",
       9000,
       9001,
       "destination 255.255.255.255 ports 9000/9001 not allowed"},
      {{"169.254.169.254:80-81"}, "169.254.169.254", 80, 81, std::nullopt},
      // An IPv6 form that a translator or a tunnel takes to such an address is refused as it is.
      {{}, "64:ff9b::a9fe:a9fe", 80, 81, "destination 64:ff9b::a9fe:a9fe ports 80/81 not allowed"},
      {{"[::/0]:1-65535"},
       "2002:a9fe:a9fe::1",
       80,
       81,
       "destination 2002:a9fe:a9fe::1 ports 80/81 not allowed"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.rules, c.host, c.login);
    Config config;
    for (const auto& text : c.rules) {
      auto rule = parse_allow_rule(text);
      REQUIRE(rule);
      config.admission.allow.push_back(std::move(*rule));
    }
    auto bridge = co_await smoke_test::start_bridge(config);
    if (!bridge) co_return std::unexpected(bridge.error());
    auto ws = co_await smoke_test::connect_ws(bridge->address);
    if (!ws) co_return std::unexpected(ws.error());
    const auto refusal = co_await greet_for_refusal(*ws, hello_to(c.host, c.login, c.world));
    CHECK(refusal == c.refusal);
    if (c.refusal) {
      const bool counted = co_await bridge->events->wait_for(Kind::refused);
      REQUIRE(counted);
      CHECK(bridge->events->records().back().refusal == Refusal::policy);
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> reload_takes_new_settings_or_keeps_the_old() {
  checks::setup_logger();
  const checks::TempDir dir;
  const auto key_file = dir.file("token.key", KEY);
  Config config;
  config.listener.listen = tcp::endpoint(asio::ip::make_address("0.0.0.0"), 8080);
  config.admission.token_key = key_file;
  checks::FixedResolver resolver;
  auto access = co_await Access::load(config, resolver);
  if (!access) co_return std::unexpected(access.error());
  // Reachable from other hosts and no rule: the operator is warned.
  CHECK(
      log_contains("no --allow rule: anyone who can connect to 0.0.0.0:8080 can make this "
                   "bridge send UDP to any address it can reach"));

  const TokenClaims claims{.host = "h",
                           .login_port = 1,
                           .world_port = std::nullopt,
                           .exp = unix_now() + 60,
                           .nbf = std::nullopt,
                           .ip = std::nullopt};
  const std::string old_token = token_for(KEY, claims);
  const std::string new_token = token_for(OTHER_KEY, claims);
  const auto verifies = [&](const std::string& token) {
    const auto key = (*access)->token_key();
    REQUIRE(key);
    return verify_token(token, *key, std::chrono::system_clock::now()).has_value();
  };
  const auto before = (*access)->token_key();
  CHECK(verifies(old_token));

  // A key file that no longer holds a usable key: the old key stays.
  dir.file("token.key", "short");
  auto failed = co_await (*access)->reload(resolver);
  REQUIRE_FALSE(failed);
  CHECK_THAT(fmt::format("{:#}", failed.error()), Catch::Contains("fewer than 32 bytes"));
  CHECK(verifies(old_token));

  dir.file("token.key", OTHER_KEY);
  auto reloaded = co_await (*access)->reload(resolver);
  REQUIRE(reloaded);
  CHECK(verifies(new_token));
  CHECK_FALSE(verifies(old_token));
  // A connection that started before keeps the key it started with.
  CHECK(verify_token(old_token, *before, std::chrono::system_clock::now()));
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("bridge::tests::handshake_time_limit_closes_or_refuses",
                   handshake_time_limit_closes_or_refuses)
TAVRIK_ASYNC_CHECK("bridge::tests::connection_limits_refuse_past_capacity",
                   connection_limits_refuse_past_capacity)
TAVRIK_ASYNC_CHECK("bridge::tests::idle_connections_are_closed_after_the_last_datagram",
                   idle_connections_are_closed_after_the_last_datagram)
TAVRIK_ASYNC_CHECK("bridge::tests::a_refused_frame_ends_the_connection_though_the_client_stays",
                   a_refused_frame_ends_the_connection_though_the_client_stays)
TAVRIK_ASYNC_CHECK("bridge::tests::client_datagram_rate_is_bounded",
                   client_datagram_rate_is_bounded)
TAVRIK_ASYNC_CHECK("bridge::tests::warnings_a_sender_can_trigger_are_rate_limited",
                   warnings_a_sender_can_trigger_are_rate_limited)
TAVRIK_ASYNC_CHECK("bridge::tests::origins_outside_the_list_get_403",
                   origins_outside_the_list_get_403)
TAVRIK_ASYNC_CHECK("bridge::tests::connect_tokens_are_required_and_checked",
                   connect_tokens_are_required_and_checked)
TAVRIK_ASYNC_CHECK("bridge::tests::destination_policy_refuses_what_no_rule_allows",
                   destination_policy_refuses_what_no_rule_allows)
TAVRIK_ASYNC_CHECK("bridge::tests::reload_takes_new_settings_or_keeps_the_old",
                   reload_takes_new_settings_or_keeps_the_old)

}  // namespace tavrik_wsbridge::bridge
