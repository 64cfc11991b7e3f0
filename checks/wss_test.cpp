// The bridge over wss://, over real sockets and with certificates the checks make: a round
// trip through bridge and shim, the same refusals as over ws://, a client leaving without a
// TLS close_notify, and a certificate reloaded on SIGHUP while older connections keep theirs.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_check.hpp"
#include "bridge/server.hpp"
#include "bridge_fixture.hpp"
#include "log.hpp"
#include "net/tls_client.hpp"
#include "protocol/handshake.hpp"
#include "shim/client.hpp"
#include "shim/relay.hpp"
#include "shim_smoke_test.hpp"
#include "smoke_test.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace bridge_fixture;
using namespace std::chrono_literals;
using Kind = checks::RecordingEvents::Kind;

using net::as_result;

// A bridge's certificate for 127.0.0.1 and localhost, signed by the check's own authority.
struct Pki {
  // Declaration order matters: the authority is built with dir and the leaf is issued by the
  // authority, so moving a member up would use one not yet constructed.
  checks::TempDir dir;
  checks::TestAuthority authority{dir, "bridge"};
  checks::TestAuthority::Leaf leaf = authority.issue("bridge", {"localhost", "127.0.0.1"});

  // The listener gets paths, which lets the SIGHUP check replace the contents behind them and have
  // a running bridge pick up the new certificate.
  [[nodiscard]] net::TlsFiles files() const { return {leaf.certificate_file, leaf.key_file}; }
};

// Everything but the TLS files stays at its default, so a bridge from this Config differs from a
// plain one in its transport alone.
Config over_tls(const Pki& pki) {
  Config config;
  config.listener.tls = pki.files();
  return config;
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> wss_round_trip_through_bridge_and_shim() {
  checks::setup_logger();
  const Pki pki;
  // The two upstreams answer with different tags, which lets each round trip below tell the login
  // echo from the world echo.
  auto ace_login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!ace_login) co_return std::unexpected(ace_login.error());
  auto ace_world = co_await smoke_test::spawn_tagged_echo(smoke_test::WORLD_TAG);
  if (!ace_world) co_return std::unexpected(ace_world.error());
  const Config bridge_config = over_tls(pki);
  auto bridge = co_await smoke_test::start_bridge(bridge_config);
  if (!bridge) co_return std::unexpected(bridge.error());
  const bool listening =
      co_await checks::logged(fmt::format("listening on wss://{}", bridge->address));
  CHECK(listening);

  auto login = co_await bind_udp();
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await bind_udp();
  if (!world) co_return std::unexpected(world.error());
  // Both endpoints are read now because the sockets are moved into the relay further down, after
  // which login and world can no longer be asked.
  const udp::endpoint login_address = login->local_endpoint();
  const udp::endpoint world_address = world->local_endpoint();

  // The shim's own path: the URL, its CA file, the connection and the greeting.
  shim::Config config{fmt::format("wss://{}/", bridge->address),
                      "127.0.0.1",
                      asio::ip::make_address("127.0.0.1"),
                      login_address.port(),
                      world_address.port(),
                      *ace_login,
                      *ace_world,
                      pki.authority.ca_file().string()};
  auto ws = co_await shim::connect_to_bridge(config, std::chrono::seconds(10));
  if (!ws) co_return std::unexpected(ws.error());
  // The relay runs until the runtime is dropped.
  const auto executor = co_await asio::this_coro::executor;
  // Detached, so the relay's result is dropped; a relay that fails early shows up as a failed
  // round trip below.
  asio::co_spawn(executor,
                 shim::run_with_sockets(config, std::move(*ws),
                                        std::make_shared<net::UdpSocket>(std::move(*login)),
                                        std::make_shared<net::UdpSocket>(std::move(*world))),
                 asio::detached);

  auto client = co_await bind_udp();
  if (!client) co_return std::unexpected(client.error());
  const auto login_body = bytes_of("login over wss");
  const auto world_body = bytes_of("world over wss");
  // The datagram goes from client to the shim's login socket, over the wss connection to the
  // bridge, on to the login echo, and back the same way. The world trip repeats this through the
  // other socket.
  if (auto r = co_await shim_smoke_test::round_trip(*client, login_address, smoke_test::LOGIN_TAG,
                                                    login_body);
      !r) {
    co_return r;
  }
  if (auto r = co_await shim_smoke_test::round_trip(*client, world_address, smoke_test::WORLD_TAG,
                                                    world_body);
      !r) {
    co_return r;
  }
  // The listener told the connection what carries it.
  const auto listed = bridge->services.connections->snapshot();
  // Login and world traffic share one connection, so two round trips still list one entry. REQUIRE
  // also keeps front() off an empty list.
  REQUIRE(listed.size() == 1);
  CHECK(listed.front().transport == Transport::wss);
  co_return Result<void>{};
}

// One unacceptable first message: text chooses between a text and a binary frame, and refusal is a
// part of the expected answer, not the whole of it.
struct Row {
  const char* name;
  std::string first;
  bool text;
  std::string refusal;
};

// Built outside the coroutine: g++ 12 cannot move an initializer list's array into a coroutine
// frame.
std::vector<Row> refusal_rows() {
  // The rows fail at successive steps: the first by its frame type, the second is a text frame but
  // does not parse, the third parses and fails on its empty host. The JSON row stops at the
  // prefix, leaving the parser's own wording open.
  return {
      {"binary first", "\x23\x28hi", false,
       "first ws frame must be a text JSON handshake, got binary"},
      {"not JSON", "hello", true, "parse handshake JSON: "},
      {"bad host", R"({"v":1,"host":"","login_port":9000})", true, "handshake host is empty"},
  };
}

// Sends each row to a plain and to a TLS bridge and compares the two answers, so a refusal that
// depended on the transport would show.
asio::awaitable<Result<void>> wss_refuses_as_ws_does() {
  checks::setup_logger();
  const Pki pki;
  const Config plain_config;
  auto plain = co_await smoke_test::start_bridge(plain_config);
  if (!plain) co_return std::unexpected(plain.error());
  const Config secure_config = over_tls(pki);
  auto secure = co_await smoke_test::start_bridge(secure_config);
  if (!secure) co_return std::unexpected(secure.error());

  const auto rows = refusal_rows();
  for (const auto& row : rows) {
    CAPTURE(row.name);
    std::array<std::string, 2> refusals;
    for (const bool tls : {false, true}) {
      // Only the chosen dial is created, and it does not start until awaited. An awaitable can be
      // moved but not copied, hence the std::move on the next step.
      auto dialling = tls ? dial_wss(secure->address, pki.authority.ca_file())
                          : smoke_test::connect_ws(plain->address);
      auto ws = co_await std::move(dialling);
      if (!ws) FAIL(fmt::format("{:#}", ws.error()));
      ws->text(row.text);
      if (auto [ec, n] = co_await ws->async_write(asio::buffer(row.first), as_result); ec) {
        FAIL(ec.message());
      }
      // Slot 0 holds the ws answer and slot 1 the wss answer.
      refusals[tls ? 1 : 0] = co_await expect_refusal(*ws);
    }
    CHECK_THAT(refusals[0], Catch::Contains(row.refusal));
    // Exact equality covers what the substring leaves open: for "not JSON", the parser's text
    // after the prefix must match over both transports too.
    CHECK(refusals[1] == refusals[0]);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> wss_client_leaving_without_close_notify_ends_orderly() {
  checks::setup_logger();
  const Pki pki;
  const Config config = over_tls(pki);
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  // One recorder serves both passes of the loop, so every lookup below is narrowed to the client's
  // own endpoint; otherwise the second pass could find the first one's end.
  auto& events = *bridge->events;

  // Browsers close the TCP connection without a TLS close_notify: after the greeting, and
  // before it.
  for (const bool greeted : {true, false}) {
    CAPTURE(greeted);
    auto ws = co_await dial_wss(bridge->address, pki.authority.ca_file());
    if (!ws) FAIL(fmt::format("{:#}", ws.error()));
    // Taken while the socket is open, since a closed one no longer has an endpoint to report. It
    // then identifies this connection in the events and the log.
    const auto client = endpoint_of(*ws);
    if (greeted) {
      const protocol::ClientHello hello{protocol::HANDSHAKE_VERSION, "127.0.0.1", 9000, 9001};
      auto reply = co_await shim::greet(*ws, hello);
      REQUIRE(reply);
      CHECK(reply->ok);
      // The client can hold the reply before the bridge has recorded the route. Waiting for the
      // event makes sure the close below hits a routed connection.
      const bool routed = co_await events.wait_for(Kind::routed, 1, client);
      REQUIRE(routed);
    } else {
      // Without this wait the close could land inside the WebSocket upgrade and end as a failed
      // handshake instead of a missing greeting.
      const bool upgraded = co_await events.wait_for(Kind::upgraded, 1, client);
      REQUIRE(upgraded);
    }
    boost::system::error_code ignored;
    // Closing the lowest layer bypasses both WebSocket and TLS, so neither a close frame nor a
    // close_notify is sent.
    beast::get_lowest_layer(*ws).close(ignored);
    const bool ended = co_await connection_ended(events, client);
    REQUIRE(ended);
    const auto record = std::ranges::find_if(
        events.records(), [&](const auto& r) { return r.kind == Kind::ended && r.peer == client; });
    REQUIRE(record != events.records().end());
    const std::string text = peer_text(client);
    // The same abrupt close counts differently by stage: after the greeting it is a normal close,
    // before it the connection counts as refused.
    if (greeted) {
      CHECK(record->end == End::closed);
      CHECK(log_contains(fmt::format("[{}] connection closed", text)));
    } else {
      CHECK(record->end == End::refused);
      CHECK(log_contains(fmt::format("[{}] connection ended: ws closed before handshake", text)));
    }
  }
  // These are the Asio and OpenSSL wordings for a TLS stream cut short; neither may reach the log
  // for an ordinary departure.
  CHECK_FALSE(log_contains("stream truncated"));
  CHECK_FALSE(log_contains("unexpected eof"));
  co_return Result<void>{};
}

// Shows that the handshake limit already runs during TLS, before any WebSocket byte could arrive.
asio::awaitable<Result<void>> wss_handshake_counts_against_the_time_limit() {
  checks::setup_logger();
  const Pki pki;
  Config config = over_tls(pki);
  config.limits.handshake_timeout = 1s;
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  // A client that connects and never starts TLS holds its descriptor only that long.
  net::TcpSocket silent(co_await asio::this_coro::executor);
  // Plain TCP with nothing sent afterwards. The socket stays in scope to the end of the check, so
  // the end that is recorded has to come from the bridge.
  if (auto [ec] = co_await silent.async_connect(bridge->address, as_result); ec) {
    co_return std::unexpected(net::error_of(ec));
  }
  const auto client = silent.local_endpoint();
  const bool ended = co_await connection_ended(*bridge->events, client);
  REQUIRE(ended);
  CHECK(bridge->events->records().back().end == End::timed_out);
  const std::string text = peer_text(client);
  // The message names the websocket handshake although TLS never began: one limit covers both. The
  // peer appears twice, once as the log prefix and once inside the error.
  CHECK(log_contains(
      fmt::format("[{}] connection ended: [{}] websocket handshake: handshake timed out after 1 s",
                  text, text)));
  co_return Result<void>{};
}

// Runs in stages on one bridge: a connection is greeted, a reload fails, a reload succeeds, and
// the first connection must still relay after both.
asio::awaitable<Result<void>> sighup_reloads_the_certificate_for_new_connections() {
  checks::setup_logger();
  Pki pki;
  const Config config = over_tls(pki);
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto& events = *bridge->events;
  const auto executor = co_await asio::this_coro::executor;
  // The program's reload loop, on this check's runtime.
  asio::signal_set sighup(executor, SIGHUP);
  // The signal set registered SIGHUP when it was constructed, so raising it below no longer
  // terminates the process, and a signal arriving before the loop waits is queued. The loop works
  // on this very set, which therefore has to outlive it.
  asio::co_spawn(executor, reload_on_signal(sighup, bridge->services), asio::detached);

  auto ace = co_await bind_udp();
  if (!ace) co_return std::unexpected(ace.error());
  const protocol::ClientHello hello{protocol::HANDSHAKE_VERSION, "127.0.0.1", port_of(*ace),
                                    static_cast<std::uint16_t>(port_of(*ace) + 1)};
  // Sends one frame for the login port over the given connection and reports whether its payload
  // reaches ace. A failed write or a missing datagram gives false. The captures live in the named
  // lambda, which outlasts each awaited call.
  const auto relays = [&](shim::WsClient& ws) -> asio::awaitable<bool> {
    const auto frame = make_frame(hello.login_port, bytes_of("still here"));
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame), as_result);
    if (ec) co_return false;
    auto datagram = co_await next_datagram(*ace);
    co_return datagram && datagram->bytes == bytes_of("still here");
  };

  auto older = co_await dial_wss(bridge->address, pki.authority.ca_file());
  if (!older) FAIL(fmt::format("{:#}", older.error()));
  // Greeted before any reload, so the last step can send a frame straight away, without a new
  // handshake.
  auto reply = co_await shim::greet(*older, hello);
  REQUIRE(reply);
  REQUIRE(reply->ok);

  // A reload that fails keeps the certificate in use.
  const auto first_chain = pki.leaf.certificate_file;
  // Overwrites the certificate in place and leaves the key alone, so the reload finds no PEM block
  // in the file.
  pki.dir.file("bridge.pem", "not a certificate\n");
  // raise only delivers the signal; the reload runs once this coroutine yields. The log line is
  // therefore awaited before dialling again.
  REQUIRE(::raise(SIGHUP) == 0);
  const bool failed = co_await checks::logged(
      fmt::format("TLS certificate reload failed, the previous certificate stays: load "
                  "certificate chain from {}: no start line",
                  first_chain.string()));
  CHECK(failed);
  // The file holds no certificate now, so a dial that verifies against the first authority proves
  // the bridge still uses the one in memory.
  auto still_first = co_await dial_wss(bridge->address, pki.authority.ca_file());
  if (!still_first) FAIL(fmt::format("{:#}", still_first.error()));

  // A certificate from another authority in the same files: new connections get it.
  const checks::TestAuthority renewed(pki.dir, "renewed");
  // Certificate and key are both written before the signal is raised, so the reload cannot pair a
  // new certificate with the old key.
  pki.leaf = renewed.issue("bridge", {"localhost", "127.0.0.1"});
  REQUIRE(::raise(SIGHUP) == 0);
  const bool reloaded = co_await checks::logged(
      fmt::format("reloaded the TLS certificate from {}", pki.leaf.certificate_file.string()));
  // REQUIRE, since the dials below would mean nothing if the old certificate were still being
  // shown.
  REQUIRE(reloaded);
  auto newer = co_await dial_wss(bridge->address, renewed.ca_file());
  if (!newer) FAIL(fmt::format("{:#}", newer.error()));
  // The counterpart of the dial above: success with the new authority and refusal with the old one
  // show that the certificate was replaced.
  auto refused = co_await dial_wss(bridge->address, pki.authority.ca_file());
  REQUIRE_FALSE(refused);
  // The chain carries the renewed authority's root, unknown to this client.
  CHECK_THAT(
      fmt::format("{:#}", refused.error()),
      Catch::Contains("certificate verify failed: self-signed certificate in certificate chain"));

  // The connection made before the reload keeps relaying over its own context.
  const bool older_relays = co_await relays(*older);
  CHECK(older_relays);
  // No end recorded for this endpoint means the frame travelled over the original connection.
  CHECK(events.count(Kind::ended, endpoint_of(*older)) == 0);
  // Completes the loop's pending wait with an abort while the set still exists.
  sighup.cancel();
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("bridge::tests::wss_round_trip_through_bridge_and_shim",
                   wss_round_trip_through_bridge_and_shim)
TAVRIK_ASYNC_CHECK("bridge::tests::wss_refuses_as_ws_does", wss_refuses_as_ws_does)
TAVRIK_ASYNC_CHECK("bridge::tests::wss_client_leaving_without_close_notify_ends_orderly",
                   wss_client_leaving_without_close_notify_ends_orderly)
TAVRIK_ASYNC_CHECK("bridge::tests::wss_handshake_counts_against_the_time_limit",
                   wss_handshake_counts_against_the_time_limit)
TAVRIK_ASYNC_CHECK("bridge::tests::sighup_reloads_the_certificate_for_new_connections",
                   sighup_reloads_the_certificate_for_new_connections)

}  // namespace
}  // namespace tavrik_wsbridge::bridge
