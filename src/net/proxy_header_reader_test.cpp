/*
 * Checks read_proxy_header() over loopback TCP connections, mainly that it consumes a header to
 * the byte and leaves what follows in the socket. Each case opens a fresh pair with connect(),
 * sends from the client end, reads at the server end and compares describe()'s text with the
 * expected one; after an accepted header, rest_is() examines what remains. The check with pieces
 * runs the reader as a second coroutine on the same executor, shares a Connection and a Reading
 * with it, and paces its sends with taken_by_reader().
 */
#include "net/proxy_header_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <catch2/catch.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_check.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Two ends of one loopback TCP connection: the proxy's (`client`) and the bridge's (`server`).
struct Connection {
  TcpSocket client;
  TcpSocket server;
};

// Port 0 lets the system pick a free port, which local_endpoint() then reports. Connecting before
// accepting works in one coroutine because the listening socket's backlog completes the TCP
// handshake by itself.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect() {
  const auto executor = co_await asio::this_coro::executor;
  TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto connection =
      std::make_shared<Connection>(Connection{TcpSocket(executor), TcpSocket(executor)});
  auto [connect_ec] =
      co_await connection->client.async_connect(acceptor.local_endpoint(), as_result);
  if (connect_ec) co_return std::unexpected(error_of(connect_ec).context("connect"));
  auto [accept_ec] = co_await acceptor.async_accept(connection->server, as_result);
  if (accept_ec) co_return std::unexpected(error_of(accept_ec).context("accept"));
  co_return connection;
}

// `bytes` is a reference, so the string must live until the write has finished; awaiting the call
// in the same expression keeps even a temporary alive that long.
asio::awaitable<Result<void>> send(TcpSocket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), as_result);
  if (ec) co_return std::unexpected(error_of(ec).context("write"));
  co_return Result<void>{};
}

// "v1 192.0.2.1:56324 45": version, source (or "-") and length; or the error.
std::string describe(const Result<protocol::ProxyHeader>& header) {
  if (!header) return fmt::format("{:#}", header.error());
  std::string source = "-";
  if (header->source) {
    const auto& address = header->source->address();
    const auto port = header->source->port();
    source = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                             : fmt::format("{}:{}", address.to_string(), port);
  }
  return fmt::format("v{} {} {}", header->version, source, header->length);
}

// The bridge's end holds exactly `expected` and then the end of the stream: the reader took
// neither less nor more than the header.
asio::awaitable<Result<void>> rest_is(Connection& connection, const std::string& expected) {
  // The client is still open here: had the reader taken too much, this read would wait for the
  // missing bytes rather than return short.
  std::string rest(expected.size(), '\0');
  auto [read_ec, n] = co_await asio::async_read(connection.server, asio::buffer(rest), as_result);
  if (read_ec) co_return std::unexpected(error_of(read_ec).context("read what follows"));
  CHECK(fmt::format("{:?}", rest) == fmt::format("{:?}", expected));
  boost::system::error_code ec;
  // Ending the client's sending side turns "nothing more" into an end of stream. A byte arriving
  // instead would mean that the reader left part of the header behind.
  connection.client.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(error_of(ec).context("shutdown"));
  char extra = 0;
  auto [end_ec, more] =
      co_await asio::async_read(connection.server, asio::buffer(&extra, 1), as_result);
  CHECK(end_ec == asio::error::eof);
  co_return Result<void>{};
}

// The `s` suffix keeps the zero bytes, where conversion from a plain literal would stop at the
// first. The total is 16 + 36 + 6 = 58 bytes, the length the cases expect.
const std::string V2_IPV6_WITH_TLVS =
    "\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x2A"s                                        // 36 + 6 bytes
    + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07"s                        // 2001:db8::7
    + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x08"s + "\x9C\x40\x01\xBB"s  // 40000, 443
    + "\x04\x00\x03xyz"s;                                                          // a NOOP TLV
const std::string V2_LOCAL = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;
const std::string CLIENT_HELLO = "\x16\x03\x01\x00\x05hello"s;
const std::string REQUEST = "GET / HTTP/1.1\r\nHost: bridge\r\n\r\n";

// A header and what follows it in one write: the reader stops at the header's end.
asio::awaitable<Result<void>> proxy_header_read_in_one_write() {
  checks::setup_logger();
  struct Case {
    std::string header;
    std::string after;
    std::string outcome;
  };
  // A second header right after the first must stay in the socket as payload. The oversized header
  // announces 65535 bytes after its first 16, 65551 in all, and must be refused on that figure
  // alone, with only 100 of them sent.
  const std::vector<Case> cases = {
      {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", REQUEST, "v1 192.0.2.1:56324 45"},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 1 443\r\n", CLIENT_HELLO, "v1 [2001:db8::1]:1 42"},
      {"PROXY UNKNOWN\r\n", REQUEST, "v1 - 15"},
      {"PROXY UNKNOWN\r\n", "PROXY UNKNOWN\r\n", "v1 - 15"},
      {V2_IPV6_WITH_TLVS, CLIENT_HELLO, "v2 [2001:db8::7]:40000 58"},
      {V2_LOCAL, REQUEST, "v2 - 16"},
      // Refused headers.
      {"", REQUEST, "not a PROXY protocol header"},
      {"", CLIENT_HELLO, "not a PROXY protocol header"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n", REQUEST,
       "PROXY v1 header has more after the destination port"},
      {"\r\n\r\n\0\r\nQUIT\n\x21\x11\xFF\xFF"s, std::string(100, 'x'),
       "PROXY v2 header of 65551 bytes exceeds the 4096-byte limit"},
  };
  for (const auto& c : cases) {
    INFO(fmt::format("{:?}", c.header + c.after));
    auto connection = co_await connect();
    if (!connection) co_return std::unexpected(connection.error());
    auto& ends = **connection;
    auto sent = co_await send(ends.client, c.header + c.after);
    if (!sent) co_return sent;
    const auto header = co_await read_proxy_header(ends.server);
    CHECK(describe(header) == c.outcome);
    // What a refusal leaves in the socket is not specified, so only accepted headers go on to
    // rest_is().
    if (!header) continue;
    auto rest = co_await rest_is(ends, c.after);
    if (!rest) co_return rest;
  }
  co_return Result<void>{};
}

// The reader's task and its outcome, kept alive by whoever still needs them.
struct Reading {
  explicit Reading(asio::any_io_executor executor) : done(std::move(executor)) {}
  std::optional<Result<protocol::ProxyHeader>> outcome;
  checks::Signal done;
};

// Both pointers are held by value in the coroutine's frame: the detached reader may outlive a
// check that stopped at a failed REQUIRE, and its socket and outcome must still exist then.
asio::awaitable<void> read_into(std::shared_ptr<Connection> connection,
                                std::shared_ptr<Reading> reading) {
  auto outcome = co_await read_proxy_header(connection->server);
  // Stored before the notification, so that a waiter it wakes finds the outcome in place.
  reading->outcome = std::move(outcome);
  reading->done.notify();
}

// Waits until the reader has taken everything sent so far off the socket, or has ended. The
// reader runs on this same thread: each turn round the executor lets it take its next step.
asio::awaitable<bool> taken_by_reader(const Connection& connection, const Reading& reading) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + checks::WAIT_LIMIT;
  boost::system::error_code ec;
  // Stops as well when the reader has ended, since a refused header leaves bytes queued that it
  // will not take. That too returns true, so the caller looks at `outcome` to tell the two apart.
  while (connection.server.available(ec) != 0 && !ec && !reading.outcome) {
    if (Clock::now() >= deadline) co_return false;
    co_await asio::post(executor, as_result);
  }
  co_return !ec;
}

// A header arriving in pieces: the first before the reader starts, each next one once the
// reader has taken what came before, so every piece but the last leaves it waiting for more.
asio::awaitable<Result<void>> proxy_header_read_in_pieces() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  struct Case {
    std::vector<std::string> pieces;
    std::string after;  // sent with the last piece
    std::string outcome;
  };
  const std::string v2 = V2_IPV6_WITH_TLVS;
  // The v2 cuts at 5, 15 and 45 fall inside the signature, between the two length bytes and inside
  // the second address. The refused cases must fail without further bytes: the bad v1 address has
  // no line end after it, and the bad v2 version is the 13th and last byte sent.
  const std::vector<Case> cases = {
      {{"PROXY TCP4 192.0.2.1", " 198.51.100.2 563", "24 443\r", "\n"},
       REQUEST,
       "v1 192.0.2.1:56324 45"},
      {{"P", "ROXY UNKNOWN\r\n"}, REQUEST, "v1 - 15"},
      {{v2.substr(0, 5), v2.substr(5, 10), v2.substr(15, 30), v2.substr(45)},
       CLIENT_HELLO,
       "v2 [2001:db8::7]:40000 58"},
      {{"PROXY TCP4 ", "192.0.2.1x"},
       "",
       "PROXY v1 source address \"192.0.2.1x\" is not an IPv4 address"},
      {{v2.substr(0, 12), "\x13"}, "", "PROXY v2 header has version 1"},
  };
  for (const auto& c : cases) {
    INFO(fmt::format("{}", c.pieces));
    auto connection = co_await connect();
    if (!connection) co_return std::unexpected(connection.error());
    auto ends = *connection;
    auto sent = co_await send(ends->client, c.pieces.front());
    if (!sent) co_return sent;
    // The first piece has to be in the server's queue before the reader starts: taken_by_reader()
    // treats zero available bytes as taken, which must not mean that nothing had arrived yet.
    auto [arrived_ec] = co_await ends->server.async_wait(TcpSocket::wait_read, as_result);
    if (arrived_ec) co_return std::unexpected(error_of(arrived_ec));

    auto reading = std::make_shared<Reading>(executor);
    asio::co_spawn(executor, read_into(ends, reading), asio::detached);
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      const bool taken = co_await taken_by_reader(*ends, *reading);
      REQUIRE(taken);
      // Still waiting for the rest of the header.
      REQUIRE_FALSE(reading->outcome.has_value());
      const std::string piece = c.pieces[i] + (i + 1 == c.pieces.size() ? c.after : "");
      sent = co_await send(ends->client, piece);
      if (!sent) co_return sent;
    }
    const std::function<bool()> ended = [&reading] { return reading->outcome.has_value(); };
    const bool read = co_await reading->done.wait_until(ended);
    REQUIRE(read);
    CHECK(describe(*reading->outcome) == c.outcome);
    if (!*reading->outcome) continue;
    auto rest = co_await rest_is(*ends, c.after);
    if (!rest) co_return rest;
  }
  co_return Result<void>{};
}

// The peer closing before the header's end, and a reader waiting in vain being cancelled.
asio::awaitable<Result<void>> proxy_header_read_ends_with_the_stream_or_a_cancel() {
  checks::setup_logger();
  struct Case {
    std::string sent;
    std::string outcome;
  };
  // The last two stop one byte short: one lacks its line feed, the other sends 57 of 58 bytes.
  // Bytes already taken are what makes the error say "inside" rather than "before".
  const std::vector<Case> cases = {
      {"", "connection closed before the PROXY header"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2\r", "connection closed inside the PROXY header"},
      {V2_IPV6_WITH_TLVS.substr(0, 57), "connection closed inside the PROXY header"},
  };
  for (const auto& c : cases) {
    INFO(fmt::format("{:?}", c.sent));
    auto connection = co_await connect();
    if (!connection) co_return std::unexpected(connection.error());
    auto& ends = **connection;
    auto sent = co_await send(ends.client, c.sent);
    if (!sent) co_return sent;
    boost::system::error_code ec;
    // Only the sending side closes, after the data, so the server reads the bytes first and the
    // end of the stream next.
    ends.client.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(error_of(ec));
    const auto header = co_await read_proxy_header(ends.server);
    CHECK(describe(header) == c.outcome);
  }

  // Nothing more comes: the caller's time limit ends the read at its wait.
  auto connection = co_await connect();
  if (!connection) co_return std::unexpected(connection.error());
  auto sent = co_await send((*connection)->client, "PROXY TCP4 ");
  if (!sent) co_return sent;
  // A Boost awaitable does not start until it is awaited, so creating it here uses up none of the
  // 50 ms. It refers to the server socket, which `connection` keeps alive past the wait.
  auto reading = read_proxy_header((*connection)->server);
  const auto outcome = co_await within(50ms, std::move(reading));
  CHECK_FALSE(outcome.has_value());
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("net::tests::proxy_header_read_in_one_write", proxy_header_read_in_one_write)
TAVRIK_ASYNC_CHECK("net::tests::proxy_header_read_in_pieces", proxy_header_read_in_pieces)
TAVRIK_ASYNC_CHECK("net::tests::proxy_header_read_ends_with_the_stream_or_a_cancel",
                   proxy_header_read_ends_with_the_stream_or_a_cancel)

}  // namespace
}  // namespace tavrik_wsbridge::net
