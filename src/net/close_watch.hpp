// Bounds on the end of a WebSocket closing handshake, which otherwise waits as long as the
// peer likes. Beast answers a close frame inside a read, and fails a frame it refuses (masked
// from a server, reserved bits, bad UTF-8, a length past the limit) with a close frame of its
// own inside the read; either way it then waits for the peer to close the connection, and a
// peer that keeps it open would hold that read, and the relay around it, forever.
//
// - `CloseWatch`: once the peer's close frame has arrived, the connection is shut after a
//   grace period, and the read ends.
// - `async_teardown_within`: the wait for the peer to close after any close frame, bounded;
//   a stream's own async_teardown goes through it (the shim's client stream does).
// - `bound_own_close`: Beast's own time limit on a closing handshake the stream
//   starts with async_close (its timer is armed there, never inside a read).
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "net/async.hpp"
#include "net/tls.hpp"

namespace tavrik_wsbridge::net {

// How a WebSocket read ended, for the bridge and the shim alike.
enum class ReadEnd {
  message,  // a message arrived
  closed,   // the peer's close frame: the end of the closing handshake, however it then went
  ended,    // the stream ended without one (end of file, or TLS without close_notify)
  failed,   // any other error
};

// `ec` of a read, with `close_seen` telling whether the peer's close frame had arrived (an
// error after it, the grace period's end among them, is still the closing handshake's end).
inline ReadEnd ws_read_end(const boost::system::error_code& ec, bool close_seen) {
  if (!ec) return ReadEnd::message;
  if (ec == boost::beast::websocket::error::closed || close_seen) return ReadEnd::closed;
  if (ordinary_end(ec) == boost::asio::error::eof) return ReadEnd::ended;
  return ReadEnd::failed;
}

// How long the peer gets to close the connection after a close frame.
inline constexpr std::chrono::seconds CLOSING_GRACE{5};

// Gives a closing handshake that `ws` starts itself (async_close) `grace` for the peer's
// answer; nothing else about the stream is timed.
template <class Ws>
void bound_own_close(Ws& ws, Clock::duration grace = CLOSING_GRACE) {
  boost::beast::websocket::stream_base::timeout closing{};
  closing.handshake_timeout = grace;
  closing.idle_timeout = boost::beast::websocket::stream_base::none();
  closing.keep_alive_pings = false;
  ws.set_option(closing);
}

namespace detail {

// The teardown under way and the grace beside it: when the grace runs out first, the lowest
// layer is closed, which ends the teardown's wait, and the teardown counts as done.
template <class Stream>
class TeardownWithin {
 public:
  TeardownWithin(boost::beast::role_type role, Stream& stream, Clock::duration grace)
      : role_(role), stream_(stream), grace_(grace) {}

  template <class Self>
  void operator()(Self& self) {
    state_ = std::make_shared<State>(stream_.get_executor());
    state_->timer.expires_after(grace_);
    state_->timer.async_wait(
        [watched = std::weak_ptr<State>(state_),
         &lowest = boost::beast::get_lowest_layer(stream_)](boost::system::error_code ec) {
          const auto state = watched.lock();
          if (ec || !state) return;
          state->ran_out = true;
          boost::system::error_code ignored;
          lowest.close(ignored);
        });
    using boost::beast::async_teardown;  // TLS
    using boost::beast::websocket::async_teardown;
    async_teardown(role_, stream_, std::move(self));
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec) {
    const bool ran_out = state_->ran_out;
    state_.reset();  // the timer goes, and its wait with it
    // Whatever the closed connection did to the teardown's last wait is no failure of it.
    self.complete(ran_out ? boost::system::error_code{} : ec);
  }

 private:
  struct State {
    explicit State(const typename Stream::executor_type& executor) : timer(executor) {}
    Timer timer;
    bool ran_out = false;
  };

  boost::beast::role_type role_;
  Stream& stream_;
  Clock::duration grace_;
  std::shared_ptr<State> state_;
};

}  // namespace detail

// Tears `stream` down as Beast's async_teardown does (TLS close_notify, then the wait for the
// peer to close the TCP connection), but for `grace` at most: then the lowest layer is closed
// and the teardown completes without an error of its own, so the WebSocket operation that
// asked for it reports its own outcome (a refused frame's reason, or the end of a close).
template <class Stream, class TeardownHandler>
void async_teardown_within(boost::beast::role_type role, Stream& stream, Clock::duration grace,
                           TeardownHandler&& handler) {
  // The handler is taken from `handler`, as Beast hands it over to be consumed.
  asio::async_compose<std::decay_t<TeardownHandler>, void(boost::system::error_code)>(
      detail::TeardownWithin<Stream>(role, stream, grace), handler, stream);
}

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
