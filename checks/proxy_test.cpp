// The client behind a proxy, over real sockets: PROXY protocol headers and X-Forwarded-For
// from trusted and untrusted peers, and what the bridge makes of the address it learns (the
// log prefix, the per-address count, the token's ip claim).
#include <fmt/format.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_check.hpp"
#include "bridge/admission/token.hpp"
#include "bridge_fixture.hpp"
#include "log.hpp"
#include "protocol/handshake.hpp"
#include "smoke_test.hpp"
#include "temp_dir.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace bridge_fixture;
using namespace std::chrono_literals;
using Kind = checks::RecordingEvents::Kind;

using net::as_result;

// The hello every client here sends: an IP literal, so no lookup.
const protocol::ClientHello HELLO{protocol::HANDSHAKE_VERSION, "127.0.0.1", 9000, 9001};

// A bridge that trusts the proxies in `trusted` (one range).
Config behind(std::string_view trusted, bool proxy_protocol) {
  Config config;
  auto network = parse_trusted_proxy(trusted);
  REQUIRE(network);
  config.listener.trusted_proxies = TrustedProxies({*network});
  config.listener.proxy_protocol = proxy_protocol;
  return config;
}

// A TCP connection to the bridge that has sent `prefix` (a PROXY header, say).
asio::awaitable<Result<net::TcpSocket>> connect_and_write(tcp::endpoint bridge,
                                                          std::string_view prefix) {
  net::TcpSocket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(bridge, as_result); ec) {
    co_return std::unexpected(net::error_of(ec));
  }
  if (!prefix.empty()) {
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(prefix), as_result); ec) {
      co_return std::unexpected(net::error_of(ec));
    }
  }
  co_return std::move(socket);
}

// The same, then the WebSocket upgrade to `target` with `forwarded_for` as X-Forwarded-For
// (when not empty) and the greeting; the bridge's reply.
struct Greeted {
  shim::WsClient ws;
  protocol::ServerHello reply;
};
asio::awaitable<Result<Greeted>> greet_through(tcp::endpoint bridge, std::string_view prefix,
                                               std::string forwarded_for = {},
                                               std::string target = "/") {
  auto socket = co_await connect_and_write(bridge, prefix);
  if (!socket) co_return std::unexpected(socket.error());
  shim::WsClient ws(std::move(*socket));
  if (!forwarded_for.empty()) {
    ws.set_option(
        websocket::stream_base::decorator([forwarded_for](websocket::request_type& request) {
          request.set("X-Forwarded-For", forwarded_for);
        }));
  }
  const std::string host = fmt::format("{}", bridge);
  if (auto [ec] = co_await ws.async_handshake(host, target, as_result); ec) {
    co_return std::unexpected(net::error_of(ec).context("upgrade"));
  }
  auto reply = co_await shim::greet(ws, HELLO);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Greeted{std::move(ws), std::move(*reply)};
}

// A PROXY v2 header: `command` 0x20 (LOCAL) or 0x21 (PROXY), `family` 0x11 (TCP over IPv4)
// or 0x21 (TCP over IPv6), the address block as given, its length as given when set.
std::string proxy_v2(std::uint8_t command, std::uint8_t family, std::vector<std::uint8_t> block,
                     std::optional<std::uint16_t> length = std::nullopt) {
  const std::uint16_t size = length.value_or(static_cast<std::uint16_t>(block.size()));
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(command);
  header += static_cast<char>(family);
  header += static_cast<char>(size >> 8);
  header += static_cast<char>(size & 0xFF);
  header.append(block.begin(), block.end());
  return header;
}

// An IPv6 address block: source 2001:db8::7 port 40000, destination ::1 port 443.
std::vector<std::uint8_t> v6_block() {
  std::vector<std::uint8_t> block(36, 0);
  block[0] = 0x20;
  block[1] = 0x01;
  block[2] = 0x0d;
  block[3] = 0xb8;
  block[15] = 0x07;
  block[31] = 0x01;
  block[32] = 40000 >> 8;
  block[33] = 40000 & 0xFF;
  block[34] = 443 >> 8;
  block[35] = 443 & 0xFF;
  return block;
}

asio::awaitable<void> close_and_wait(Greeted& greeted, checks::RecordingEvents& events,
                                     const tcp::endpoint& client) {
  co_await greeted.ws.async_close(websocket::close_code::normal, as_result);
  const bool ended = co_await connection_ended(events, client);
  CHECK(ended);
}

// ---------------------------------------------------------------------------------------------
// The tables, built outside the coroutines: g++ 12 cannot move an initializer list's array
// into a coroutine frame.

struct Named {
  const char* name;
  std::string header;
  tcp::endpoint client;
  std::string via;
};
std::vector<Named> named_rows() {
  return {
      {"v1 IPv4", "PROXY TCP4 203.0.113.7 192.0.2.1 51234 443\r\n",
       tcp::endpoint(asio::ip::make_address("203.0.113.7"), 51234), "PROXY v1"},
      {"v1 IPv6", "PROXY TCP6 2001:db8::9 ::1 61000 443\r\n",
       tcp::endpoint(asio::ip::make_address("2001:db8::9"), 61000), "PROXY v1"},
      {"v2 IPv4", proxy_v2(0x21, 0x11, {203, 0, 113, 8, 192, 0, 2, 1, 0xC3, 0x50, 0x01, 0xBB}),
       tcp::endpoint(asio::ip::make_address("203.0.113.8"), 50000), "PROXY v2"},
      {"v2 IPv6", proxy_v2(0x21, 0x21, v6_block()),
       tcp::endpoint(asio::ip::make_address("2001:db8::7"), 40000), "PROXY v2"},
  };
}

struct Broken {
  const char* name;
  std::string sent;
  std::string error;
};
std::vector<Broken> broken_rows() {
  return {
      {"truncated", "PROXY TCP4 203.0.113.7 192.0.2.1",
       "connection closed inside the PROXY header"},
      {"wrong signature", "GET / HTTP/1.1\r\nHost: bridge\r\n\r\n", "not a PROXY protocol header"},
      {"oversized", proxy_v2(0x21, 0x11, {}, 0xFFFF),
       "PROXY v2 header of 65551 bytes exceeds the 4096-byte limit"},
      {"nothing", "", "connection closed before the PROXY header"},
  };
}

struct Forwarded {
  const char* name;
  std::string forwarded_for;
  std::string claim;
  std::optional<std::string> client;
  std::optional<std::string> refusal;
};
std::vector<Forwarded> forwarded_rows() {
  return {
      {"one proxy", "198.51.100.23", "198.51.100.23", "198.51.100.23", std::nullopt},
      {"spoofed left entry", "192.0.2.99, 198.51.100.23", "198.51.100.23", "198.51.100.23",
       std::nullopt},
      {"trusted hops skipped", "198.51.100.24, 127.0.0.5", "198.51.100.24", "198.51.100.24",
       std::nullopt},
      {"claim for the proxy", "198.51.100.25", "127.0.0.1", "198.51.100.25",
       "token does not match the handshake"},
      {"no header", "", "127.0.0.1", std::nullopt, std::nullopt},
  };
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> proxy_protocol_names_the_client() {
  checks::setup_logger();
  auto config = behind("127.0.0.0/8", true);
  config.limits.max_connections_per_ip = 1;
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto& events = *bridge->events;

  // Headers naming a client: every record after the header carries the client's address.
  const auto named = named_rows();
  for (const auto& row : named) {
    CAPTURE(row.name);
    auto greeted = co_await greet_through(bridge->address, row.header);
    if (!greeted) FAIL(fmt::format("{:#}", greeted.error()));
    CHECK(greeted->reply.ok);
    const std::string proxy = peer_text(endpoint_of(greeted->ws));
    const std::string client = peer_text(row.client);
    CHECK(log_contains(
        fmt::format("[{}] accepted via proxy {} ({}); upgrading to ws", client, proxy, row.via)));
    CHECK(log_contains(fmt::format("[{}] routing to 127.0.0.1", client)));
    co_await close_and_wait(*greeted, events, row.client);
  }

  // A LOCAL header (a proxy's own check) names nobody: the proxy is the client.
  {
    auto greeted = co_await greet_through(bridge->address, proxy_v2(0x20, 0x00, {}));
    if (!greeted) FAIL(fmt::format("{:#}", greeted.error()));
    CHECK(greeted->reply.ok);
    const auto proxy = endpoint_of(greeted->ws);
    CHECK(log_contains(fmt::format("{} routing to 127.0.0.1", peer_of(greeted->ws))));
    co_await close_and_wait(*greeted, events, proxy);
  }

  // Per-address limits count the client, not the proxy every connection comes from.
  {
    auto first =
        co_await greet_through(bridge->address, "PROXY TCP4 198.51.100.4 192.0.2.1 1000 443\r\n");
    if (!first) FAIL(fmt::format("{:#}", first.error()));
    CHECK(first->reply.ok);
    auto same =
        co_await greet_through(bridge->address, "PROXY TCP4 198.51.100.4 192.0.2.1 1001 443\r\n");
    if (!same) FAIL(fmt::format("{:#}", same.error()));
    CHECK_FALSE(same->reply.ok);
    CHECK(same->reply.error == "too many connections from 198.51.100.4");
    auto other =
        co_await greet_through(bridge->address, "PROXY TCP4 198.51.100.5 192.0.2.1 1000 443\r\n");
    if (!other) FAIL(fmt::format("{:#}", other.error()));
    CHECK(other->reply.ok);
  }

  // A trusted peer must start with a valid header; anything else closes the connection.
  const auto broken = broken_rows();
  for (const auto& row : broken) {
    CAPTURE(row.name);
    auto socket = co_await connect_and_write(bridge->address, row.sent);
    if (!socket) FAIL(fmt::format("{:#}", socket.error()));
    const auto peer = socket->local_endpoint();
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    const bool ended = co_await connection_ended(events, peer);
    REQUIRE(ended);
    const std::string text = peer_text(peer);
    CHECK(log_contains(
        fmt::format("[{}] connection ended: [{}] PROXY header: {}", text, text, row.error)));
    // Nothing was answered: the bridge closed the connection.
    std::vector<char> buffer(64);
    auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(buffer), as_result);
    // With bytes it never read still queued, the bridge's close is a reset.
    CHECK((ec == asio::error::eof || ec == asio::error::connection_reset));
    CHECK(n == 0);
  }

  // From a peer outside the trusted ranges nothing is read as a header: it is served as it is.
  const auto untrusted = behind("192.0.2.0/24", true);
  auto open = co_await smoke_test::start_bridge(untrusted);
  if (!open) co_return std::unexpected(open.error());
  auto direct = co_await greet_through(open->address, "");
  if (!direct) FAIL(fmt::format("{:#}", direct.error()));
  CHECK(direct->reply.ok);
  CHECK_FALSE(
      log_contains(fmt::format("accepted via proxy {}", peer_text(endpoint_of(direct->ws)))));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> forwarded_for_is_believed_only_from_trusted_proxies() {
  checks::setup_logger();
  const checks::TempDir dir;
  constexpr std::string_view KEY = "0123456789abcdef0123456789abcdef-proxy-key";
  auto config = behind("127.0.0.0/8", false);
  config.admission.token_key = dir.file("token.key", KEY);
  auto bridge = co_await smoke_test::start_bridge(config);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto key = TokenKey::from_bytes(KEY);
  REQUIRE(key);
  const auto token_for = [&](std::string_view ip) {
    TokenClaims claims;
    claims.host = HELLO.host;
    claims.login_port = HELLO.login_port;
    claims.world_port = HELLO.world_port;
    claims.exp = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 300;
    claims.ip = asio::ip::make_address(ip);
    return fmt::format("/?token={}", mint_token(*key, claims));
  };

  // The right-most entry the trusted proxies did not write is the client; a client's own
  // entry left of it is not believed. The token's ip claim is checked against that client.
  const auto rows = forwarded_rows();
  for (const auto& row : rows) {
    CAPTURE(row.name);
    const std::string target = token_for(row.claim);
    auto greeting = greet_through(bridge->address, "", row.forwarded_for, target);
    auto greeted = co_await std::move(greeting);
    if (!greeted) FAIL(fmt::format("{:#}", greeted.error()));
    CHECK(greeted->reply.ok == !row.refusal);
    if (row.refusal) CHECK(greeted->reply.error == row.refusal);
    const std::string proxy = peer_text(endpoint_of(greeted->ws));
    const std::string via = fmt::format("accepted via proxy {} (X-Forwarded-For)", proxy);
    if (row.client) {
      CHECK(log_contains(fmt::format("[{}] {}", *row.client, via)));
    } else {
      CHECK_FALSE(log_contains(via));
    }
    if (!row.refusal) {
      // The header names no port: the client's records carry port 0.
      const auto client = row.client ? tcp::endpoint(asio::ip::make_address(*row.client), 0)
                                     : endpoint_of(greeted->ws);
      co_await close_and_wait(*greeted, *bridge->events, client);
    }
  }

  // From a peer outside the trusted ranges the header is the client's own word: ignored.
  const auto untrusted = behind("192.0.2.0/24", false);
  auto open = co_await smoke_test::start_bridge(untrusted);
  if (!open) co_return std::unexpected(open.error());
  auto greeting = greet_through(open->address, "", "198.51.100.99");
  auto direct = co_await std::move(greeting);
  if (!direct) FAIL(fmt::format("{:#}", direct.error()));
  CHECK(direct->reply.ok);
  CHECK_FALSE(log_contains("198.51.100.99"));
  co_await close_and_wait(*direct, *open->events, endpoint_of(direct->ws));
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("bridge::tests::proxy_protocol_names_the_client",
                   proxy_protocol_names_the_client)
TAVRIK_ASYNC_CHECK("bridge::tests::forwarded_for_is_believed_only_from_trusted_proxies",
                   forwarded_for_is_believed_only_from_trusted_proxies)

}  // namespace
}  // namespace tavrik_wsbridge::bridge
