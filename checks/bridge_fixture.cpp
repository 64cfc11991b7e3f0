#include "bridge_fixture.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>

#include "log.hpp"
#include "net/address.hpp"
#include "net/tls_client.hpp"
#include "protocol/frame.hpp"
#include "protocol/handshake.hpp"
#include "smoke_test.hpp"

namespace tavrik_wsbridge::bridge_fixture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;
using smoke_test::nothrow;

asio::ip::tcp::endpoint endpoint_of(const shim::WsClient& ws) {
  return beast::get_lowest_layer(ws).local_endpoint();
}

std::string peer_text(const asio::ip::tcp::endpoint& endpoint) {
  return net::endpoint_text(endpoint);
}

std::string peer_of(const shim::WsClient& ws) {
  return fmt::format("[{}]", endpoint_of(ws));
}

bool log_contains(std::string_view text) {
  return log::capture::peek().find(text) != std::string::npos;
}

asio::awaitable<bool> connection_ended(checks::RecordingEvents& events,
                                       const asio::ip::tcp::endpoint& client) {
  co_return co_await events.wait_for(checks::RecordingEvents::Kind::ended, 1, client);
}

asio::awaitable<std::optional<std::string>> greet_for_refusal(shim::WsClient& ws,
                                                              const protocol::ClientHello& hello) {
  auto greeting = shim::greet(ws, hello);
  auto reply = co_await net::within(checks::WAIT_LIMIT, std::move(greeting));
  REQUIRE(reply.has_value());
  if (!*reply) FAIL(fmt::format("{:#}", reply->error()));
  if ((*reply)->ok) co_return std::nullopt;
  REQUIRE((*reply)->error);
  co_return *(*reply)->error;
}

asio::awaitable<std::string> expect_refusal(shim::WsClient& ws) {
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
  CAPTURE(close->ec.message());
  CHECK(close->closed_by_peer());
  CHECK(close->reason.code == websocket::close_code::none);
  co_return *hello->error;
}

bool Message::closed_by_peer() const {
  return ec == websocket::error::closed;
}

asio::awaitable<std::optional<Message>> next_message(shim::WsClient& ws,
                                                     std::chrono::steady_clock::duration limit) {
  beast::flat_buffer buffer;
  auto read = co_await net::within(limit, ws.async_read(buffer, nothrow));
  if (!read) co_return std::nullopt;
  Message message;
  message.ec = std::get<0>(*read);
  if (message.closed_by_peer()) message.reason = ws.reason();
  if (!message.ec) {
    message.text = ws.got_text();
    message.data = beast::buffers_to_string(buffer.data());
  }
  co_return message;
}

asio::awaitable<std::optional<Datagram>> next_datagram(net::UdpSocket& socket,
                                                       std::chrono::steady_clock::duration limit) {
  std::array<std::uint8_t, 8192> buffer{};
  udp::endpoint source;
  auto received =
      co_await net::within(limit, socket.async_receive_from(asio::buffer(buffer), source, nothrow));
  if (!received || std::get<0>(*received)) co_return std::nullopt;
  const std::size_t n = std::get<1>(*received);
  co_return Datagram{source, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)};
}

asio::awaitable<Result<net::UdpSocket>> bind_udp(std::string_view ip) {
  net::UdpSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const udp::endpoint local(asio::ip::make_address(ip), 0);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return std::unexpected(Error(ec.message()).context(fmt::format("bind udp {}", ip)));
  co_return std::move(socket);
}

std::uint16_t port_of(const net::UdpSocket& socket) {
  return socket.local_endpoint().port();
}

asio::awaitable<Result<shim::WsClient>> connect_and_send(asio::ip::tcp::endpoint bridge,
                                                         std::string_view first, bool text) {
  auto ws = co_await smoke_test::connect_ws(bridge);
  if (!ws) co_return std::unexpected(ws.error());
  ws->text(text);
  if (auto [ec, n] = co_await ws->async_write(asio::buffer(first), nothrow); ec) {
    co_return std::unexpected(Error(ec.message()).context("send first message"));
  }
  ws->binary(true);
  co_return std::move(*ws);
}

asio::awaitable<Result<shim::WsClient>> dial_wss(asio::ip::tcp::endpoint bridge,
                                                 const std::filesystem::path& ca_file) {
  auto context = net::make_client_context(ca_file.string());
  if (!context) co_return std::unexpected(context.error());
  shim::DialOptions options;
  options.tls = std::move(*context);
  // Named first: g++ 12 mishandles an argument that owns resources inside a co_await.
  auto dialling = shim::dial(bridge, bridge.address().to_string(), "/", std::move(options));
  co_return co_await std::move(dialling);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

bool nothing_queued(net::UdpSocket& socket) {
  std::array<std::uint8_t, 1> byte{};
  udp::endpoint source;
  boost::system::error_code ec;
  socket.non_blocking(true);
  socket.receive_from(asio::buffer(byte), source, 0, ec);
  socket.non_blocking(false);
  return ec == asio::error::would_block;
}

std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::vector<std::uint8_t> make_frame(std::uint16_t port, std::span<const std::uint8_t> payload) {
  auto frame = protocol::encode_frame(port, payload);
  REQUIRE(frame);
  return std::move(*frame);
}

}  // namespace tavrik_wsbridge::bridge_fixture
