#include "http_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "log.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::checks {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

asio::awaitable<Result<HttpReply>> exchange(asio::ip::tcp::endpoint server, std::string target,
                                            std::string method) {
  net::TcpSocket socket(co_await asio::this_coro::executor);
  if (auto [ec] = co_await socket.async_connect(server, net::as_result); ec) {
    co_return std::unexpected(net::error_of(ec).context(fmt::format("connect {}", server)));
  }
  http::request<http::empty_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, fmt::format("{}", server));
  request.keep_alive(false);
  if (auto [ec, n] = co_await http::async_write(socket, request, net::as_result); ec) {
    co_return std::unexpected(net::error_of(ec).context("send request"));
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(4 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  if (auto [ec, n] = co_await http::async_read(socket, buffer, parser, net::as_result); ec) {
    co_return std::unexpected(net::error_of(ec).context("read reply"));
  }
  auto response = parser.release();
  HttpReply reply;
  reply.status = response.result_int();
  reply.content_type = std::string(response[http::field::content_type]);
  reply.body = std::move(response.body());
  co_return reply;
}

}  // namespace

asio::awaitable<Result<HttpReply>> http_request(asio::ip::tcp::endpoint server, std::string target,
                                                std::string method) {
  auto work = exchange(server, target, method);
  auto reply = co_await net::within(WAIT_LIMIT, std::move(work));
  if (!reply) co_return error::fail("{} {} at {}: no reply in time", method, target, server);
  co_return std::move(*reply);
}

}  // namespace tavrik_wsbridge::checks
