// The asynchronous vocabulary every coroutine of the system uses: I/O objects whose operations
// hand their errors back as values, one way to turn an error code into an Error, and a
// deadline for any awaitable.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "error.hpp"

namespace tavrik_wsbridge::net {

namespace asio = boost::asio;

// The completion token of every I/O call: `co_await op(...)` gives a tuple whose first element
// is the error code, so a failure is a value to look at, never an exception.
using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
inline constexpr Token as_result{asio::use_awaitable};

// An executor that makes Token the default: I/O objects built on it need no token argument.
using Executor = Token::executor_with_default<asio::any_io_executor>;

using TcpSocket = asio::ip::tcp::socket::rebind_executor<Executor>::other;
using TcpAcceptor = asio::ip::tcp::acceptor::rebind_executor<Executor>::other;
using TcpResolver = asio::ip::tcp::resolver::rebind_executor<Executor>::other;
using UdpSocket = asio::ip::udp::socket::rebind_executor<Executor>::other;
using UdpResolver = asio::ip::udp::resolver::rebind_executor<Executor>::other;
using Timer = asio::steady_timer::rebind_executor<Executor>::other;

using Clock = std::chrono::steady_clock;

// The one conversion of a system or library error code into the system's error value.
inline Error error_of(const boost::system::error_code& ec) {
  return Error(ec.message());
}

// Waits for `work` at most `limit`; nullopt when the time ran out (the work is then cancelled
// at its current waiting point).
template <class T>
asio::awaitable<std::optional<T>> within(Clock::duration limit, asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  // Racing needs a result that can be made empty: T itself need not be.
  auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  Timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (boxed(std::move(work)) || timer.async_wait());
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The same for work without a result: false when the time ran out.
inline asio::awaitable<bool> within(Clock::duration limit, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(work) || timer.async_wait());
  co_return first.index() == 0;
}

}  // namespace tavrik_wsbridge::net
