// The two halves of a relay run side by side; the first to end ends the relay.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include "error.hpp"

namespace tavrik_wsbridge::net {

struct RaceOutcome {
  // 0 when the first awaitable ended first, 1 when the second did.
  std::size_t winner = 0;
  // The winner's outcome; an exception escaping it becomes an error naming it.
  Result<void> outcome;
};

// How both ended: the order, then each one's exception and result.
using RaceEnd = std::tuple<std::array<std::size_t, 2>, std::exception_ptr, Result<void>,
                           std::exception_ptr, Result<void>>;

// Runs both on `executor` until one ends, then cancels the other at its current waiting point
// and waits for it to unwind. Neither is preferred. Not a coroutine of its own (a connection
// holds no frame for it): `co_await` it and hand the result to `settle`.
inline boost::asio::awaitable<RaceEnd> first_to_end(const boost::asio::any_io_executor& executor,
                                                    boost::asio::awaitable<Result<void>> first,
                                                    boost::asio::awaitable<Result<void>> second) {
  namespace asio = boost::asio;
  return asio::experimental::make_parallel_group(
             asio::co_spawn(executor, std::move(first), asio::deferred),
             asio::co_spawn(executor, std::move(second), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The winner and its outcome.
RaceOutcome settle(RaceEnd end);

// How two halves and a watcher beside them ended: the order, each half's exception and
// result, the watcher's exception.
using WatchedRaceEnd = std::tuple<std::array<std::size_t, 3>, std::exception_ptr, Result<void>,
                                  std::exception_ptr, Result<void>, std::exception_ptr>;

// first_to_end with a third task beside the halves (one that only ends when cancelled, or
// when it has ended the relay itself), in the same group: the first of the three to end
// cancels the other two. One group rather than a race nested in another, so a connection
// holds fewer frames for as long as it relays.
inline boost::asio::awaitable<WatchedRaceEnd> first_to_end(
    const boost::asio::any_io_executor& executor, boost::asio::awaitable<Result<void>> first,
    boost::asio::awaitable<Result<void>> second, boost::asio::awaitable<void> watcher) {
  namespace asio = boost::asio;
  return asio::experimental::make_parallel_group(
             asio::co_spawn(executor, std::move(first), asio::deferred),
             asio::co_spawn(executor, std::move(second), asio::deferred),
             asio::co_spawn(executor, std::move(watcher), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The winner (2 for the watcher) and, when a half won, its outcome; when the watcher won, an
// exception escaping it becomes the error, else the outcome is a success.
RaceOutcome settle(WatchedRaceEnd end);

// "Ok(())" or "Err(<debug form of the error>)": how a half's end is logged.
std::string render_outcome(const Result<void>& outcome);

}  // namespace tavrik_wsbridge::net
