#include "net/cork_stream.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <catch2/catch.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async_check.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on loopback whose buffers are as small as the kernel allows, so that a
// large write stays under way until the reading end reads.
struct Pair {
  TcpSocket writer;
  TcpSocket reader;
};

asio::awaitable<Result<Pair>> connected_pair() {
  const auto executor = co_await asio::this_coro::executor;
  TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TcpSocket reader(executor);
  reader.open(tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  if (auto [ec] = co_await reader.async_connect(acceptor.local_endpoint(), as_result); ec) {
    co_return std::unexpected(error_of(ec));
  }
  TcpSocket writer(executor);
  if (auto [ec] = co_await acceptor.async_accept(writer, as_result); ec) {
    co_return std::unexpected(error_of(ec));
  }
  writer.set_option(asio::socket_base::send_buffer_size(4096));
  co_return Pair{std::move(writer), std::move(reader)};
}

// Lets every completion already posted run: the io_context runs posted handlers in order.
asio::awaitable<void> let_posted_run() {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<std::string> read_exactly(TcpSocket& socket, std::size_t bytes) {
  std::string data(bytes, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(data), as_result);
  data.resize(n);
  co_return data;
}

asio::awaitable<Result<void>> writes_stay_whole_and_in_order() {
  checks::setup_logger();
  auto pair = co_await connected_pair();
  if (!pair) co_return std::unexpected(pair.error());
  CorkStream<TcpSocket> cork(std::move(pair->writer));
  checks::Signal signal(co_await asio::this_coro::executor);

  // A write far larger than the kernel takes: it goes straight through, and stays under way.
  const std::string big(256 * 1024, 'A');
  auto big_done = std::make_shared<bool>(false);
  cork.async_write_some(asio::buffer(big),
                        [big_done, signal](boost::system::error_code ec, std::size_t n) mutable {
                          *big_done = !ec && n == 256 * 1024;
                          signal.notify();
                        });
  // Behind it, writes of both kinds, in a corked stretch and not: each completes at once with
  // its whole size, though nothing has been read.
  const std::string b = "b-write;", c = "c-write-now;", d = "d-corked;", e = "e-now-corked;";
  auto [b_ec, b_n] = co_await cork.async_write_some(asio::buffer(b), as_result);
  cork.write_now(asio::buffer(c));
  cork.cork();
  auto [d_ec, d_n] = co_await cork.async_write_some(asio::buffer(d), as_result);
  cork.write_now(asio::buffer(e));
  cork.uncork();
  REQUIRE_FALSE(b_ec);
  REQUIRE_FALSE(d_ec);
  CHECK(b_n == b.size());
  CHECK(d_n == d.size());
  CHECK_FALSE(*big_done);
  CHECK(cork.outbox_size() == b.size() + c.size() + d.size() + e.size());

  // The flush ends once everything has been handed over, which takes the reader.
  auto flushed = std::make_shared<bool>(false);
  cork.async_flush([flushed, signal](boost::system::error_code ec) mutable {
    *flushed = !ec;
    signal.notify();
  });
  const std::string received =
      co_await read_exactly(pair->reader, big.size() + b.size() + c.size() + d.size() + e.size());
  CHECK(received == big + b + c + d + e);
  const std::function<bool()> both_done = [&] { return *big_done && *flushed; };
  const bool done = co_await signal.wait_until(both_done);
  CHECK(done);
  CHECK(cork.outbox_size() == 0);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> a_full_outbox_holds_writers_back() {
  checks::setup_logger();
  auto pair = co_await connected_pair();
  if (!pair) co_return std::unexpected(pair.error());
  CorkStream<TcpSocket> cork(std::move(pair->writer));
  using Cork = CorkStream<TcpSocket>;
  checks::Signal signal(co_await asio::this_coro::executor);

  const std::string big(256 * 1024, 'A');
  cork.async_write_some(asio::buffer(big), [](boost::system::error_code, std::size_t) {});
  // Up to the limit, writes complete at once; the one that crosses it waits for the send
  // under way, and so does every write after it.
  const std::string chunk(Cork::OUTBOX_LIMIT / 4, 'c');
  std::size_t queued = 0;
  for (int i = 0; i < 4; ++i) {
    auto [ec, n] = co_await cork.async_write_some(asio::buffer(chunk), as_result);
    REQUIRE_FALSE(ec);
    queued += n;
  }
  CHECK(queued == Cork::OUTBOX_LIMIT);
  auto crossing_done = std::make_shared<bool>(false);
  const std::string last = "over the limit";
  cork.async_write_some(asio::buffer(last), [crossing_done, signal](boost::system::error_code ec,
                                                                    std::size_t n) mutable {
    *crossing_done = !ec && n == 14;
    signal.notify();
  });
  co_await let_posted_run();
  CHECK_FALSE(*crossing_done);

  const std::string received =
      co_await read_exactly(pair->reader, big.size() + queued + last.size());
  CHECK(received == big + chunk + chunk + chunk + chunk + last);
  const std::function<bool()> crossed = [&] { return *crossing_done; };
  const bool released = co_await signal.wait_until(crossed);
  CHECK(released);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> a_failed_send_fails_every_later_write() {
  checks::setup_logger();
  auto pair = co_await connected_pair();
  if (!pair) co_return std::unexpected(pair.error());
  CorkStream<TcpSocket> cork(std::move(pair->writer));
  // The reader resets the connection: the next send fails.
  pair->reader.set_option(asio::socket_base::linger(true, 0));
  pair->reader.close();
  const std::string data(64 * 1024, 'x');
  boost::system::error_code first;
  for (int i = 0; i < 8 && !first; ++i) {
    auto [ec, n] = co_await cork.async_write_some(asio::buffer(data), as_result);
    first = ec;
  }
  REQUIRE(first);
  CHECK(cork.error() == first);
  cork.write_now(asio::buffer(data));
  CHECK(cork.outbox_size() == 0);
  auto [again, n] = co_await cork.async_write_some(asio::buffer(data), as_result);
  CHECK(again == first);
  CHECK(n == 0);
  auto [flush_ec] = co_await cork.async_flush(as_result);
  CHECK(flush_ec == first);
  co_return Result<void>{};
}

// The hook runs before every read of the layer below, and a hook that refuses ends the read
// at once without taking a byte; abort_read ends a read under way.
asio::awaitable<Result<void>> the_read_hook_runs_first_and_may_refuse() {
  checks::setup_logger();
  auto pair = co_await connected_pair();
  if (!pair) co_return std::unexpected(pair.error());
  CorkStream<TcpSocket> cork(std::move(pair->reader));
  struct Hook {
    int calls = 0;
    bool allow = true;
    static bool run(void* self) {
      auto& hook = *static_cast<Hook*>(self);
      ++hook.calls;
      return hook.allow;
    }
  } hook;
  cork.set_read_barrier({&Hook::run, &hook});
  const std::string sent = "abc";
  co_await asio::async_write(pair->writer, asio::buffer(sent), as_result);
  std::array<char, 1> one{};
  auto [first_ec, first_n] = co_await cork.async_read_some(asio::buffer(one), as_result);
  CHECK_FALSE(first_ec);
  CHECK(first_n == 1);
  CHECK(hook.calls == 1);

  hook.allow = false;
  auto [refused_ec, refused_n] = co_await cork.async_read_some(asio::buffer(one), as_result);
  CHECK(refused_ec == asio::error::operation_aborted);
  CHECK(refused_n == 0);
  CHECK(hook.calls == 2);

  // Nothing was taken: the next read allowed gets "b". Then one left waiting is ended.
  hook.allow = true;
  auto [next_ec, next_n] = co_await cork.async_read_some(asio::buffer(one), as_result);
  CHECK_FALSE(next_ec);
  CHECK(std::string(one.data(), next_n) == "b");
  std::array<char, 16> rest{};
  co_await cork.async_read_some(asio::buffer(rest), as_result);  // "c"
  checks::Signal signal(co_await asio::this_coro::executor);
  auto ended = std::make_shared<boost::system::error_code>();
  auto done = std::make_shared<bool>(false);
  cork.async_read_some(asio::buffer(rest),
                       [ended, done, signal](boost::system::error_code ec, std::size_t) mutable {
                         *ended = ec;
                         *done = true;
                         signal.notify();
                       });
  co_await let_posted_run();
  CHECK_FALSE(*done);
  cork.abort_read();
  const std::function<bool()> read_ended = [&] { return *done; };
  const bool finished = co_await signal.wait_until(read_ended);
  REQUIRE(finished);
  CHECK(*ended == asio::error::operation_aborted);
  cork.clear_read_barrier();
  co_return Result<void>{};
}

// A connection that ends while its client has stopped reading: the layer's own send is still
// under way, and its completion refers to the layer. Stopping cancels it and waits for that
// completion, so the layer can go (under the sanitizers, a layer destroyed before that
// completion is a use after free).
asio::awaitable<Result<void>> stopping_waits_for_the_send_under_way() {
  checks::setup_logger();
  auto pair = co_await connected_pair();
  if (!pair) co_return std::unexpected(pair.error());
  {
    CorkStream<TcpSocket> cork(std::move(pair->writer));
    const std::string big(256 * 1024, 'S');
    cork.write_now(asio::buffer(big));
    co_await let_posted_run();
    REQUIRE(cork.sending());  // the reader reads nothing: it stays under way

    auto [ec] = co_await cork.async_stop(as_result);
    CHECK(ec == asio::error::operation_aborted);
    CHECK_FALSE(cork.sending());
    // Stopped: nothing more is sent.
    cork.write_now(asio::buffer(big));
    CHECK_FALSE(cork.sending());
  }
  // Whatever was posted for the layer runs after it is gone.
  co_await let_posted_run();
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("net::tests::cork_stop_waits_for_the_send_under_way",
                   stopping_waits_for_the_send_under_way)
TAVRIK_ASYNC_CHECK("net::tests::cork_keeps_writes_whole_and_in_order",
                   writes_stay_whole_and_in_order)
TAVRIK_ASYNC_CHECK("net::tests::cork_holds_writers_back_at_its_limit",
                   a_full_outbox_holds_writers_back)
TAVRIK_ASYNC_CHECK("net::tests::cork_fails_every_write_after_a_failed_send",
                   a_failed_send_fails_every_later_write)
TAVRIK_ASYNC_CHECK("net::tests::cork_read_hook_runs_first_and_may_refuse",
                   the_read_hook_runs_first_and_may_refuse)

}  // namespace tavrik_wsbridge::net
