// A stream layer that hands out bytes already read from the layer below before it reads that
// layer again. A server reads a client's opening request through it and keeps whatever the
// client sent right behind the request; it can also look at the first bytes of what follows
// before the WebSocket reader above it sees them. Under TLS it sits above the TLS stream, so
// what it holds is plaintext.
//
// It also follows the frames that pass up to the WebSocket reader (`boundaries`), so that the
// relay can tell when the reader holds none of the client's bytes and a connection at rest can
// wait for the socket without a read pending in the reader.
#pragma once

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "protocol/ws_frame.hpp"

namespace tavrik_wsbridge::net {

template <class NextLayer>
class ReplayStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  // Bytes held at most: the opening request and what came with it, or a first message of the
  // largest size the server reads. Allocated as it fills, and only then.
  static constexpr std::size_t MAX_HELD_BYTES = 128 * 1024;

  explicit ReplayStream(NextLayer next) : next_(std::move(next)), held_(MAX_HELD_BYTES) {}
  ReplayStream(ReplayStream&&) noexcept = default;
  ReplayStream& operator=(ReplayStream&&) noexcept = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // Bytes read from the next layer and not yet handed out. Whoever reads the next layer
  // directly (the upgrade request, the first frame's header) reads into it; reads through
  // this layer take from it first.
  boost::beast::flat_buffer& held() noexcept { return held_; }

  // Records how the next layer ended (end of file or an error) when a direct read met it. The
  // next read through this layer gets that ending once the held bytes are out, instead of
  // reading a finished stream again: after end of file a socket gives no further readiness,
  // and that second read would never complete.
  void hold_end(boost::system::error_code ec) noexcept { end_ = ec; }
  // The ending a direct read met, if any: whoever reads the next layer directly looks here
  // first.
  [[nodiscard]] const boost::system::error_code& held_end() const noexcept { return end_; }

  // The frames handed out so far, as the reader above sees them.
  protocol::WsMessageBoundaries& boundaries() noexcept { return boundaries_; }

  template <class MutableBuffers, class CompletionToken>
  auto async_read_some(const MutableBuffers& buffers, CompletionToken&& token) {
    // Once nothing is held (every read after the handshake), a read is the next layer's own.
    if (held_.size() == 0 && !end_) {
      return boost::asio::async_compose<CompletionToken,
                                        void(boost::system::error_code, std::size_t)>(
          PassThrough<MutableBuffers>{this, buffers}, token, next_);
    }
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (held_.size() == 0) {
            boost::asio::post(next_.get_executor(),
                              boost::asio::append(std::move(handler), end_, std::size_t{0}));
            return;
          }
          const std::size_t n = boost::asio::buffer_copy(into, held_.data());
          held_.consume(n);
          handed_out(into, n);
          // Held bytes are handed out once; the memory goes with them.
          if (held_.size() == 0) held_.shrink_to_fit();
          boost::asio::post(
              next_.get_executor(),
              boost::asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class CompletionToken>
  auto async_write_some(const ConstBuffers& buffers, CompletionToken&& token) {
    return next_.async_write_some(buffers, std::forward<CompletionToken>(token));
  }

 private:
  // A read of the next layer straight into the reader's buffers.
  template <class MutableBuffers>
  struct PassThrough {
    ReplayStream* stream;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream->next_.async_read_some(buffers, std::move(self));
        return;
      }
      stream->handed_out(buffers, n);
      self.complete(ec, n);
    }
  };

  // The first `n` bytes of `buffers` have gone up to the reader.
  template <class MutableBuffers>
  void handed_out(const MutableBuffers& buffers, std::size_t n) noexcept {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n != 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      const std::size_t part = std::min(n, buffer.size());
      boundaries_.passed(std::span(static_cast<const std::uint8_t*>(buffer.data()), part));
      n -= part;
    }
  }

  NextLayer next_;
  boost::beast::flat_buffer held_;
  boost::system::error_code end_;
  protocol::WsMessageBoundaries boundaries_;
};

// The WebSocket closing handshake tears down the layer below.
template <class NextLayer>
void teardown(boost::beast::role_type role, ReplayStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  using boost::beast::teardown;  // TLS
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReplayStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::async_teardown;  // TLS
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tavrik_wsbridge::net
