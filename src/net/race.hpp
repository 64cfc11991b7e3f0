// The two halves of a relay run side by side; the first to end ends the relay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "error.hpp"

namespace tavrik_wsbridge::net {

struct RaceOutcome {
  // 0 when the first awaitable ended first, 1 when the second did.
  std::size_t winner = 0;
  // The winner's outcome; an exception escaping it becomes an error naming it.
  Result<void> outcome;
};

// Runs both on the current executor until one ends, then cancels the other at its current
// waiting point and waits for it to unwind. Neither is preferred.
boost::asio::awaitable<RaceOutcome> first_to_end(boost::asio::awaitable<Result<void>> first,
                                                 boost::asio::awaitable<Result<void>> second);

// "Ok(())" or "Err(<debug form of the error>)": how a half's end is logged.
std::string render_outcome(const Result<void>& outcome);

}  // namespace tavrik_wsbridge::net
