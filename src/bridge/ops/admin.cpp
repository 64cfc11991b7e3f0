/*
 * Serves the admin HTTP endpoints. admin_loop accepts sockets, gets each a place from AdminSlots
 * and starts a coroutine that reads requests, has them answered and writes the replies until a
 * limit or the client ends it. The answering functions do no I/O: they build a response from the
 * request and the shared metrics, connection table and drain state. The kind of place decides
 * whether a connection gets all endpoints or just health and readiness.
 */
#include "bridge/ops/admin.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string_view>

#include "bridge/ops/status_page.hpp"
#include "log.hpp"
#include "net/accept.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Copies the HTTP version and keep-alive wish from the request. prepare_payload derives
// Content-Length from the body, so it has to come after the body is set.
AdminResponse reply(const AdminRequest& request, http::status status, std::string_view content_type,
                    std::string body) {
  AdminResponse response(status, request.version());
  response.set(http::field::server, "tavrik-wsbridge");
  response.set(http::field::content_type, content_type);
  // Every answer is live: nothing along the way may keep an old one.
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The time left until `until`, at least nothing.
net::Clock::duration left_until(net::Clock::time_point until) {
  // A deadline already passed gives zero rather than a negative wait.
  return std::max(until - net::Clock::now(), net::Clock::duration::zero());
}

// One admin connection: requests read and answered in turn until the client closes, a limit
// runs out, or a newcomer takes its place while it waits idle (its socket is then closed).
asio::awaitable<void> serve_admin_connection(std::shared_ptr<net::TcpSocket> socket, Admin admin,
                                             AdminSlots::Slot slot, AdminLimits limits) {
  // The service is settled at admission and does not change afterwards, so it is read once for the
  // whole connection.
  const bool health_only = slot.service() == AdminSlots::Service::health_only;
  const auto end_of_life =
      net::Clock::now() + (health_only ? limits.health_only_timeout : limits.lifetime);
  // Lives across requests because one read may also pull in the start of the next request, which
  // must not be lost.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // A new connection is not marked idle before its first answer, so it cannot be evicted as idle
    // until then. Bytes already in the buffer skip the wait too, since the socket might have
    // nothing more to signal.
    if (!first && buffer.size() == 0) {
      // Idle until the next request's first byte; meanwhile a newcomer may take the place.
      slot.idle(true);
      // Waits for readability without taking bytes, so the request's own time limit starts
      // afterwards. With the defaults, a connection 27 seconds old waits 3 seconds here, not 5.
      auto waited =
          co_await net::within(std::min(limits.idle_timeout, left_until(end_of_life)),
                               socket->async_wait(net::TcpSocket::wait_read, net::as_result));
      // Unmarked before the request is read, so that a busy connection does not lose its place. An
      // eviction during the wait closes the socket, which cancels the wait and leads to the break
      // below.
      slot.idle(false);
      if (!waited || std::get<0>(*waited)) break;
    }
    // A Beast parser handles a single message, so each request gets a new one, with its limits set
    // before any byte is parsed.
    AdminRequestParser parser;
    limit_admin_request(parser);
    auto read = co_await net::within(std::min(limits.read_timeout, left_until(end_of_life)),
                                     http::async_read(*socket, buffer, parser, net::as_result));
    if (!read) break;
    if (const auto ec = std::get<0>(*read); ec) {
      // A request the parser refuses gets its status before the connection closes.
      if (auto refusal = admin_refusal(ec)) {
        // The result is not looked at: the connection closes whether or not the refusal arrived.
        co_await net::within(limits.read_timeout,
                             http::async_write(*socket, *refusal, net::as_result));
      }
      break;
    }
    const auto request = parser.release();
    auto response = health_only ? answer_health_only(request, admin) : answer(request, admin);
    // Must come before the write, so that the client is told in the headers that the connection
    // will close.
    if (health_only || net::Clock::now() >= end_of_life) response.keep_alive(false);
    // Taken from the response, not the request, because the server may have turned keep-alive off.
    const bool keep_alive = response.keep_alive();
    // A client that does not read its answer holds the place no longer than a request may take.
    auto written = co_await net::within(limits.read_timeout,
                                        http::async_write(*socket, response, net::as_result));
    if (!written || std::get<0>(*written)) break;
    if (!keep_alive) break;
  }
  // Ends the sending side after the last answer. It fails harmlessly on a socket that an eviction
  // or the client has already closed.
  boost::system::error_code ignored;
  socket->shutdown(net::TcpSocket::shutdown_send, ignored);
}

}  // namespace

void limit_admin_request(AdminRequestParser& parser) {
  // The two limits apply separately, so a request may come to 16 KiB in all.
  parser.header_limit(MAX_ADMIN_REQUEST_BYTES);
  parser.body_limit(MAX_ADMIN_REQUEST_BYTES);
}

std::optional<AdminResponse> admin_refusal(const boost::system::error_code& ec) {
  // No parsed request exists at this point, so a blank one supplies what reply needs: HTTP/1.1 and
  // no keep-alive.
  AdminRequest request;
  request.version(11);
  request.keep_alive(false);
  // The two limit errors share their category with the general parse errors, so they have to be
  // tested before the 400 case.
  if (ec == http::error::header_limit) {
    return reply(request, http::status::request_header_fields_too_large,
                 "text/plain; charset=utf-8", "request header fields too large\n");
  }
  if (ec == http::error::body_limit) {
    return reply(request, http::status::payload_too_large, "text/plain; charset=utf-8",
                 "request body too large\n");
  }
  // bad_method serves only to get hold of Beast's HTTP error category. The two excluded codes mean
  // the client stopped sending, and socket errors belong to other categories; those get no answer.
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return reply(request, http::status::bad_request, "text/plain; charset=utf-8", "bad request\n");
  }
  return std::nullopt;
}

AdminResponse answer(const AdminRequest& request, const Admin& admin) {
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto refused = reply(request, http::status::method_not_allowed, "text/plain; charset=utf-8",
                         "only GET and HEAD\n");
    refused.set(http::field::allow, "GET, HEAD");
    return refused;
  }
  std::string_view path = request.target();
  // Without a '?' find returns npos and substr keeps the whole target; "/metrics?x=1" becomes
  // "/metrics". The view points into the request, which must outlive it.
  path = path.substr(0, path.find('?'));

  AdminResponse response;
  if (path == "/metrics") {
    response = reply(request, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                     admin.metrics->exposition(*admin.connections, *admin.drain));
  } else if (path == "/healthz") {
    response = reply(request, http::status::ok, "text/plain; charset=utf-8", "ok\n");
  } else if (path == "/readyz") {
    // Read once, so that status and body agree even if a drain begins in between.
    const bool draining = admin.drain->draining();
    response = reply(request, draining ? http::status::service_unavailable : http::status::ok,
                     "text/plain; charset=utf-8", draining ? "draining\n" : "ready\n");
  } else if (path == "/connections") {
    response = reply(request, http::status::ok, "application/json",
                     boost::json::serialize(connections_json(*admin.connections)) + "\n");
  } else if (path == "/api/stats") {
    response = reply(
        request, http::status::ok, "application/json",
        boost::json::serialize(admin.metrics->stats(*admin.connections, *admin.drain)) + "\n");
  } else if (path == "/" || path == "/index.html") {
    response = reply(request, http::status::ok, "text/html; charset=utf-8",
                     std::string(status_page_html()));
    // The page is the program's own: its inline script and style, and requests to this
    // listener only.
    response.set("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                 "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
  } else {
    response = reply(request, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
  }
  if (request.method() == http::verb::head) {
    // The length of what GET would have sent, without the body.
    const auto length = response.body().size();
    // Clearing the body alone would leave the length to chance, so it is set again: HEAD /healthz
    // sends no body but a Content-Length of 3, for "ok" and its newline.
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

// Other paths get 503 whatever the method, while a POST to /healthz still gets 405 from answer.
AdminResponse answer_health_only(const AdminRequest& request, const Admin& admin) {
  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  if (path == "/healthz" || path == "/readyz") return answer(request, admin);
  auto busy = reply(request, http::status::service_unavailable, "text/plain; charset=utf-8",
                    "the admin listener is busy: health and readiness only\n");
  busy.set(http::field::retry_after, "1");
  busy.keep_alive(false);
  if (request.method() == http::verb::head) {
    const auto length = busy.body().size();
    busy.body().clear();
    busy.content_length(length);
  }
  return busy;
}

asio::awaitable<Result<void>> admin_loop(net::TcpAcceptor listener, Admin admin,
                                         AdminLimits limits) {
  boost::system::error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(net::error_of(ec).context("admin listener"));
  log::bridge().info("admin listening on http://{}", local);
  if (!local.address().is_loopback()) {
    log::bridge().warn(
        "the admin listener on {} can be reached from other hosts and shows client addresses "
        "and routes: keep it on loopback or a private network",
        local);
  }
  const auto executor = co_await asio::this_coro::executor;
  // Shared by all connections of this loop. Each Slot keeps it alive, so a connection still
  // running after the loop returns can give its place back.
  const auto slots = std::make_shared<AdminSlots>(limits);
  for (;;) {
    net::TcpSocket socket(executor);
    auto [accept_ec] = co_await listener.async_accept(socket, net::as_result);
    // Checked before the accept error, because a cancelled accept also reports one; stopping thus
    // counts as success.
    if (co_await net::cancelled()) co_return Result<void>{};
    if (accept_ec) {
      co_await net::back_off_after(accept_ec);
      continue;
    }
    boost::system::error_code ec;
    const auto client = socket.remote_endpoint(ec);
    // The client may be gone already. Skipping it here means it never takes a place, and the
    // socket closes as it leaves scope.
    if (ec) continue;
    const auto shared = std::make_shared<net::TcpSocket>(std::move(socket));
    // The callback holds the socket weakly, so it neither prolongs the socket's life nor touches
    // one already gone. It closes the socket without destroying it, as the evicted coroutine still
    // uses it.
    auto slot = slots->admit(client.address(), [weak = std::weak_ptr(shared)] {
      if (const auto evicted = weak.lock()) {
        boost::system::error_code ignored;
        evicted->close(ignored);
      }
    });
    // Not awaited, so a slow client does not hold up the next accept. The Slot moves into the
    // coroutine and frees the place when that ends.
    asio::co_spawn(executor, serve_admin_connection(shared, admin, std::move(slot), limits),
                   asio::detached);
  }
}

}  // namespace tavrik_wsbridge::bridge
