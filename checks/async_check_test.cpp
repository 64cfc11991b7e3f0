#include "async_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "log.hpp"

namespace tavrik_wsbridge::checks {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<void>> failing_body() {
  setup_logger();
  log::bridge().info("a record before the failure");
  co_return std::unexpected(Error("inner").context("outer"));
}

asio::awaitable<Result<void>> passing_body() {
  setup_logger();
  co_return Result<void>{};
}

// Holds a socket until it is destroyed with the runtime.
asio::awaitable<void> hold_socket(std::shared_ptr<asio::ip::udp::socket> socket,
                                  std::shared_ptr<bool> /*alive*/) {
  std::array<char, 16> buf{};
  co_await socket->async_receive(asio::buffer(buf), asio::use_awaitable);
}

TEST_CASE("checks::tests::returned_error_becomes_the_failure_text") {
  log::capture::end();
  log::capture::begin();
  const auto failure = run_async_check(failing_body);
  REQUIRE(failure);
  CHECK(*failure ==
        "the test returned a termination value with a non-zero status code (1) which indicates "
        "a failure");
  const std::string output = log::capture::peek();
  const std::string expected_tail = "Error: outer\n\nCaused by:\n    inner\n";
  REQUIRE(output.size() >= expected_tail.size());
  CHECK(output.substr(output.size() - expected_tail.size()) == expected_tail);
  CHECK(output.find("a record before the failure") < output.find("Error: "));
  // A passing check shows nothing of its own.
  log::capture::end();
  log::capture::begin();
  CHECK_FALSE(run_async_check(passing_body));
  CHECK(log::capture::peek().find("Error:") == std::string::npos);
}

TEST_CASE("checks::tests::tasks_left_running_end_with_the_check") {
  std::weak_ptr<bool> alive;
  std::weak_ptr<asio::ip::udp::socket> socket_seen;
  const auto failure = run_async_check([&]() -> asio::awaitable<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::udp::socket>(
        ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto token = std::make_shared<bool>(true);
    alive = token;
    socket_seen = socket;
    asio::co_spawn(ex, hold_socket(socket, token), asio::detached);
    co_return Result<void>{};
  });
  CHECK_FALSE(failure);
  CHECK(alive.expired());
  CHECK(socket_seen.expired());
}

}  // namespace
}  // namespace tavrik_wsbridge::checks
