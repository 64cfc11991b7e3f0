// The admin listener: a small HTTP server beside the WebSocket listener, on the same runtime,
// for operators and their tools. GET /metrics (Prometheus), /healthz, /readyz (503 while
// draining), /connections (JSON), /api/stats (the status page's figures) and / (the status
// page, built in).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "bridge/connection_table.hpp"
#include "bridge/metrics.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// What the admin endpoints read.
struct Admin {
  std::shared_ptr<const Metrics> metrics;
  std::shared_ptr<const ConnectionTable> connections;
  std::shared_ptr<const DrainState> drain;
};

// Admin connections served at once; more are closed as soon as they are accepted.
inline constexpr std::size_t MAX_ADMIN_CONNECTIONS = 32;
// How long an admin connection may take to send a request, the first one or the next.
inline constexpr std::chrono::seconds ADMIN_READ_TIMEOUT{10};
// The largest request header an admin connection may send.
inline constexpr std::size_t MAX_ADMIN_REQUEST_BYTES = 8 * 1024;

using AdminRequest = boost::beast::http::request<boost::beast::http::string_body>;
using AdminResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to one request, without I/O.
AdminResponse answer(const AdminRequest& request, const Admin& admin);

// Serves admin connections on a bound listener until cancelled; fails only when the
// listener's address cannot be read.
boost::asio::awaitable<Result<void>> admin_loop(net::TcpAcceptor listener, Admin admin);

}  // namespace tavrik_wsbridge::bridge
