#include "net/race.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace tavrik_wsbridge::net {

namespace asio = boost::asio;

asio::awaitable<RaceOutcome> first_to_end(asio::awaitable<Result<void>> first,
                                          asio::awaitable<Result<void>> second) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, first_thrown, first_outcome, second_thrown, second_outcome] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(first), asio::deferred),
          asio::co_spawn(executor, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  RaceOutcome race;
  race.winner = order[0];
  const std::exception_ptr thrown = race.winner == 0 ? first_thrown : second_thrown;
  race.outcome = race.winner == 0 ? std::move(first_outcome) : std::move(second_outcome);
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      race.outcome = error::fail("relay half failed: {}", e.what());
    } catch (...) {
      race.outcome = error::fail("relay half failed: unknown exception");
    }
  }
  co_return race;
}

std::string render_outcome(const Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

}  // namespace tavrik_wsbridge::net
