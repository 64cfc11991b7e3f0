// The wrapper that runs an asynchronous check: a fresh single-threaded io_context per check,
// the body run to completion on it, the io_context destroyed (cancelling every task the body
// left running and closing their sockets), and a returned error turned into a failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <catch2/catch.hpp>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"

namespace tavrik_wsbridge::checks {

using AsyncBody = std::function<boost::asio::awaitable<Result<void>>()>;

inline constexpr const char* NON_ZERO_STATUS_FAILURE =
    "the test returned a termination value with a non-zero status code (1) which indicates a "
    "failure";

// Runs the body; nullopt when it succeeded, otherwise the failure message, after writing
// "Error: {:?}" and a newline to the check's captured standard error. A fatal assertion
// raised inside the body is rethrown once the io_context is gone.
std::optional<std::string> run_async_check(const AsyncBody& body);

// The first step of every asynchronous body: the logger in check mode, default level Debug.
void setup_logger();

}  // namespace tavrik_wsbridge::checks

// Registers an asynchronous check under its exact name.
#define TAVRIK_ASYNC_CHECK(name, body)                                                   \
  TEST_CASE(name) {                                                                      \
    if (auto failure = ::tavrik_wsbridge::checks::run_async_check(body)) FAIL(*failure); \
  }
