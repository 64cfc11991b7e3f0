// The admin listener: a small HTTP server beside the WebSocket listener, on the same runtime,
// for operators and their tools; health and readiness stay answered however many connect. GET
// /metrics (Prometheus), /healthz, /readyz (503 while draining), /connections (JSON), /api/stats
// (the status page's figures) and / (the status page, built in).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "bridge/connection/connection_table.hpp"
#include "bridge/ops/admin_slots.hpp"
#include "bridge/ops/metrics.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// What the admin endpoints read.
struct Admin {
  std::shared_ptr<const Metrics> metrics;
  std::shared_ptr<const ConnectionTable> connections;
  std::shared_ptr<const DrainState> drain;
};

// How many admin connections are served and for how long: AdminLimits (admin_slots.hpp).
// The largest request header an admin connection may send.
inline constexpr std::size_t MAX_ADMIN_REQUEST_BYTES = 8 * 1024;

using AdminRequest = boost::beast::http::request<boost::beast::http::string_body>;
using AdminResponse = boost::beast::http::response<boost::beast::http::string_body>;
using AdminRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Gives a parser for one request the listener's limits: MAX_ADMIN_REQUEST_BYTES of header and
// as much body.
void limit_admin_request(AdminRequestParser& parser);
// The answer to a request that could not be read whole, if it deserves one: one whose header
// or body is over the limit (431, 413), or that is no HTTP/1 request (400). The connection
// then closes.
std::optional<AdminResponse> admin_refusal(const boost::system::error_code& ec);

// The answer to one request, without I/O.
AdminResponse answer(const AdminRequest& request, const Admin& admin);
// The same for a connection served health and readiness only (the admin listener is busy):
// /healthz and /readyz as `answer` gives them, anything else 503.
AdminResponse answer_health_only(const AdminRequest& request, const Admin& admin);

// Serves admin connections on a bound listener until cancelled, within `limits`; fails only
// when the listener's address cannot be read.
boost::asio::awaitable<Result<void>> admin_loop(net::TcpAcceptor listener, Admin admin,
                                                AdminLimits limits = {});

}  // namespace tavrik_wsbridge::bridge
