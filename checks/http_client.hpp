// A bounded HTTP/1.1 request on a connection of its own, for checks of the admin endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "error.hpp"

namespace tavrik_wsbridge::checks {

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// `method` (GET unless given) of `target` at `server`; an error when the connection, the
// request or the reply fails or takes longer than the wait limit.
boost::asio::awaitable<Result<HttpReply>> http_request(boost::asio::ip::tcp::endpoint server,
                                                       std::string target,
                                                       std::string method = "GET");

}  // namespace tavrik_wsbridge::checks
