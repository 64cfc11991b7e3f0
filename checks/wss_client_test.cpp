// The client over wss:// against a TLS WebSocket server of the check's own on loopback, with
// certificates from the check's own authorities: what it trusts, what it refuses and why, and
// how it takes a bridge that goes away without closing TLS.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <catch2/catch.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "async_check.hpp"
#include "bridge_fixture.hpp"
#include "net/tls.hpp"
#include "net/tls_client.hpp"
#include "protocol/handshake.hpp"
#include "shim/client.hpp"
#include "shim/config.hpp"
#include "shim/relay.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::shim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using checks::TempDir;
using checks::TestAuthority;

using net::as_result;

// What the server does once a connection is upgraded.
enum class Then {
  echo,                  // every message back as it came
  hello_then_echo,       // the first message answered with an accepting ServerHello, then echo
  hello_then_end,        // the accepting ServerHello, then the end without close_notify
  end_after_first,       // the first message read, then the end without close_notify
  hello_then_bad_frame,  // the accepting ServerHello, a masked frame, then the connection kept
                         // open, read and never closed
};

// What the server saw: the SNI name of each finished TLS handshake ("" for none).
struct Seen {
  std::vector<std::string> server_names;
};

struct WssServer {
  tcp::endpoint address;
  std::shared_ptr<Seen> seen;
};

using ServerStream = websocket::stream<net::TlsStream>;

// The TCP connection's sending side ends with no TLS close_notify before it, as when a bridge
// goes away abruptly. The socket stays open until the client leaves, so bytes still unread
// cannot turn the end into a reset.
asio::awaitable<void> end_without_close_notify(ServerStream& ws) {
  auto& socket = beast::get_lowest_layer(ws);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 256> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_result);
    if (ec) co_return;
  }
}

// A frame no server may send (a masked one) under the WebSocket layer, then whatever comes
// (the client's close frame, its close_notify) read off the TCP connection and never answered,
// until the client closes it.
asio::awaitable<void> keep_open_after_a_masked_frame(ServerStream& ws) {
  const std::array<std::uint8_t, 8> masked{0x82, 0x82, 0x01, 0x02, 0x03, 0x04, 0x1B, 0x58};
  if (auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(masked), as_result);
      ec) {
    co_return;
  }
  std::array<char, 256> sink{};
  for (;;) {
    auto [ec, n] =
        co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(sink), as_result);
    if (ec) co_return;
  }
}

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<net::TlsContext> context,
                                Then then, std::shared_ptr<Seen> seen) {
  ServerStream ws(std::move(socket), *context);
  auto [tls_ec] = co_await ws.next_layer().async_handshake(net::TlsStream::server, as_result);
  if (tls_ec) co_return;
  const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
  seen->server_names.emplace_back(name != nullptr ? name : "");
  if (auto [ec] = co_await ws.async_accept(as_result); ec) co_return;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    buffer.clear();
    if (auto [ec, n] = co_await ws.async_read(buffer, as_result); ec) co_return;
    if (then == Then::end_after_first) {
      co_await end_without_close_notify(ws);
      co_return;
    }
    if (first && then != Then::echo) {
      const auto hello =
          protocol::ServerHello::success(asio::ip::make_address("127.0.0.1"), 9000, 9001).to_json();
      REQUIRE(hello);
      ws.text(true);
      if (auto [ec, n] = co_await ws.async_write(asio::buffer(*hello), as_result); ec) co_return;
      if (then == Then::hello_then_end) {
        co_await end_without_close_notify(ws);
        co_return;
      }
      if (then == Then::hello_then_bad_frame) {
        co_await keep_open_after_a_masked_frame(ws);
        co_return;
      }
      continue;
    }
    ws.text(ws.got_text());
    if (auto [ec, n] = co_await ws.async_write(buffer.data(), as_result); ec) co_return;
  }
}

asio::awaitable<void> accept_forever(net::TcpAcceptor acceptor,
                                     std::shared_ptr<net::TlsContext> context, Then then,
                                     std::shared_ptr<Seen> seen) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_result);
    if (ec) co_return;
    asio::co_spawn(executor, serve_one(std::move(socket), context, then, seen), asio::detached);
  }
}

// A TLS WebSocket server on 127.0.0.1 showing `leaf`, running until the check's runtime ends.
asio::awaitable<WssServer> start_server(const TestAuthority::Leaf& leaf, Then then) {
  auto context = net::make_server_context(leaf.certificate_file.string(), leaf.key_file.string());
  if (!context) FAIL(fmt::format("{:#}", context.error()));
  const auto executor = co_await asio::this_coro::executor;
  net::TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WssServer server{acceptor.local_endpoint(), std::make_shared<Seen>()};
  asio::co_spawn(executor, accept_forever(std::move(acceptor), *context, then, server.seen),
                 asio::detached);
  co_return server;
}

// The leaf's certificate without its authority's after it: what most servers send, the root
// being the client's to have.
TestAuthority::Leaf leaf_alone(const TempDir& dir, const TestAuthority::Leaf& leaf,
                               const std::string& file_name) {
  std::ifstream in(leaf.certificate_file);
  std::stringstream chain;
  chain << in.rdbuf();
  const std::string text = chain.str();
  constexpr std::string_view END = "-----END CERTIFICATE-----\n";
  const auto end = text.find(END);
  REQUIRE(end != std::string::npos);
  return {dir.file(file_name + ".pem", text.substr(0, end + END.size())), leaf.key_file};
}

std::shared_ptr<net::TlsContext> trusting(const TestAuthority& authority) {
  auto context = net::make_client_context(authority.ca_file().string());
  if (!context) FAIL(fmt::format("{:#}", context.error()));
  return *context;
}

std::string alpn_of(WsClient& ws) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ws.next_layer().tls()->native_handle(), &protocol, &length);
  return std::string(reinterpret_cast<const char*>(protocol), length);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> wss_round_trip_with_the_authority_trusted() {
  checks::setup_logger();
  const TempDir dir;
  const TestAuthority authority(dir, "bridge");
  const auto leaf = authority.issue("bridge", {"localhost", "127.0.0.1"});
  const auto server = co_await start_server(leaf, Then::echo);
  const DialOptions options{trusting(authority)};
  const std::string target = "/relay";

  struct Case {
    std::string host;
    std::string server_name;  // the SNI the server saw
  };
  // A name goes out as SNI; an IP literal may not (RFC 6066, 3).
  for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    CAPTURE(c.host);
    auto ws = co_await dial(server.address, c.host, target, options);
    if (!ws) co_return std::unexpected(ws.error());
    REQUIRE(ws->next_layer().tls() != nullptr);
    CHECK(alpn_of(*ws) == "http/1.1");
    REQUIRE_FALSE(server.seen->server_names.empty());
    CHECK(server.seen->server_names.back() == c.server_name);

    ws->text(true);
    const std::string sent = "hello over tls from " + c.host;
    auto [write_ec, written] = co_await ws->async_write(asio::buffer(sent), as_result);
    REQUIRE_FALSE(write_ec);
    const auto echo = co_await bridge_fixture::next_message(*ws);
    REQUIRE(echo);
    REQUIRE_FALSE(echo->ended());
    CHECK(echo->text);
    CHECK(echo->data == sent);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> wss_refuses_a_certificate_it_cannot_verify() {
  checks::setup_logger();
  const TempDir dir;
  const TestAuthority trusted(dir, "trusted");
  const TestAuthority other(dir, "other");
  const DialOptions options{trusting(trusted)};
  const std::string target = "/";

  struct Case {
    std::string name;
    TestAuthority::Leaf leaf;
    std::string host;
    std::string reason;
  };
  const auto foreign = other.issue("foreign", {"localhost", "127.0.0.1"});
  const std::vector<Case> cases = {
      {"another authority, its root sent along", foreign, "localhost",
       "self-signed certificate in certificate chain"},
      {"another authority, the leaf alone", leaf_alone(dir, foreign, "foreign-alone"), "localhost",
       "unable to get local issuer certificate"},
      {"a certificate for another name", trusted.issue("named", {"bridge.test"}), "localhost",
       "hostname mismatch"},
      {"a certificate for another IP address", trusted.issue("other-ip", {"127.0.0.2"}),
       "127.0.0.1", "IP address mismatch"},
      // An IP literal is checked as an address, never as a name.
      {"a name's certificate for an IP literal", trusted.issue("by-name", {"localhost"}),
       "127.0.0.1", "IP address mismatch"},
      {"an address's certificate for a name", trusted.issue("by-ip", {"127.0.0.1"}), "localhost",
       "hostname mismatch"},
      // A wildcard stands for a whole label or nothing.
      {"a partial wildcard", trusted.issue("partial", {"b*.example.test"}), "bridge.example.test",
       "hostname mismatch"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const auto server = co_await start_server(c.leaf, Then::echo);
    auto ws = co_await dial(server.address, c.host, target, options);
    REQUIRE_FALSE(ws);
    CHECK(fmt::format("{:#}", ws.error()) ==
          fmt::format("TLS handshake with {}:{}: certificate verify failed: {}", c.host,
                      server.address.port(), c.reason));
    CHECK(server.seen->server_names.empty());
  }
  co_return Result<void>{};
}

// The shim's own road to the bridge, from its command line: connect_to_bridge with the Config
// the shim runs from, whose error the program prints as "Error: ..." before exiting with 1.
asio::awaitable<Result<void>> shim_connects_only_to_a_bridge_it_can_verify() {
  checks::setup_logger();
  const TempDir dir;
  const TestAuthority trusted(dir, "trusted");
  const TestAuthority other(dir, "other");
  const auto genuine_leaf = trusted.issue("genuine", {"localhost", "127.0.0.1"});
  const auto foreign_leaf =
      leaf_alone(dir, other.issue("foreign", {"localhost", "127.0.0.1"}), "foreign-alone");
  const auto misnamed_leaf = trusted.issue("misnamed", {"bridge.test"});
  const auto genuine = co_await start_server(genuine_leaf, Then::hello_then_echo);
  const auto foreign = co_await start_server(foreign_leaf, Then::hello_then_echo);
  const auto misnamed = co_await start_server(misnamed_leaf, Then::hello_then_echo);
  const std::string missing = (dir.path() / "missing-ca.pem").string();
  const std::string ca_file = trusted.ca_file().string();

  struct Case {
    std::string name;
    std::string bridge;
    std::optional<std::string> ca_file;
    std::string error;  // empty: connected
  };
  const auto url = [](const char* host, const WssServer& server) {
    return fmt::format("wss://{}:{}/", host, server.address.port());
  };
  const std::vector<Case> cases = {
      {"the authority given, the name", url("localhost", genuine), ca_file, ""},
      {"the authority given, the address", url("127.0.0.1", genuine), ca_file, ""},
      {"another authority's certificate", url("127.0.0.1", foreign), ca_file,
       fmt::format("TLS handshake with 127.0.0.1:{}: certificate verify failed: unable to get "
                   "local issuer certificate",
                   foreign.address.port())},
      {"a certificate for another name", url("localhost", misnamed), ca_file,
       fmt::format("TLS handshake with localhost:{}: certificate verify failed: hostname mismatch",
                   misnamed.address.port())},
      // Without --ca-file the system's store decides, and it has never heard of the check's
      // authority: no CA file is no reason to skip verification.
      {"no CA file: the system's store", url("127.0.0.1", genuine), std::nullopt,
       fmt::format("TLS handshake with 127.0.0.1:{}: certificate verify failed: self-signed "
                   "certificate in certificate chain",
                   genuine.address.port())},
      {"a CA file that is not there", url("127.0.0.1", genuine), missing,
       fmt::format("load CA file {}: No such file or directory", missing)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    Cli cli;
    cli.bridge = c.bridge;
    cli.upstream_host = "ace.test";
    cli.ca_file = c.ca_file;
    auto config = Config::from_cli(cli);
    if (!config) FAIL(fmt::format("{:#}", config.error()));
    auto ws = co_await connect_to_bridge(*config, std::chrono::seconds(10));
    if (c.error.empty()) {
      if (!ws) FAIL(fmt::format("{:#}", ws.error()));
    } else {
      REQUIRE_FALSE(ws);
      CHECK(fmt::format("{:#}", ws.error()) == c.error);
    }
  }
  co_return Result<void>{};
}

// A bridge that goes away without closing TLS ends the connection as a TCP end of file does:
// the read sees end of file, the greeting its usual complaint, the relay an orderly end.
asio::awaitable<Result<void>> wss_end_without_close_notify_is_an_ordinary_end() {
  checks::setup_logger();
  const TempDir dir;
  const TestAuthority authority(dir, "bridge");
  const auto leaf = authority.issue("bridge", {"localhost"});
  const DialOptions options{trusting(authority)};
  const std::string host = "localhost";
  const std::string target = "/";

  const auto ending = co_await start_server(leaf, Then::end_after_first);
  {
    auto ws = co_await dial(ending.address, host, target, options);
    if (!ws) co_return std::unexpected(ws.error());
    ws->text(true);
    const std::string sent = "hi";
    auto [write_ec, written] = co_await ws->async_write(asio::buffer(sent), as_result);
    REQUIRE_FALSE(write_ec);
    const auto end = co_await bridge_fixture::next_message(*ws);
    REQUIRE(end);
    CHECK(end->ec == asio::error::eof);
  }
  {
    auto ws = co_await dial(ending.address, host, target, options);
    if (!ws) co_return std::unexpected(ws.error());
    const protocol::ClientHello hello{protocol::HANDSHAKE_VERSION, "ace.test", 9000, 9001};
    auto reply = co_await greet(*ws, hello);
    REQUIRE_FALSE(reply);
    CHECK(fmt::format("{:#}", reply.error()) ==
          "bridge closed the connection before replying to the handshake");
  }

  const auto leaving = co_await start_server(leaf, Then::hello_then_end);
  Cli cli;
  cli.bridge = fmt::format("wss://localhost:{}/", leaving.address.port());
  cli.upstream_host = "ace.test";
  cli.ca_file = authority.ca_file().string();
  auto config = Config::from_cli(cli);
  if (!config) co_return std::unexpected(config.error());
  auto ws = co_await connect_to_bridge(*config, std::chrono::seconds(10));
  if (!ws) co_return std::unexpected(ws.error());
  auto login = co_await bridge_fixture::bind_udp();
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await bridge_fixture::bind_udp();
  if (!world) co_return std::unexpected(world.error());
  auto relay =
      run_with_sockets(*config, std::move(*ws), std::make_shared<net::UdpSocket>(std::move(*login)),
                       std::make_shared<net::UdpSocket>(std::move(*world)));
  auto outcome = co_await net::within(checks::WAIT_LIMIT, std::move(relay));
  REQUIRE(outcome.has_value());
  if (!*outcome) FAIL(fmt::format("{:#}", outcome->error()));
  co_return Result<void>{};
}

// A frame the WebSocket layer refuses, over TLS from a bridge that then keeps the connection
// open: the relay ends with the layer's reason once the closing grace has run out.
asio::awaitable<Result<void>> wss_refused_frame_ends_the_relay() {
  checks::setup_logger();
  const TempDir dir;
  const TestAuthority authority(dir, "bridge");
  const auto leaf = authority.issue("bridge", {"localhost"});
  const auto server = co_await start_server(leaf, Then::hello_then_bad_frame);
  Cli cli;
  cli.bridge = fmt::format("wss://localhost:{}/", server.address.port());
  cli.upstream_host = "ace.test";
  cli.ca_file = authority.ca_file().string();
  auto config = Config::from_cli(cli);
  if (!config) co_return std::unexpected(config.error());
  auto ws = co_await connect_to_bridge(*config, std::chrono::seconds(10));
  if (!ws) co_return std::unexpected(ws.error());
  auto login = co_await bridge_fixture::bind_udp();
  if (!login) co_return std::unexpected(login.error());
  auto world = co_await bridge_fixture::bind_udp();
  if (!world) co_return std::unexpected(world.error());
  auto relay = run_with_sockets(
      *config, std::move(*ws), std::make_shared<net::UdpSocket>(std::move(*login)),
      std::make_shared<net::UdpSocket>(std::move(*world)), std::chrono::milliseconds(200));
  auto outcome = co_await net::within(checks::WAIT_LIMIT, std::move(relay));
  REQUIRE(outcome.has_value());
  REQUIRE_FALSE(outcome->has_value());
  CHECK(fmt::format("{:#}", outcome->error()) == "ws read: The WebSocket frame was masked");
  co_return Result<void>{};
}

// A peer that takes the connection and never answers the TLS handshake holds the shim no
// longer than its connect limit.
asio::awaitable<Result<void>> wss_handshake_without_an_answer_is_bounded() {
  checks::setup_logger();
  const TempDir dir;
  const TestAuthority authority(dir, "bridge");
  const auto executor = co_await asio::this_coro::executor;
  net::TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // Accepted and held, unread, for as long as the check runs.
  std::optional<tcp::socket> held;
  const auto hold = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(as_result);
    if (!ec) held.emplace(std::move(socket));
  };
  asio::co_spawn(executor, hold(), asio::detached);

  Cli cli;
  cli.bridge = fmt::format("wss://127.0.0.1:{}/", port);
  cli.upstream_host = "ace.test";
  cli.ca_file = authority.ca_file().string();
  auto config = Config::from_cli(cli);
  if (!config) co_return std::unexpected(config.error());
  auto ws = co_await connect_to_bridge(*config, std::chrono::seconds(1));
  REQUIRE_FALSE(ws);
  CHECK(fmt::format("{:#}", ws.error()) ==
        fmt::format("no handshake reply from wss://127.0.0.1:{}/ within 1 s", port));
  CHECK(held.has_value());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> dial_refuses_tls_settings_for_a_ws_url() {
  checks::setup_logger();
  const TempDir dir;
  const TestAuthority authority(dir, "bridge");
  const DialOptions options{trusting(authority)};
  auto ws = co_await dial("ws://127.0.0.1:1/", options);
  REQUIRE_FALSE(ws);
  CHECK(fmt::format("{:#}", ws.error()) ==
        R"(TLS settings given for the ws:// bridge URL "ws://127.0.0.1:1/")");
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("shim::tests::wss_round_trip_with_the_authority_trusted",
                   wss_round_trip_with_the_authority_trusted)
TAVRIK_ASYNC_CHECK("shim::tests::wss_refuses_a_certificate_it_cannot_verify",
                   wss_refuses_a_certificate_it_cannot_verify)
TAVRIK_ASYNC_CHECK("shim::tests::shim_connects_only_to_a_bridge_it_can_verify",
                   shim_connects_only_to_a_bridge_it_can_verify)
TAVRIK_ASYNC_CHECK("shim::tests::wss_end_without_close_notify_is_an_ordinary_end",
                   wss_end_without_close_notify_is_an_ordinary_end)
TAVRIK_ASYNC_CHECK("shim::tests::wss_refused_frame_ends_the_relay",
                   wss_refused_frame_ends_the_relay)
TAVRIK_ASYNC_CHECK("shim::tests::wss_handshake_without_an_answer_is_bounded",
                   wss_handshake_without_an_answer_is_bounded)
TAVRIK_ASYNC_CHECK("shim::tests::dial_refuses_tls_settings_for_a_ws_url",
                   dial_refuses_tls_settings_for_a_ws_url)

}  // namespace
}  // namespace tavrik_wsbridge::shim
