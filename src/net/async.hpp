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

// The completion token of every I/O call: `co_await op(..., as_result)` gives a tuple whose
// first element is the error code, so a failure is a value to look at, never an exception.
//
// It is named at each call rather than made the I/O objects' default through an executor
// that carries it (`as_default_on`): Asio recognises only its own executor types as the one
// a coroutine runs on, so with a wrapped executor every completion of every operation is
// tracked as outstanding work and handed over through a type-erased execute: 3-4 % more CPU
// per relayed datagram in the benchmark.
using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
inline constexpr Token as_result{asio::use_awaitable};

// The I/O objects of the system: Asio's, on the polymorphic I/O executor.
using TcpSocket = asio::ip::tcp::socket;
using TcpAcceptor = asio::ip::tcp::acceptor;
using TcpResolver = asio::ip::tcp::resolver;
using UdpSocket = asio::ip::udp::socket;
using UdpResolver = asio::ip::udp::resolver;
using Timer = asio::steady_timer;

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
  auto first = co_await (boxed(std::move(work)) || timer.async_wait(as_result));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The same for work without a result: false when the time ran out.
inline asio::awaitable<bool> within(Clock::duration limit, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  Timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(work) || timer.async_wait(as_result));
  co_return first.index() == 0;
}

}  // namespace tavrik_wsbridge::net
