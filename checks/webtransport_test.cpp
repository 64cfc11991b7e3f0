// The bridge over WebTransport, driven by the checks' own client on loopback: a session's round
// trip on both ports, messages by datagram and by stream each way, the messages and requests
// it refuses, the same refusal as over WebSocket, the drain and the idle limit, and the QUIC
// side's duties (Retry, the stream limits, what an address not yet proven gets).
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <catch2/catch.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_check.hpp"
#include "bridge/admission/token.hpp"
#include "bridge/webtransport/wt_listener.hpp"
#include "bridge/webtransport/wt_session.hpp"
#include "bridge_fixture.hpp"
#include "net/address.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/webtransport_server.hpp"
#include "net/tls_client.hpp"
#include "protocol/frame.hpp"
#include "protocol/h3_frame.hpp"
#include "protocol/handshake.hpp"
#include "shim/client.hpp"
#include "smoke_test.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"
#include "waits.hpp"
#include "webtransport_client.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace bridge_fixture;
using namespace std::chrono_literals;
using checks::Carrier;
using checks::WtClient;
using checks::WtClientOptions;
using checks::WtConnectionClose;
using Kind = checks::RecordingEvents::Kind;

// The bridge's certificate for 127.0.0.1, signed by the check's own authority; `extra_names`
// make it as large as a certificate with many names is.
struct WtPki {
  checks::TempDir dir;
  checks::TestAuthority authority{dir, "wt"};
  checks::TestAuthority::Leaf leaf;

  explicit WtPki(const std::vector<std::string>& extra_names = {}) {
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    names.insert(names.end(), extra_names.begin(), extra_names.end());
    leaf = authority.issue("bridge", names);
  }
};

// A bridge as the program runs one with --webtransport-listen: the wss:// listener and the
// WebTransport one sharing the same services. With `endpoint_options`, the WebTransport side is
// a QUIC endpoint with those options serving the listener's sessions (the listener sets its
// own).
struct WtBridge {
  smoke_test::BridgeUnderTest bridge;
  std::unique_ptr<WebTransportListener> listener;
  std::unique_ptr<net::quic::QuicEndpoint> endpoint;
  udp::endpoint address;
};

// (Arguments by reference, to objects the caller names: g++ 12 mishandles a temporary that owns
// resources inside a co_await expression.)
asio::awaitable<Result<WtBridge>> start_wt_bridge(
    const WtPki& pki, const Config& base,
    const std::optional<net::quic::EndpointOptions>& endpoint_options = std::nullopt) {
  const auto executor = co_await asio::this_coro::executor;
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  Config config = base;
  config.listener.tls = net::TlsFiles{pki.leaf.certificate_file, pki.leaf.key_file};
  config.listener.webtransport_listen = loopback;
  auto starting = smoke_test::start_bridge(config);
  auto bridge = co_await std::move(starting);
  if (!bridge) co_return std::unexpected(bridge.error());
  const auto shared = std::make_shared<const Config>(config);
  WtBridge started{std::move(*bridge), nullptr, nullptr, {}};
  if (!endpoint_options) {
    auto listener = WebTransportListener::open(executor, shared, started.bridge.services);
    if (!listener) co_return std::unexpected(listener.error());
    started.listener = std::move(*listener);
    started.listener->start();
    started.address = started.listener->local_endpoint();
    co_return started;
  }
  auto credentials = net::quic::QuicCredentials::load(pki.leaf.certificate_file.string(),
                                                      pki.leaf.key_file.string());
  if (!credentials) co_return std::unexpected(credentials.error());
  auto accept = [shared,
                 services = started.bridge.services](net::quic::QuicConnection& connection) {
    return net::quic::serve_webtransport(connection, [&](net::quic::WebTransportServer& server) {
      return open_webtransport_session(server.shared_from_this(), shared, services);
    });
  };
  auto endpoint = net::quic::QuicEndpoint::open(executor, loopback, *endpoint_options,
                                                std::move(*credentials), std::move(accept));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  started.endpoint = std::move(*endpoint);
  started.endpoint->start();
  started.address = started.endpoint->local_endpoint();
  co_return started;
}

WtClientOptions wt_client_options(const WtPki& pki, const udp::endpoint& bridge,
                                  std::string path = "/") {
  WtClientOptions options;
  options.server = bridge;
  options.ca_file = pki.authority.ca_file();
  options.path = std::move(path);
  return options;
}

asio::awaitable<Result<std::unique_ptr<WtClient>>> open_wt_client(const WtClientOptions& options) {
  co_return WtClient::open(co_await asio::this_coro::executor, options);
}

std::string hello_for(std::uint16_t login_port, std::optional<std::uint16_t> world_port = {}) {
  const protocol::ClientHello hello{protocol::HANDSHAKE_VERSION, "127.0.0.1", login_port,
                                    world_port};
  auto json = hello.to_json();
  REQUIRE(json);
  return *json;
}

// A session routed to `login_port` (and `world_port`): connected, greeted and accepted.
asio::awaitable<Result<std::unique_ptr<WtClient>>> open_wt_session(
    const WtClientOptions& options, std::uint16_t login_port,
    std::optional<std::uint16_t> world_port = {}) {
  auto client = co_await open_wt_client(options);
  if (!client) co_return std::unexpected(client.error());
  auto status = co_await (*client)->connect();
  if (!status) co_return std::unexpected(status.error());
  if (*status != 200) co_return error::fail("CONNECT answered {}", *status);
  const auto text = hello_for(login_port, world_port);
  auto reply = co_await (*client)->hello(text);
  if (!reply) co_return std::unexpected(reply.error());
  auto hello = protocol::ServerHello::from_json(*reply);
  if (!hello) co_return std::unexpected(hello.error());
  if (!hello->ok) co_return error::fail("the bridge refused the route: {}", *reply);
  co_return std::move(*client);
}

// A bridge with a WebTransport listener, a tagged echo as the login port behind it, and a
// session routed there: the opening most checks share.
struct WtEchoSession {
  std::uint16_t login = 0;
  WtBridge wt;
  WtClientOptions plain;
  std::unique_ptr<WtClient> client;
};

asio::awaitable<Result<WtEchoSession>> open_echo_session(
    const WtPki& pki, const Config& config,
    const std::optional<net::quic::EndpointOptions>& endpoint_options = std::nullopt) {
  auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  auto wt = co_await start_wt_bridge(pki, config, endpoint_options);
  if (!wt) co_return std::unexpected(wt.error());
  auto plain = wt_client_options(pki, wt->address);
  auto client = co_await open_wt_session(plain, *login);
  if (!client) co_return std::unexpected(client.error());
  co_return WtEchoSession{*login, std::move(*wt), std::move(plain), std::move(*client)};
}

// The client's address as the bridge's events name it.
tcp::endpoint wt_peer(const WtClient& client) {
  return {client.local_endpoint().address(), client.local_endpoint().port()};
}

std::vector<std::uint8_t> wt_payload(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(seed + i * 7);
  return payload;
}

// One message to `port` as a datagram and its echo from the tagged echo there.
asio::awaitable<bool> wt_echoes(WtClient& client, std::uint16_t port, std::uint8_t tag,
                                net::Clock::duration limit = checks::WAIT_LIMIT) {
  const auto body = bytes_of("ping");
  if (!client.send_datagram(make_frame(port, body))) co_return false;
  const auto echo = co_await client.next_message(limit);
  if (!echo) co_return false;
  auto decoded = protocol::decode_frame(echo->bytes);
  if (!decoded || decoded->port != port || decoded->payload.empty()) co_return false;
  const bool echoed =
      decoded->payload[0] == tag && std::ranges::equal(decoded->payload.subspan(1), body);
  co_return echoed;
}

bool closed_by_bridge_without_error(const std::optional<WtConnectionClose>& close) {
  return close && close->by == WtConnectionClose::By::peer && close->application &&
         close->code == protocol::H3_NO_ERROR;
}

// How the bridge reported the end of the client at `peer`, by the end's name.
std::string wt_end_of(const checks::RecordingEvents& events, const tcp::endpoint& peer) {
  const auto found = std::ranges::find_if(
      events.records(), [&](const auto& r) { return r.kind == Kind::ended && r.peer == peer; });
  if (found == events.records().end() || !found->end) return "not reported";
  return std::string(name_of(*found->end));
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> webtransport_round_trip_on_login_and_world_ports() {
  checks::setup_logger();
  const WtPki pki;
  auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await smoke_test::spawn_tagged_echo(smoke_test::WORLD_TAG);
  if (!world) co_return std::unexpected(world.error());
  const Config defaults;
  auto wt = co_await start_wt_bridge(pki, defaults);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);
  const bool listening = co_await checks::logged(fmt::format(
      "listening for WebTransport on {} (UDP), path /", net::endpoint_text(wt->address)));
  CHECK(listening);

  auto client = co_await open_wt_client(plain);
  if (!client) co_return std::unexpected(client.error());
  auto status = co_await (*client)->connect();
  if (!status) co_return std::unexpected(status.error());
  CHECK(*status == 200);
  const auto& fields = (*client)->response_fields();
  CHECK(std::ranges::count(fields, std::pair<std::string, std::string>(
                                       "sec-webtransport-http3-draft", "draft02")) == 1);

  const auto greeting = hello_for(*login, *world);
  auto reply = co_await (*client)->hello(greeting);
  if (!reply) co_return std::unexpected(reply.error());
  const auto hello = protocol::ServerHello::from_json(*reply);
  REQUIRE(hello);
  CHECK(*hello ==
        protocol::ServerHello::success(asio::ip::make_address("127.0.0.1"), *login, *world));
  // What a browser needs to hear before it opens a session; the bridge's control stream came
  // before its answer to the hello.
  REQUIRE((*client)->server_settings());
  const auto& settings = *(*client)->server_settings();
  const std::array<std::uint64_t, 3> wanted = {protocol::H3_SETTING_ENABLE_CONNECT_PROTOCOL,
                                               protocol::H3_SETTING_H3_DATAGRAM,
                                               protocol::H3_SETTING_ENABLE_WEBTRANSPORT};
  for (const auto id : wanted) {
    CAPTURE(id);
    CHECK(std::ranges::count(settings, protocol::H3Setting{id, 1}) == 1);
  }

  const std::array<std::pair<std::uint16_t, std::uint8_t>, 2> ports = {
      std::pair{*login, smoke_test::LOGIN_TAG}, std::pair{*world, smoke_test::WORLD_TAG}};
  for (const auto& [port, tag] : ports) {
    CAPTURE(port);
    const auto body = bytes_of("over webtransport");
    REQUIRE((*client)->send_datagram(make_frame(port, body)));
    const auto echo = co_await (*client)->next_message();
    REQUIRE(echo);
    CHECK(echo->carrier == Carrier::datagram);
    auto decoded = protocol::decode_frame(echo->bytes);
    REQUIRE(decoded);
    CHECK(decoded->port == port);
    REQUIRE_FALSE(decoded->payload.empty());
    CHECK(decoded->payload[0] == tag);
    CHECK(std::ranges::equal(decoded->payload.subspan(1), body));
  }
  const auto listed = wt->bridge.services.connections->snapshot();
  REQUIRE(listed.size() == 1);
  CHECK(listed.front().transport == Transport::webtransport);
  CHECK(wt->bridge.events->count(Kind::routed, wt_peer(**client)) == 1);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_large_messages_go_on_streams_both_ways() {
  checks::setup_logger();
  const WtPki pki;
  auto ace = co_await bind_udp();
  if (!ace) co_return std::unexpected(ace.error());
  const std::uint16_t port = port_of(*ace);
  const Config defaults;
  auto wt = co_await start_wt_bridge(pki, defaults);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);
  auto client = co_await open_wt_session(plain, port);
  if (!client) co_return std::unexpected(client.error());

  struct Size {
    const char* name;
    std::size_t payload;
    Carrier carrier;
  };
  // The largest datagram the bridge relays does not fit a QUIC packet: it goes on a stream of
  // its own each way; a small one goes as a datagram.
  const std::vector<Size> sizes = {{"largest", protocol::MAX_PACKET_BYTES, Carrier::stream},
                                   {"small", 40, Carrier::datagram}};
  for (const auto& size : sizes) {
    CAPTURE(size.name);
    const auto up = wt_payload(size.payload, 1);
    const auto message = make_frame(port, up);
    const auto sent = size.carrier == Carrier::stream ? (*client)->send_on_stream(message)
                                                      : (*client)->send_datagram(message);
    REQUIRE(sent);
    const auto received = co_await next_datagram(*ace);
    REQUIRE(received);
    CHECK(received->bytes == up);

    const auto down = wt_payload(size.payload, 2);
    boost::system::error_code ec;
    ace->send_to(asio::buffer(down), received->source, 0, ec);
    REQUIRE_FALSE(ec);
    const auto back = co_await (*client)->next_message();
    REQUIRE(back);
    CHECK(back->carrier == size.carrier);
    auto decoded = protocol::decode_frame(back->bytes);
    REQUIRE(decoded);
    CHECK(decoded->port == port);
    CHECK(std::ranges::equal(decoded->payload, down));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_burst_from_the_game_server_keeps_the_session() {
  checks::setup_logger();
  const WtPki pki;
  auto ace = co_await bind_udp();
  if (!ace) co_return std::unexpected(ace.error());
  const std::uint16_t port = port_of(*ace);
  const Config defaults;
  auto wt = co_await start_wt_bridge(pki, defaults);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);
  auto client = co_await open_wt_session(plain, port);
  if (!client) co_return std::unexpected(client.error());
  const auto hello = bytes_of("hello");
  REQUIRE((*client)->send_datagram(make_frame(port, hello)));
  const auto first = co_await next_datagram(*ace);
  REQUIRE(first);

  // The client's path stalls (it acknowledges nothing) while the game server sends far more
  // small datagrams than fit the congestion window: the bridge queues what its connection
  // holds, drops the rest (counted as client_queue) and packs the queue into full packets once
  // it may send. It once stopped writing in the middle of a packet when the queue was long,
  // and ngtcp2 then aborted the process on its next timer.
  (*client)->hold();
  // In rounds, each read by the bridge before the next comes, until the queue overflows (the
  // congestion window holds about ten packets, the queue 64 datagrams).
  const auto half_packet = wt_payload(500, 3);
  bool dropped = false;
  for (int round = 0; round < 40 && !dropped; ++round) {
    for (int i = 0; i < 20; ++i) {
      boost::system::error_code ec;
      ace->send_to(asio::buffer(half_packet), first->source, 0, ec);
      REQUIRE_FALSE(ec);
    }
    dropped = co_await wt->bridge.events->wait_for(Kind::dropped, 1, std::nullopt,
                                                   std::chrono::milliseconds(100));
  }
  REQUIRE(dropped);
  CHECK(wt->bridge.services.connections->totals_by_transport()[index_of(Transport::webtransport)]
            .traffic.dropped[index_of(Drop::client_queue)] > 0);
  // While nothing was acknowledged, the bridge sent what its congestion window allowed and
  // held the rest (its whole queue, 64, when it dropped; a probe timeout may have let a few
  // more go since): the client finds far fewer than the bridge took once it reads again.
  const auto& records = wt->bridge.events->records();
  const auto taken = std::ranges::count_if(records, [](const auto& record) {
    return record.kind == Kind::relayed && record.direction == Direction::to_client;
  });
  (*client)->release();
  const auto arrived = (*client)->messages_waiting();
  CAPTURE(taken, arrived);
  CHECK(arrived > 0);
  CHECK(static_cast<std::ptrdiff_t>(arrived) + 32 <= taken);
  const auto last = bytes_of("after the burst");
  boost::system::error_code ec;
  ace->send_to(asio::buffer(last), first->source, 0, ec);
  REQUIRE_FALSE(ec);
  std::size_t burst = 0;
  bool after = false;
  while (!after) {
    const auto message = co_await (*client)->next_message();
    if (!message) break;
    auto decoded = protocol::decode_frame(message->bytes);
    REQUIRE(decoded);
    if (std::ranges::equal(decoded->payload, last)) {
      after = true;
    } else {
      ++burst;
    }
  }
  CAPTURE(burst);
  // The last one may have been dropped with the burst's tail: a round trip after it must work.
  const auto again = bytes_of("still there");
  REQUIRE((*client)->send_datagram(make_frame(port, again)));
  const auto up = co_await next_datagram(*ace);
  REQUIRE(up);
  CHECK(up->bytes == again);
  ace->send_to(asio::buffer(again), up->source, 0, ec);
  REQUIRE_FALSE(ec);
  bool answered = false;
  while (!answered) {
    const auto message = co_await (*client)->next_message();
    if (!message) break;
    auto decoded = protocol::decode_frame(message->bytes);
    REQUIRE(decoded);
    answered = std::ranges::equal(decoded->payload, again);
  }
  CHECK(answered);
  CHECK(burst > 0);
  co_return Result<void>{};
}

struct WtEndingRow {
  const char* name;
  std::vector<std::uint8_t> message;
  Carrier carrier;
  std::uint32_t code;
  std::string reason;
  // The client ends the CONNECT stream when told, as browsers do; one that does not is left
  // to the bridge's own bound on the close.
  bool answers = true;
};

// Built outside the coroutine: g++ 12 cannot move an initializer list's array into a coroutine
// frame.
std::vector<WtEndingRow> wt_ending_rows(std::uint16_t login_port) {
  // One byte past the largest payload: encode_frame refuses it, so it is written by hand.
  std::vector<std::uint8_t> oversized = {static_cast<std::uint8_t>(login_port >> 8),
                                         static_cast<std::uint8_t>(login_port & 0xff)};
  const auto payload = wt_payload(protocol::MAX_PACKET_BYTES + 1, 3);
  oversized.insert(oversized.end(), payload.begin(), payload.end());
  const auto stray = make_frame(static_cast<std::uint16_t>(login_port + 2), bytes_of("x"));
  return {
      {"a port outside the route", stray, Carrier::datagram, WT_CLOSE_POLICY, "port not allowed"},
      {"a port outside the route, to a client that stays silent", stray, Carrier::datagram,
       WT_CLOSE_POLICY, "port not allowed", false},
      {"a payload over the largest", std::move(oversized), Carrier::stream, WT_CLOSE_PROTOCOL_ERROR,
       "malformed frame"},
      {"shorter than its port",
       {0x01},
       Carrier::datagram,
       WT_CLOSE_PROTOCOL_ERROR,
       "malformed frame"},
  };
}

asio::awaitable<Result<void>> webtransport_messages_that_end_the_session() {
  checks::setup_logger();
  const WtPki pki;
  auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  const Config defaults;
  auto wt = co_await start_wt_bridge(pki, defaults);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);
  auto& events = *wt->bridge.events;

  const auto rows = wt_ending_rows(*login);
  for (const auto& row : rows) {
    CAPTURE(row.name);
    auto options = plain;
    options.answer_session_close = row.answers;
    auto client = co_await open_wt_session(options, *login);
    if (!client) co_return std::unexpected(client.error());
    const auto sent = row.carrier == Carrier::stream ? (*client)->send_on_stream(row.message)
                                                     : (*client)->send_datagram(row.message);
    REQUIRE(sent);
    const auto closed = co_await (*client)->session_closed();
    REQUIRE(closed);
    CHECK(closed->capsule);
    CHECK(closed->code == row.code);
    CHECK(closed->reason == row.reason);
    // The session was the connection's only use: the connection ends with it.
    const auto ended = co_await (*client)->connection_closed();
    CHECK(closed_by_bridge_without_error(ended));
    const bool reported = co_await connection_ended(events, wt_peer(**client));
    REQUIRE(reported);
    CHECK(wt_end_of(events, wt_peer(**client)) == name_of(End::failed));
  }
  // Nothing of the refused messages reached the echo.
  CHECK(events.count(Kind::relayed) == 0);
  co_return Result<void>{};
}

struct WtRequestRow {
  const char* name;
  std::string path;
  std::optional<std::string> origin;
  unsigned status;
};

std::vector<WtRequestRow> wt_request_rows() {
  return {
      {"the path", "/play", std::nullopt, 200},
      {"the path with a query", "/play?room=1", "https://game.example.org", 200},
      {"an origin in another case", "/play", "HTTPS://GAME.EXAMPLE.ORG", 200},
      {"another path", "/other", std::nullopt, 404},
      {"the path's prefix", "/pla", std::nullopt, 404},
      {"the path under another", "/x/play", std::nullopt, 404},
  };
}

Config wt_gated_config() {
  Config config;
  config.listener.webtransport_path = "/play";
  config.admission.allowed_origins = {"https://game.example.org"};
  return config;
}

asio::awaitable<Result<void>> webtransport_requests_the_bridge_refuses() {
  checks::setup_logger();
  const WtPki pki;
  const Config config = wt_gated_config();
  auto wt = co_await start_wt_bridge(pki, config);
  if (!wt) co_return std::unexpected(wt.error());
  auto& events = *wt->bridge.events;

  const auto rows = wt_request_rows();
  for (const auto& row : rows) {
    CAPTURE(row.name);
    auto options = wt_client_options(pki, wt->address, row.path);
    options.origin = row.origin;
    auto client = co_await open_wt_client(options);
    if (!client) co_return std::unexpected(client.error());
    const auto status = co_await (*client)->connect();
    if (!status) co_return std::unexpected(status.error());
    CHECK(*status == row.status);
    CHECK(events.count(Kind::upgraded, wt_peer(**client)) == (row.status == 200 ? 1u : 0u));
  }
  co_return Result<void>{};
}

// An Origin outside the list is answered 403, and the connection closed: the session can have
// no other use. The status must arrive before the close, though ngtcp2's pacer holds it back
// right after the handshake's flight.
asio::awaitable<Result<void>> webtransport_origin_outside_the_list_is_answered_403() {
  checks::setup_logger();
  const WtPki pki;
  const Config config = wt_gated_config();
  auto wt = co_await start_wt_bridge(pki, config);
  if (!wt) co_return std::unexpected(wt.error());
  auto& events = *wt->bridge.events;

  const std::vector<std::string> origins = {"https://evil.example",
                                            "https://game.example.org.evil.example", "null"};
  for (const auto& origin : origins) {
    CAPTURE(origin);
    auto options = wt_client_options(pki, wt->address, "/play");
    options.origin = origin;
    auto client = co_await open_wt_client(options);
    if (!client) co_return std::unexpected(client.error());
    const auto status = co_await (*client)->connect();
    CAPTURE(status ? std::string("answered") : fmt::format("{:#}", status.error()));
    CHECK(status == 403u);
    const auto ended = co_await (*client)->connection_closed();
    CHECK(closed_by_bridge_without_error(ended));
    const bool logged =
        co_await checks::logged(fmt::format("connection ended: origin {} not allowed", origin));
    CHECK(logged);
    CHECK(events.count(Kind::upgraded, wt_peer(**client)) == 0);
  }
  CHECK(std::ranges::count_if(events.records(), [](const auto& record) {
          return record.refusal == Refusal::origin;
        }) == 3);
  co_return Result<void>{};
}

// A request for another path has no further use of its connection either: the bridge closes
// it, as it does after a 403, rather than holding it and the client's place among the
// connections (the bridge's keep-alive pings would keep a client that stays from ever timing
// out).
asio::awaitable<Result<void>> webtransport_request_for_another_path_ends_its_connection() {
  checks::setup_logger();
  const WtPki pki;
  const Config config = wt_gated_config();
  auto wt = co_await start_wt_bridge(pki, config);
  if (!wt) co_return std::unexpected(wt.error());

  auto options = wt_client_options(pki, wt->address, "/other");
  auto client = co_await open_wt_client(options);
  if (!client) co_return std::unexpected(client.error());
  const auto status = co_await (*client)->connect();
  if (!status) co_return std::unexpected(status.error());
  REQUIRE(*status == 404);
  const auto ended = co_await (*client)->connection_closed();
  CHECK(closed_by_bridge_without_error(ended));
  const bool reported = co_await connection_ended(*wt->bridge.events, wt_peer(**client));
  CHECK(reported);
  CHECK(wt->bridge.services.connections->size() == 0);
  co_return Result<void>{};
}

constexpr std::string_view WT_TOKEN_KEY = "0123456789abcdef0123456789abcdef-check-key";

asio::awaitable<Result<void>> webtransport_tokens_are_checked_as_over_websocket() {
  checks::setup_logger();
  const WtPki pki;
  Config config;
  config.admission.token_key = pki.dir.file("token.key", WT_TOKEN_KEY);
  auto wt = co_await start_wt_bridge(pki, config);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);
  auto& events = *wt->bridge.events;
  auto ace = co_await bind_udp();
  if (!ace) co_return std::unexpected(ace.error());
  const std::uint16_t port = port_of(*ace);

  // Over WebSocket, on the same bridge: the refusal a client without a token is told.
  auto ws = co_await dial_wss(wt->bridge.address, pki.authority.ca_file());
  if (!ws) co_return std::unexpected(ws.error());
  const protocol::ClientHello ws_hello{protocol::HANDSHAKE_VERSION, "127.0.0.1", port,
                                       std::nullopt};
  const auto ws_refusal = co_await greet_for_refusal(*ws, ws_hello);
  REQUIRE(ws_refusal);
  CHECK(*ws_refusal == "missing token");

  auto client = co_await open_wt_client(plain);
  if (!client) co_return std::unexpected(client.error());
  auto status = co_await (*client)->connect();
  if (!status) co_return std::unexpected(status.error());
  // The token is judged with the hello, where the refusal can be told.
  CHECK(*status == 200);
  const auto greeting = hello_for(port);
  auto reply = co_await (*client)->hello(greeting);
  if (!reply) co_return std::unexpected(reply.error());
  const auto refused = protocol::ServerHello::from_json(*reply);
  REQUIRE(refused);
  CHECK(*refused == protocol::ServerHello::failure(*ws_refusal));
  const auto closed = co_await (*client)->session_closed();
  REQUIRE(closed);
  CHECK(closed->code == WT_CLOSE_NORMAL);
  CHECK(closed->reason.empty());
  const auto ended = co_await (*client)->connection_closed();
  CHECK(closed_by_bridge_without_error(ended));
  CHECK(std::ranges::count_if(events.records(), [](const auto& record) {
          return record.refusal == Refusal::token;
        }) == 2);

  // A token in the request's query opens the route.
  auto key = TokenKey::from_bytes(WT_TOKEN_KEY);
  REQUIRE(key);
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   60;
  const TokenClaims claims{.host = "127.0.0.1",
                           .login_port = port,
                           .world_port = static_cast<std::uint16_t>(port + 1),
                           .exp = exp,
                           .nbf = std::nullopt,
                           .ip = std::nullopt};
  const auto with_token =
      wt_client_options(pki, wt->address, "/?token=" + mint_token(*key, claims));
  auto admitted = co_await open_wt_session(with_token, port);
  if (!admitted) co_return std::unexpected(admitted.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_drain_closes_every_stage_as_going_away() {
  checks::setup_logger();
  const WtPki pki;
  auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  const Config defaults;
  auto wt = co_await start_wt_bridge(pki, defaults);
  if (!wt) co_return std::unexpected(wt.error());
  auto& events = *wt->bridge.events;
  const auto options = wt_client_options(pki, wt->address);

  // A relaying session, one that has sent no hello yet, and a QUIC connection with no request.
  auto relaying = co_await open_wt_session(options, *login);
  if (!relaying) co_return std::unexpected(relaying.error());
  const bool relays = co_await wt_echoes(**relaying, *login, smoke_test::LOGIN_TAG);
  REQUIRE(relays);
  auto upgraded = co_await open_wt_client(options);
  if (!upgraded) co_return std::unexpected(upgraded.error());
  auto status = co_await (*upgraded)->connect();
  if (!status) co_return std::unexpected(status.error());
  REQUIRE(*status == 200);
  auto quic_only = co_await open_wt_client(options);
  if (!quic_only) co_return std::unexpected(quic_only.error());
  if (auto done = co_await (*quic_only)->handshake(); !done)
    co_return std::unexpected(done.error());
  REQUIRE(wt->bridge.services.connections->size() == 3);

  wt->bridge.services.drain->start();
  CHECK(wt->bridge.services.connections->ask_to_go_away() == 3);

  const std::string going_away = "the bridge is shutting down";
  const std::array<WtClient*, 2> in_session = {relaying->get(), upgraded->get()};
  for (auto* client : in_session) {
    const auto closed = co_await client->session_closed();
    REQUIRE(closed);
    CHECK(closed->code == WT_CLOSE_GOING_AWAY);
    CHECK(closed->reason == going_away);
    const auto after = co_await client->connection_closed();
    CHECK(closed_by_bridge_without_error(after));
  }
  // With no session to close, the connection itself says why.
  const auto ended = co_await (*quic_only)->connection_closed();
  REQUIRE(ended);
  CAPTURE(checks::describe(*ended));
  CHECK(closed_by_bridge_without_error(ended));
  CHECK(ended->reason == going_away);

  const std::function<bool()> all_ended = [&events] { return events.count(Kind::ended) == 3; };
  const bool reported = co_await events.wait_until(all_ended);
  REQUIRE(reported);
  CHECK(wt_end_of(events, wt_peer(**relaying)) == name_of(End::going_away));
  CHECK(wt_end_of(events, wt_peer(**upgraded)) == name_of(End::refused));
  co_return Result<void>{};
}

struct WtInterruptedRow {
  const char* name;
  bool drain;
  std::uint64_t code;
  std::string reason;
  End end;
};

// A connection whose handshake is cut short before its request (the drain, the handshake's
// time limit) ends as a WebSocket connection cut short before its upgrade does: going_away or
// timed_out, though the connection's end is reported while the bridge is still closing it.
asio::awaitable<Result<void>> webtransport_handshake_cut_short_ends_as_over_websocket() {
  checks::setup_logger();
  const std::vector<WtInterruptedRow> rows = {
      {"the drain", true, protocol::H3_NO_ERROR, "the bridge is shutting down", End::going_away},
      {"the handshake's time limit", false, protocol::H3_REQUEST_CANCELLED, "handshake timed out",
       End::timed_out}};
  for (const auto& row : rows) {
    CAPTURE(row.name);
    const WtPki pki;
    Config config;
    // Only the drain, or only the time limit, ends the first row's and the second's.
    config.limits.handshake_timeout = row.drain ? 0s : 1s;
    auto wt = co_await start_wt_bridge(pki, config);
    if (!wt) co_return std::unexpected(wt.error());
    const auto plain = wt_client_options(pki, wt->address);
    auto client = co_await open_wt_client(plain);
    if (!client) co_return std::unexpected(client.error());
    if (auto done = co_await (*client)->handshake(); !done) {
      co_return std::unexpected(done.error());
    }
    if (row.drain) wt->bridge.services.connections->ask_to_go_away();
    // With no session yet, the connection's close says why.
    const auto ended = co_await (*client)->connection_closed();
    REQUIRE(ended);
    CHECK(ended->by == WtConnectionClose::By::peer);
    CHECK(ended->application);
    CHECK(ended->code == row.code);
    CHECK(ended->reason == row.reason);
    const bool reported = co_await connection_ended(*wt->bridge.events, wt_peer(**client));
    REQUIRE(reported);
    CHECK(wt_end_of(*wt->bridge.events, wt_peer(**client)) == name_of(row.end));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_idle_limit_closes_with_1000() {
  checks::setup_logger();
  const WtPki pki;
  auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  Config config;
  config.limits.idle_timeout = 1s;
  auto wt = co_await start_wt_bridge(pki, config);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);

  auto client = co_await open_wt_session(plain, *login);
  if (!client) co_return std::unexpected(client.error());
  // The limit runs from the last datagram either way, the echo's at the latest.
  const auto before_last = net::Clock::now();
  const bool relays = co_await wt_echoes(**client, *login, smoke_test::LOGIN_TAG);
  REQUIRE(relays);
  const auto closed = co_await (*client)->session_closed();
  REQUIRE(closed);
  CHECK(net::Clock::now() - before_last >= 1s);
  CHECK(closed->code == WT_CLOSE_NORMAL);
  CHECK(closed->reason == "idle timeout");
  const auto ended = co_await (*client)->connection_closed();
  CHECK(closed_by_bridge_without_error(ended));
  const bool reported = co_await connection_ended(*wt->bridge.events, wt_peer(**client));
  REQUIRE(reported);
  CHECK(wt->bridge.events->records().back().end == End::idle);
  CHECK(log_contains("no datagram for 1 s; closing (idle timeout)"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_retry_proves_the_address_before_the_handshake() {
  checks::setup_logger();
  const WtPki pki;
  auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  // The listener takes the endpoint's defaults and has no option for this: the check serves
  // the listener's sessions from an endpoint of its own that sends every client back once.
  net::quic::EndpointOptions options;
  options.half_open_before_retry = 0;
  const std::optional<net::quic::EndpointOptions> retry_always = options;
  const Config defaults;
  auto wt = co_await start_wt_bridge(pki, defaults, retry_always);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);

  // Each new connection is sent back once, then served in full.
  for (int i = 0; i < 2; ++i) {
    CAPTURE(i);
    auto client = co_await open_wt_session(plain, *login);
    if (!client) co_return std::unexpected(client.error());
    CHECK((*client)->retries() == 1);
    const bool relays = co_await wt_echoes(**client, *login, smoke_test::LOGIN_TAG);
    CHECK(relays);
  }
  const auto& counts = wt->endpoint->counts();
  CHECK(counts.retries_sent == 2);
  CHECK(counts.invalid_tokens == 0);
  CHECK(counts.connections_accepted == 2);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_bidirectional_streams_past_the_limit_are_refused() {
  checks::setup_logger();
  const WtPki pki;
  const Config defaults;
  auto session = co_await open_echo_session(pki, defaults);
  if (!session) co_return std::unexpected(session.error());

  // The CONNECT and the hello took two of the bidirectional streams the bridge allows; of three
  // more, QUIC lets the client open two, and the session refuses both (one hello per session).
  const net::quic::QuicOptions quic_defaults;
  const auto opened = session->client->open_session_streams(3);
  CHECK(opened.ids.size() == quic_defaults.max_bidi_streams - 2);
  CHECK(opened.refused_with == NGTCP2_ERR_STREAM_ID_BLOCKED);
  for (const auto id : opened.ids) {
    CAPTURE(id);
    const auto code = co_await session->client->stream_reset(id);
    CHECK(code == protocol::H3_REQUEST_REJECTED);
  }
  // The session itself goes on.
  const bool relays = co_await wt_echoes(*session->client, session->login, smoke_test::LOGIN_TAG);
  CHECK(relays);
  co_return Result<void>{};
}

// Unidirectional streams, one per message, are given back as each ends: more messages on
// streams than the bridge allows streams at once all arrive (ngtcp2 0.12 never reports the end
// of a stream the peer opened one way, so the bridge gives it back when it has taken it).
asio::awaitable<Result<void>> webtransport_message_streams_are_given_back() {
  checks::setup_logger();
  const WtPki pki;
  const Config defaults;
  auto session = co_await open_echo_session(pki, defaults);
  if (!session) co_return std::unexpected(session.error());

  const net::quic::QuicOptions quic_defaults;
  const std::size_t messages = quic_defaults.max_uni_streams + 4;
  for (std::size_t i = 0; i < messages; ++i) {
    CAPTURE(i);
    const auto body = wt_payload(16, static_cast<std::uint8_t>(i));
    REQUIRE(session->client->send_on_stream(make_frame(session->login, body)));
    const auto echo = co_await session->client->next_message();
    REQUIRE(echo);
    auto decoded = protocol::decode_frame(echo->bytes);
    REQUIRE(decoded);
    REQUIRE_FALSE(decoded->payload.empty());
    CHECK(std::ranges::equal(decoded->payload.subspan(1), body));
  }
  co_return Result<void>{};
}

// A certificate with many names: the bridge's first flight is then larger than three times
// the client's first packet, so the limit on what an unproven address gets has to hold it back.
std::vector<std::string> wt_many_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back(fmt::format("name-{:03}.bulk.example", i));
  return names;
}

asio::awaitable<Result<void>> webtransport_unproven_address_gets_at_most_three_times_its_bytes() {
  checks::setup_logger();
  const WtPki pki(wt_many_names());
  Config config;
  config.limits.handshake_timeout = 1s;
  auto wt = co_await start_wt_bridge(pki, config);
  if (!wt) co_return std::unexpected(wt.error());
  const auto plain = wt_client_options(pki, wt->address);

  // A client that answers: it gets the whole flight before its handshake completes.
  auto full = co_await open_wt_client(plain);
  if (!full) co_return std::unexpected(full.error());
  if (auto done = co_await (*full)->handshake(); !done) co_return std::unexpected(done.error());
  const std::size_t flight = (*full)->received_before_handshake();

  // A client that sends its first Initial and nothing more, as a spoofed address would.
  auto options = wt_client_options(pki, wt->address);
  options.mute_after_first_packet = true;
  auto mute = co_await open_wt_client(options);
  if (!mute) co_return std::unexpected(mute.error());
  (*mute)->start_handshake();
  // Until the bridge gave up on it, at its handshake time limit: all it sent is here by then.
  const bool ended = co_await connection_ended(*wt->bridge.events, wt_peer(**mute));
  REQUIRE(ended);
  (*mute)->take_queued();
  const std::size_t sent = (*mute)->sent_before_handshake();
  const std::size_t received = (*mute)->received_before_handshake();
  CAPTURE(flight, sent, received);
  CHECK(sent >= 1200);
  CHECK(flight > 3 * sent);
  CHECK(received > 0);
  CHECK(received <= 3 * sent);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_handshake_needs_the_certificate_and_h3() {
  checks::setup_logger();
  const WtPki pki;
  const Config defaults;
  auto wt = co_await start_wt_bridge(pki, defaults);
  if (!wt) co_return std::unexpected(wt.error());

  // The client trusts only its own authority: another one's certificate is refused here.
  const checks::TestAuthority stranger(pki.dir, "stranger");
  auto options = wt_client_options(pki, wt->address);
  options.ca_file = stranger.ca_file();
  auto distrustful = co_await open_wt_client(options);
  if (!distrustful) co_return std::unexpected(distrustful.error());
  const auto refused = co_await (*distrustful)->handshake();
  REQUIRE_FALSE(refused);
  CHECK_THAT(fmt::format("{:#}", refused.error()),
             Catch::Contains("certificate verification failed"));

  // A client that does not offer h3 is refused by the bridge, in the TLS handshake.
  options = wt_client_options(pki, wt->address);
  options.alpn = "hq-interop";
  auto other_protocol = co_await open_wt_client(options);
  if (!other_protocol) co_return std::unexpected(other_protocol.error());
  const auto not_h3 = co_await (*other_protocol)->handshake();
  CHECK_FALSE(not_h3);
  const auto closed = co_await (*other_protocol)->connection_closed();
  REQUIRE(closed);
  CAPTURE(checks::describe(*closed));
  CHECK(closed->by == WtConnectionClose::By::peer);
  CHECK_FALSE(closed->application);
  // CRYPTO_ERROR carrying TLS's no_application_protocol alert (120).
  CHECK(closed->code == 0x100 + 120);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_session_follows_a_nat_rebinding() {
  checks::setup_logger();
  const WtPki pki;
  const Config defaults;
  auto session = co_await open_echo_session(pki, defaults);
  if (!session) co_return std::unexpected(session.error());
  const auto first = wt_peer(*session->client);
  const bool before = co_await wt_echoes(*session->client, session->login, smoke_test::LOGIN_TAG);
  CHECK(before);

  // The client's port changes under it, as behind a NAT that forgot its mapping: the bridge
  // validates the new path and answers there, and still knows the connection by its first
  // address. A datagram may be lost while the new path is validated (the bridge may send no
  // more than three times what came from an address not yet proven), as on any path; then they
  // flow again.
  // Moving on purpose is refused up front (the transport parameter); a rebinding is not the
  // client's choice.
  CHECK(session->client->migration_disabled());
  REQUIRE(session->client->rebind());
  REQUIRE(wt_peer(*session->client) != first);
  bool through = false;
  for (int attempt = 0; attempt < 5 && !through; ++attempt) {
    through = co_await wt_echoes(*session->client, session->login, smoke_test::LOGIN_TAG,
                                 std::chrono::seconds(2));
  }
  REQUIRE(through);
  for (int i = 0; i < 3; ++i) {
    CAPTURE(i);
    const bool after = co_await wt_echoes(*session->client, session->login, smoke_test::LOGIN_TAG);
    CHECK(after);
  }
  const auto listed = session->wt.bridge.services.connections->snapshot();
  REQUIRE(listed.size() == 1);
  CHECK(listed.front().client == net::endpoint_text(first));
  CHECK(session->wt.bridge.events->count(Kind::routed, first) == 1);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> webtransport_client_gone_silent_ends_at_the_quic_idle_timeout() {
  checks::setup_logger();
  const WtPki pki;
  // QUIC's idle timeout, short for the check (the listener's is 30 s). It ends a client that
  // vanished even when the bridge has no idle limit of its own (none by default).
  net::quic::EndpointOptions options;
  options.connection.idle_timeout = std::chrono::milliseconds(500);
  const std::optional<net::quic::EndpointOptions> short_idle = options;
  const Config defaults;
  auto session = co_await open_echo_session(pki, defaults, short_idle);
  if (!session) co_return std::unexpected(session.error());
  const bool relays = co_await wt_echoes(*session->client, session->login, smoke_test::LOGIN_TAG);
  CHECK(relays);
  const auto peer = wt_peer(*session->client);

  // Its network goes away: no close, no acknowledgement of the bridge's pings.
  session->client->vanish();
  const bool reported = co_await connection_ended(*session->wt.bridge.events, peer);
  REQUIRE(reported);
  CHECK(wt_end_of(*session->wt.bridge.events, peer) == "failed");
  const bool logged = co_await checks::logged("QUIC idle timeout");
  CHECK(logged);
  // Forgotten by the endpoint, every id of it, in the same turn as the end was reported.
  CHECK(session->wt.endpoint->connections() == 0);
  CHECK(session->wt.endpoint->routes() == 0);
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_round_trip_on_login_and_world_ports",
                   webtransport_round_trip_on_login_and_world_ports)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_large_messages_go_on_streams_both_ways",
                   webtransport_large_messages_go_on_streams_both_ways)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_burst_from_the_game_server_keeps_the_session",
                   webtransport_burst_from_the_game_server_keeps_the_session)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_messages_that_end_the_session",
                   webtransport_messages_that_end_the_session)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_requests_the_bridge_refuses",
                   webtransport_requests_the_bridge_refuses)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_origin_outside_the_list_is_answered_403",
                   webtransport_origin_outside_the_list_is_answered_403)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_request_for_another_path_ends_its_connection",
                   webtransport_request_for_another_path_ends_its_connection)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_tokens_are_checked_as_over_websocket",
                   webtransport_tokens_are_checked_as_over_websocket)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_drain_closes_every_stage_as_going_away",
                   webtransport_drain_closes_every_stage_as_going_away)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_handshake_cut_short_ends_as_over_websocket",
                   webtransport_handshake_cut_short_ends_as_over_websocket)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_idle_limit_closes_with_1000",
                   webtransport_idle_limit_closes_with_1000)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_retry_proves_the_address_before_the_handshake",
                   webtransport_retry_proves_the_address_before_the_handshake)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_bidirectional_streams_past_the_limit_are_refused",
                   webtransport_bidirectional_streams_past_the_limit_are_refused)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_message_streams_are_given_back",
                   webtransport_message_streams_are_given_back)
TAVRIK_ASYNC_CHECK(
    "bridge::tests::webtransport_unproven_address_gets_at_most_three_times_its_bytes",
    webtransport_unproven_address_gets_at_most_three_times_its_bytes)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_handshake_needs_the_certificate_and_h3",
                   webtransport_handshake_needs_the_certificate_and_h3)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_session_follows_a_nat_rebinding",
                   webtransport_session_follows_a_nat_rebinding)
TAVRIK_ASYNC_CHECK("bridge::tests::webtransport_client_gone_silent_ends_at_the_quic_idle_timeout",
                   webtransport_client_gone_silent_ends_at_the_quic_idle_timeout)

}  // namespace tavrik_wsbridge::bridge
