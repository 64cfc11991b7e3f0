// The server's TLS stream against Asio's ssl stream as the client, over loopback, with a
// certificate made for the check: data both ways, writes larger than the socket takes at once,
// records read ahead, every way a connection ends and the code each gives, cancellation, and
// the WebSocket closing handshake over it.
#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <catch2/catch.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "async_check.hpp"
#include "net/async.hpp"
#include "net/tls.hpp"
#include "net/tls_client.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::net::tls_stream_checks {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

static_assert(is_tls_stream<TlsStream>);
static_assert(is_tls_stream<TlsClientStream>);
static_assert(std::is_same_v<beast::lowest_layer_type<TlsStream>, TcpSocket>);

// The check's certificate, the server's context for it and a client's context trusting it.
struct Certificates {
  checks::TempDir dir;
  std::shared_ptr<TlsContext> server;
  std::shared_ptr<TlsContext> client;
};

std::unique_ptr<Certificates> make_certificates() {
  auto made = std::make_unique<Certificates>();
  const checks::TestAuthority authority(made->dir, "tls-stream");
  const auto leaf = authority.issue("bridge", {"127.0.0.1"});
  auto server = make_server_context(leaf.certificate_file.string(), leaf.key_file.string());
  auto client = make_client_context(authority.ca_file().string());
  REQUIRE(server);
  REQUIRE(client);
  made->server = *server;
  made->client = *client;
  return made;
}

// An accepted socket and the client's connected one, not yet speaking TLS.
struct Sockets {
  TcpSocket server;
  TcpSocket client;
};

// `small_buffers`: the server's send buffer and the client's receive buffer as small as the
// kernel allows, so that a large write stays under way until the client reads.
asio::awaitable<Sockets> connected_sockets(bool small_buffers = false) {
  const auto executor = co_await asio::this_coro::executor;
  TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TcpSocket client(executor);
  client.open(tcp::v4());
  if (small_buffers) client.set_option(asio::socket_base::receive_buffer_size(4096));
  auto [connect_ec] = co_await client.async_connect(acceptor.local_endpoint(), as_result);
  REQUIRE_FALSE(connect_ec);
  TcpSocket server(executor);
  auto [accept_ec] = co_await acceptor.async_accept(server, as_result);
  REQUIRE_FALSE(accept_ec);
  if (small_buffers) server.set_option(asio::socket_base::send_buffer_size(4096));
  co_return Sockets{std::move(server), std::move(client)};
}

// An operation's error alone, so that two operations awaited together give a pair of them.
asio::awaitable<error_code> ended(asio::awaitable<std::tuple<error_code>> operation) {
  auto [ec] = co_await std::move(operation);
  co_return ec;
}
asio::awaitable<error_code> ended(asio::awaitable<std::tuple<error_code, std::size_t>> operation) {
  auto [ec, n] = co_await std::move(operation);
  co_return ec;
}

// Both ends after the TLS handshake: the stream under check and Asio's client.
struct Connection {
  TlsStream server;
  TlsClientStream client;
};

asio::awaitable<std::unique_ptr<Connection>> handshaken(const Certificates& certificates,
                                                        bool small_buffers = false) {
  using namespace asio::experimental::awaitable_operators;
  auto sockets = co_await connected_sockets(small_buffers);
  auto connection = std::make_unique<Connection>(
      Connection{TlsStream(std::move(sockets.server), *certificates.server),
                 TlsClientStream(std::move(sockets.client), *certificates.client)});
  REQUIRE(expect_peer(connection->client.native_handle(), "127.0.0.1"));
  auto [server_end, client_end] =
      co_await (ended(connection->server.async_handshake(TlsStream::server, as_result)) &&
                ended(connection->client.async_handshake(TlsClientStream::client, as_result)));
  REQUIRE_FALSE(server_end);
  REQUIRE_FALSE(client_end);
  co_return connection;
}

// Bytes whose every position can be told apart from its neighbours': a block moved, lost or
// repeated shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761U + 1;
  for (auto& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

template <class Stream>
asio::awaitable<std::string> read_exactly(Stream& stream, std::size_t size) {
  std::string data(size, '\0');
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(data), as_result);
  REQUIRE_FALSE(ec);
  REQUIRE(n == size);
  co_return data;
}

// Yields to the other tasks until `holds`, for at most checks::WAIT_LIMIT: for what no event
// announces (bytes arriving in a socket nobody reads) and for completion handlers.
asio::awaitable<bool> yield_until(const std::function<bool()>& holds) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + checks::WAIT_LIMIT;
  while (!holds()) {
    if (Clock::now() >= deadline) co_return false;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return true;
}

// Lets every completion already posted run: the io_context runs posted handlers in order.
asio::awaitable<void> let_posted_run() {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> data_goes_both_ways_whole_and_in_order() {
  const auto certificates = make_certificates();
  auto connection = co_await handshaken(*certificates);
  auto& [server, client] = *connection;

  unsigned seed = 0;
  // Around one record's plaintext (16384) and well past it.
  for (const std::size_t size : {1UL, 100UL, 16383UL, 16384UL, 16385UL, 200000UL}) {
    CAPTURE(size);
    const auto up = pattern(size, ++seed);
    auto [client_ec, sent] = co_await asio::async_write(client, asio::buffer(up), as_result);
    REQUIRE_FALSE(client_ec);
    const auto got_up = co_await read_exactly(server, size);
    CHECK(got_up == up);

    // A WebSocket writer's shape: a header and a payload in one sequence.
    const auto header = pattern(4, ++seed);
    const auto down = pattern(size, ++seed);
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(down)};
    auto [server_ec, written] = co_await asio::async_write(server, frame, as_result);
    REQUIRE_FALSE(server_ec);
    const auto got_down = co_await read_exactly(client, header.size() + size);
    CHECK(got_down == header + down);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> small_buffers_written_together_make_one_record() {
  const auto certificates = make_certificates();
  auto connection = co_await handshaken(*certificates);
  auto& [server, client] = *connection;
  const auto header = pattern(2, 1);
  const auto payload = pattern(1200, 2);
  const auto large = pattern(40000, 3);
  struct Row {
    std::vector<asio::const_buffer> buffers;
    std::size_t written;  // by one write_some
  };
  const std::vector<Row> rows = {
      {{asio::buffer(header), asio::buffer(payload)}, header.size() + payload.size()},
      {{asio::const_buffer(), asio::buffer(header), asio::buffer(payload)},
       header.size() + payload.size()},
      // Gathered up to one record's worth.
      {{asio::buffer(header), asio::buffer(large)}, 16384},
      // A record's worth or more goes as it is.
      {{asio::buffer(large), asio::buffer(header)}, 16384},
  };
  for (const auto& row : rows) {
    CAPTURE(row.written);
    const auto sent_before = BIO_number_written(SSL_get_wbio(server.native_handle()));
    auto [ec, written] = co_await server.async_write_some(row.buffers, as_result);
    REQUIRE_FALSE(ec);
    CHECK(written == row.written);
    std::string expected;
    for (const auto& buffer : row.buffers) {
      expected.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    const auto got = co_await read_exactly(client, written);
    CHECK(got == expected.substr(0, written));
    // One record: a TLS 1.3 record adds 22 bytes (header 5, content type 1, tag 16).
    CHECK(BIO_number_written(SSL_get_wbio(server.native_handle())) - sent_before == written + 22);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> a_large_write_to_a_slow_reader_completes_whole() {
  const auto certificates = make_certificates();
  auto connection = co_await handshaken(*certificates, /*small_buffers=*/true);
  auto& [server, client] = *connection;
  const auto executor = co_await asio::this_coro::executor;
  checks::Signal signal(executor);

  // Far more than the socket buffers hold: the write waits for the client many times over.
  const auto sent = pattern(4 * 1024 * 1024, 7);
  std::optional<error_code> write_end;
  std::size_t written = 0;
  asio::async_write(server, asio::buffer(sent), [&](error_code ec, std::size_t n) {
    write_end = ec;
    written = n;
    signal.notify();
  });
  // A read under way beside the write, as the WebSocket layer keeps one.
  std::array<char, 64> message{};
  std::optional<error_code> read_end;
  std::size_t read = 0;
  asio::async_read(server, asio::buffer(message), [&](error_code ec, std::size_t n) {
    read_end = ec;
    read = n;
    signal.notify();
  });

  // The client reads in small pieces, and sends its message halfway through.
  std::string received;
  std::array<char, 1000> piece{};
  const auto half = sent.size() / 2;
  const auto said = pattern(message.size(), 8);
  while (received.size() < sent.size()) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(piece), as_result);
    REQUIRE_FALSE(ec);
    received.append(piece.data(), n);
    if (received.size() >= half && received.size() - n < half) {
      CHECK_FALSE(write_end.has_value());
      auto [said_ec, said_n] = co_await asio::async_write(client, asio::buffer(said), as_result);
      REQUIRE_FALSE(said_ec);
    }
  }
  const std::function<bool()> both_ended = [&] { return write_end && read_end; };
  const bool ended_in_time = co_await signal.wait_until(both_ended);
  REQUIRE(ended_in_time);
  CHECK_FALSE(*write_end);
  CHECK(written == sent.size());
  CHECK(received == sent);
  CHECK_FALSE(*read_end);
  CHECK(std::string(message.data(), read) == said);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> records_read_ahead_are_there_without_the_socket() {
  const auto certificates = make_certificates();
  auto connection = co_await handshaken(*certificates);
  auto& [server, client] = *connection;
  const auto executor = co_await asio::this_coro::executor;
  checks::Signal signal(executor);

  // Five records, each its own write; every byte of them in the server's socket before it
  // reads. What the client's OpenSSL produced is what arrives.
  constexpr std::size_t RECORDS = 5;
  constexpr std::size_t RECORD = 100;
  const auto produced_before = BIO_number_written(SSL_get_wbio(client.native_handle()));
  const auto sent = pattern(RECORDS * RECORD, 11);
  for (std::size_t i = 0; i < RECORDS; ++i) {
    auto [ec, n] = co_await asio::async_write(
        client, asio::buffer(sent.data() + i * RECORD, RECORD), as_result);
    REQUIRE_FALSE(ec);
  }
  const auto produced = BIO_number_written(SSL_get_wbio(client.native_handle())) - produced_before;
  auto& socket = beast::get_lowest_layer(server);
  const std::function<bool()> all_arrived = [&] { return socket.available() >= produced; };
  const bool arrived = co_await yield_until(all_arrived);
  REQUIRE(arrived);

  std::string received(RECORD, '\0');
  error_code ec;
  CHECK(server.read_some(asio::buffer(received), ec) == RECORD);
  REQUIRE_FALSE(ec);
  // One read(2) took them all: the rest is OpenSSL's, none of it the socket's.
  CHECK(socket.available() == 0);
  CHECK(server.has_pending());

  // Bytes pending: the wait completes at once, yet never inside the call.
  bool readable = false;
  server.async_wait_readable([&](error_code wait_ec) {
    REQUIRE_FALSE(wait_ec);
    readable = true;
  });
  CHECK_FALSE(readable);
  co_await let_posted_run();
  CHECK(readable);

  for (std::size_t i = 1; i < RECORDS; ++i) {
    std::string more(RECORD, '\0');
    CHECK(server.read_some(asio::buffer(more), ec) == RECORD);
    REQUIRE_FALSE(ec);
    received += more;
  }
  CHECK(received == sent);
  CHECK_FALSE(server.has_pending());
  std::array<char, 16> none{};
  CHECK(server.read_some(asio::buffer(none), ec) == 0);
  CHECK(ec == asio::error::would_block);

  // Nothing pending: the wait lasts until the client sends again.
  readable = false;
  server.async_wait_readable([&](error_code wait_ec) {
    REQUIRE_FALSE(wait_ec);
    readable = true;
    signal.notify();
  });
  co_await let_posted_run();
  CHECK_FALSE(readable);
  auto [again_ec, again] = co_await asio::async_write(client, asio::buffer(none), as_result);
  REQUIRE_FALSE(again_ec);
  const std::function<bool()> woken = [&] { return readable; };
  const bool woke = co_await signal.wait_until(woken);
  REQUIRE(woke);
  CHECK(server.read_some(asio::buffer(none), ec) == none.size());
  CHECK_FALSE(ec);
  co_return Result<void>{};
}

// How the client leaves, and what the server's read says then: the same codes as Asio's ssl
// stream gives.
enum class Leaving { close_notify, close_without_notify, reset };

asio::awaitable<Result<void>> each_way_of_leaving_reads_as_asio_reports_it() {
  const auto certificates = make_certificates();
  struct Row {
    Leaving leaving;
    error_code expected;
    bool unclean;
  };
  const std::vector<Row> rows = {
      {Leaving::close_notify, asio::error::eof, false},
      {Leaving::close_without_notify, asio::ssl::error::stream_truncated, true},
      {Leaving::reset, asio::error::connection_reset, false},
  };
  for (const auto& row : rows) {
    CAPTURE(static_cast<int>(row.leaving));
    auto connection = co_await handshaken(*certificates);
    auto& [server, client] = *connection;
    auto& client_socket = beast::get_lowest_layer(client);
    std::array<char, 64> buffer{};
    std::optional<error_code> read_end;
    server.async_read_some(asio::buffer(buffer),
                           [&](error_code ec, std::size_t) { read_end = ec; });
    switch (row.leaving) {
      case Leaving::close_notify: {
        // The client's shutdown waits for the server's close_notify, which the server sends
        // once its read has seen the client's.
        using namespace asio::experimental::awaitable_operators;
        const std::function<bool()> read_ended = [&] { return read_end.has_value(); };
        auto answer = [&]() -> asio::awaitable<error_code> {
          const bool read_over = co_await yield_until(read_ended);
          REQUIRE(read_over);
          auto [ec] = co_await server.async_shutdown(as_result);
          co_return ec;
        };
        auto [shut, answered] = co_await (ended(client.async_shutdown(as_result)) && answer());
        CHECK_FALSE(shut);
        CHECK_FALSE(answered);
        break;
      }
      case Leaving::close_without_notify:
        // Its end of the connection only: closing a socket with bytes unread (the server's
        // session tickets) would reset the connection.
        client_socket.shutdown(tcp::socket::shutdown_send);
        break;
      case Leaving::reset:
        client_socket.set_option(asio::socket_base::linger(true, 0));
        client_socket.close();
        break;
    }
    const std::function<bool()> read_ended = [&] { return read_end.has_value(); };
    const bool read_over = co_await yield_until(read_ended);
    REQUIRE(read_over);
    CHECK(*read_end == row.expected);
    CHECK(read_end->message() == row.expected.message());
    CHECK(is_unclean_close(*read_end) == row.unclean);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> a_failed_handshake_says_why() {
  const auto certificates = make_certificates();
  struct Row {
    std::string sent;  // then the client stops sending
    bool plain_http;
    error_code expected;  // when not empty
  };
  const std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, {}},
      {"POST /relay HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, {}},
      {"hello, bridge\r\n", false, {}},
      // Gone before a byte: the end of the connection without close_notify.
      {"", false, asio::ssl::error::stream_truncated},
  };
  for (const auto& row : rows) {
    CAPTURE(row.sent);
    auto sockets = co_await connected_sockets();
    TlsStream server(std::move(sockets.server), *certificates->server);
    if (!row.sent.empty()) {
      auto [ec, n] = co_await asio::async_write(sockets.client, asio::buffer(row.sent), as_result);
      REQUIRE_FALSE(ec);
    }
    sockets.client.shutdown(tcp::socket::shutdown_send);
    auto [ec] = co_await server.async_handshake(TlsStream::server, as_result);
    CAPTURE(ec.message());
    REQUIRE(ec);
    CHECK(is_plain_http_request(ec) == row.plain_http);
    if (row.expected) CHECK(ec == row.expected);
    if (!row.plain_http && !row.expected) {
      CHECK(ec.category() == asio::error::get_ssl_category());
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> a_parked_read_ends_when_cancelled() {
  using namespace asio::experimental::awaitable_operators;
  const auto certificates = make_certificates();
  auto connection = co_await handshaken(*certificates);
  auto& [server, client] = *connection;
  const auto executor = co_await asio::this_coro::executor;
  std::array<char, 64> buffer{};

  // Through the lowest layer, as the relay and the cork layer stop a read.
  std::optional<error_code> read_end;
  std::optional<error_code> wait_end;
  server.async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t) { read_end = ec; });
  server.async_wait_readable([&](error_code ec) { wait_end = ec; });
  co_await let_posted_run();
  REQUIRE_FALSE(read_end);
  REQUIRE_FALSE(wait_end);
  beast::get_lowest_layer(server).cancel();
  const std::function<bool()> both_ended = [&] { return read_end && wait_end; };
  const bool both_over = co_await yield_until(both_ended);
  REQUIRE(both_over);
  CHECK(*read_end == asio::error::operation_aborted);
  CHECK(*wait_end == asio::error::operation_aborted);

  // Through the operation's own cancellation slot, as a race cancels its loser.
  Timer now(executor, Clock::now());
  auto raced = co_await (server.async_read_some(asio::buffer(buffer), as_result) ||
                         now.async_wait(as_result));
  CHECK(raced.index() == 1);

  // The stream goes on after either.
  const auto later = pattern(buffer.size(), 21);
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(later), as_result);
  REQUIRE_FALSE(ec);
  const auto got_later = co_await read_exactly(server, later.size());
  CHECK(got_later == later);
  co_return Result<void>{};
}

// Who starts the WebSocket closing handshake; the other end answers it from its read.
enum class Closer { client, server };

asio::awaitable<Result<void>> the_websocket_closing_handshake_tears_tls_down() {
  using namespace asio::experimental::awaitable_operators;
  const auto certificates = make_certificates();
  for (const Closer closer : {Closer::client, Closer::server}) {
    CAPTURE(static_cast<int>(closer));
    auto connection = co_await handshaken(*certificates);
    websocket::stream<TlsStream&> server(connection->server);
    websocket::stream<TlsClientStream&> client(connection->client);
    auto [accepted, opened] = co_await (ended(server.async_accept(as_result)) &&
                                        ended(client.async_handshake("127.0.0.1", "/", as_result)));
    REQUIRE_FALSE(accepted);
    REQUIRE_FALSE(opened);

    beast::flat_buffer server_buffer;
    beast::flat_buffer client_buffer;
    error_code closed;
    error_code answered;
    if (closer == Closer::client) {
      auto [read, close] =
          co_await (ended(server.async_read(server_buffer, as_result)) &&
                    ended(client.async_close(websocket::close_code::normal, as_result)));
      answered = read;
      closed = close;
    } else {
      auto [close, read] =
          co_await (ended(server.async_close(websocket::close_code::normal, as_result)) &&
                    ended(client.async_read(client_buffer, as_result)));
      closed = close;
      answered = read;
    }
    CHECK_FALSE(closed);
    CHECK(answered == websocket::error::closed);
    // Both ends sent close_notify and the TCP connection is gone from the server's side.
    CHECK((SSL_get_shutdown(connection->server.native_handle()) & SSL_SENT_SHUTDOWN) != 0);
    CHECK((SSL_get_shutdown(connection->client.native_handle()) & SSL_SENT_SHUTDOWN) != 0);
    CHECK_FALSE(beast::get_lowest_layer(connection->server).is_open());
  }
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("net::tests::tls_stream_data_goes_both_ways_whole_and_in_order",
                   data_goes_both_ways_whole_and_in_order)
TAVRIK_ASYNC_CHECK("net::tests::tls_stream_gathers_small_buffers_into_one_record",
                   small_buffers_written_together_make_one_record)
TAVRIK_ASYNC_CHECK("net::tests::tls_stream_large_write_to_a_slow_reader_completes_whole",
                   a_large_write_to_a_slow_reader_completes_whole)
TAVRIK_ASYNC_CHECK("net::tests::tls_stream_reads_records_ahead_and_says_they_are_there",
                   records_read_ahead_are_there_without_the_socket)
TAVRIK_ASYNC_CHECK("net::tests::tls_stream_ends_as_asio_reports_each_way_of_leaving",
                   each_way_of_leaving_reads_as_asio_reports_it)
TAVRIK_ASYNC_CHECK("net::tests::tls_stream_failed_handshake_says_why", a_failed_handshake_says_why)
TAVRIK_ASYNC_CHECK("net::tests::tls_stream_parked_read_ends_when_cancelled",
                   a_parked_read_ends_when_cancelled)
TAVRIK_ASYNC_CHECK("net::tests::tls_stream_websocket_close_tears_tls_down",
                   the_websocket_closing_handshake_tears_tls_down)

}  // namespace tavrik_wsbridge::net::tls_stream_checks
