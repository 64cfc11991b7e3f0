#include "net/context_pool.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <catch2/catch.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tavrik_wsbridge::net {

namespace {
namespace asio = boost::asio;
}  // namespace

TEST_CASE("net::tests::context_pool_runs_each_context_on_a_thread_of_its_own") {
  ContextPool pool(3);
  REQUIRE(pool.start());
  std::mutex mutex;
  std::condition_variable done;
  std::set<std::thread::id> seen_by[3];
  // Each context runs everything posted to it on one and the same thread, and no two share one.
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < pool.size(); ++i) {
      asio::post(pool.executor(i), [&, i] {
        const std::scoped_lock lock(mutex);
        seen_by[i].insert(std::this_thread::get_id());
        done.notify_all();
      });
    }
  }
  std::set<std::thread::id> all;
  {
    std::unique_lock lock(mutex);
    // Started with nothing to do, every context must still be running when work comes.
    REQUIRE(done.wait_for(lock, std::chrono::seconds(30), [&] {
      return !seen_by[0].empty() && !seen_by[1].empty() && !seen_by[2].empty();
    }));
  }
  pool.stop();
  for (const auto& threads : seen_by) {
    CHECK(threads.size() == 1);
    all.insert(threads.begin(), threads.end());
  }
  CHECK(all.size() == 3);
  CHECK(all.count(std::this_thread::get_id()) == 0);
}

// What is still pending when the pool stops is destroyed by stop(), and I/O objects of its
// contexts that outlive that (owned by work pending elsewhere) can still be destroyed safely.
TEST_CASE("net::tests::context_pool_stop_destroys_pending_work_first") {
  auto pool = std::make_unique<ContextPool>(1);
  REQUIRE(pool->start());
  // A socket of the pool's context, owned by work pending on another context (as a connection
  // waiting on a name lookup owns its socket) ...
  auto elsewhere = std::make_unique<asio::io_context>(1);
  auto socket = std::make_shared<asio::ip::udp::socket>(
      pool->executor(0), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::post(*elsewhere, [socket] {});
  // ... and work pending on the pool's own context: a receive that never completes.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> held_watch = held;
  std::array<char, 16> buffer{};
  socket->async_receive(asio::buffer(buffer), [held = std::move(held)](auto, std::size_t) {});
  const std::weak_ptr<asio::ip::udp::socket> socket_watch = socket;
  socket.reset();

  pool->stop();
  CHECK(held_watch.expired());
  CHECK_FALSE(socket_watch.expired());
  // The other context goes first, never run, and with it the socket; then the pool.
  elsewhere.reset();
  CHECK(socket_watch.expired());
  pool.reset();
}

}  // namespace tavrik_wsbridge::net
