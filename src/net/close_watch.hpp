// A bound on the end of a WebSocket closing handshake that the peer started. Beast answers a
// close frame inside a read and then waits for the peer to close the connection; a peer that
// keeps it open would hold that read, and the relay around it, forever. Once a close frame has
// arrived the connection is shut after a grace period, and the read ends.
#pragma once

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

#include "net/async.hpp"

namespace tavrik_wsbridge::net {

// How long the peer gets to close the connection after its close frame was answered.
inline constexpr std::chrono::seconds CLOSING_GRACE{5};

template <class WsStream>
class CloseWatch {
 public:
  // Watches `ws` until destroyed; takes the stream's control callback for that time.
  CloseWatch(WsStream& ws, Clock::duration grace = CLOSING_GRACE)
      : ws_(ws), timer_(ws.get_executor()), grace_(grace) {
    ws_.control_callback(
        [this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
          if (kind == boost::beast::websocket::frame_type::close) on_close();
        });
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;
  ~CloseWatch() { ws_.control_callback(); }

  // True once the peer's close frame has arrived: a read that ends after it is an orderly end.
  [[nodiscard]] bool close_seen() const noexcept { return close_seen_; }

 private:
  void on_close() {
    if (close_seen_) return;
    close_seen_ = true;
    timer_.expires_after(grace_);
    // The timer dies with the watch, and its handler then runs with operation_aborted.
    timer_.async_wait([&ws = ws_](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws).close(ignored);
    });
  }

  WsStream& ws_;
  asio::steady_timer timer_;
  Clock::duration grace_;
  bool close_seen_ = false;
};

}  // namespace tavrik_wsbridge::net
