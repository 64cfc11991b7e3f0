// The stream under a client's WebSocket: a TCP connection, plain (ws://) or under TLS (wss://),
// chosen when the bridge is dialled. One type for both, so the relay, the greeting and every
// tool that drives a bridge are written once.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "net/async.hpp"
#include "net/close_watch.hpp"
#include "net/tls_client.hpp"

namespace tavrik_wsbridge::shim {

namespace detail {

// Hands the completion on with a TLS connection that ended without close_notify turned into
// end of file, the ending the client knows from a plain connection. It keeps the handler's
// associations (executor, cancellation slot, allocator), so the caller sees its own operation.
template <class Handler>
struct OrdinaryEnd {
  Handler handler;

  template <class... Rest>
  void operator()(boost::system::error_code ec, Rest&&... rest) {
    std::move(handler)(net::ordinary_end(ec), std::forward<Rest>(rest)...);
  }
};

template <class Handler>
OrdinaryEnd<std::decay_t<Handler>> ordinary_end(Handler&& handler) {
  return {std::forward<Handler>(handler)};
}

}  // namespace detail

class ClientStream {
 public:
  using executor_type = net::TcpSocket::executor_type;

  // A plain stream over a socket not connected yet.
  explicit ClientStream(const executor_type& executor) : layer_(net::TcpSocket(executor)) {}
  // A plain stream over `socket`.
  explicit ClientStream(net::TcpSocket socket) : layer_(std::move(socket)) {}
  // TLS over `socket`, its handshake not done yet; the context is held for the stream's life.
  ClientStream(net::TcpSocket socket, std::shared_ptr<net::TlsContext> context)
      : layer_(std::in_place_type<Tls>, std::move(socket), std::move(context)) {}

  executor_type get_executor() noexcept { return next_layer().get_executor(); }

  // The TCP socket, under TLS too: what `beast::get_lowest_layer` reaches, for socket options,
  // closing, and checks that write raw bytes.
  net::TcpSocket& next_layer() noexcept {
    if (auto* tls = std::get_if<Tls>(&layer_)) return tls->stream.next_layer();
    return std::get<net::TcpSocket>(layer_);
  }
  const net::TcpSocket& next_layer() const noexcept {
    if (const auto* tls = std::get_if<Tls>(&layer_)) return tls->stream.next_layer();
    return std::get<net::TcpSocket>(layer_);
  }

  // The TLS layer, or null on a plain stream.
  net::TlsClientStream* tls() noexcept {
    auto* tls = std::get_if<Tls>(&layer_);
    return tls != nullptr ? &tls->stream : nullptr;
  }

  // How long the WebSocket closing handshake waits for the bridge to close the connection
  // after a close frame, either side's: net::CLOSING_GRACE unless set.
  [[nodiscard]] net::Clock::duration closing_grace() const noexcept { return closing_grace_; }
  void closing_grace(net::Clock::duration grace) noexcept { closing_grace_ = grace; }

  template <class MutableBuffers, class CompletionToken>
  auto async_read_some(const MutableBuffers& buffers, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (auto* tls = std::get_if<Tls>(&layer_)) {
            tls->stream.async_read_some(into, detail::ordinary_end(std::move(handler)));
          } else {
            std::get<net::TcpSocket>(layer_).async_read_some(into, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class CompletionToken>
  auto async_write_some(const ConstBuffers& buffers, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          if (auto* tls = std::get_if<Tls>(&layer_)) {
            tls->stream.async_write_some(from, std::move(handler));
          } else {
            std::get<net::TcpSocket>(layer_).async_write_some(from, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  struct Tls {
    Tls(net::TcpSocket socket, std::shared_ptr<net::TlsContext> tls_context)
        : context(std::move(tls_context)), stream(std::move(socket), *context) {}
    // Declared first, so it outlives the stream made from it.
    std::shared_ptr<net::TlsContext> context;
    net::TlsClientStream stream;
  };

  std::variant<net::TcpSocket, Tls> layer_;
  net::Clock::duration closing_grace_ = net::CLOSING_GRACE;
};

// The WebSocket closing handshake tears down what is under it: the TCP connection, or TLS
// (close_notify) and then the TCP connection. Asynchronously, the wait for the bridge to
// close is bounded by the stream's closing grace: a bridge that keeps the connection open
// after a close frame, its own or the shim's, cannot hold the shim.
inline void teardown(boost::beast::role_type role, ClientStream& stream,
                     boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  if (auto* tls = stream.tls()) {
    teardown(role, *tls, ec);
    ec = net::ordinary_end(ec);
  } else {
    teardown(role, stream.next_layer(), ec);
  }
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ClientStream& stream, TeardownHandler&& handler) {
  if (auto* tls = stream.tls()) {
    net::async_teardown_within(role, *tls, stream.closing_grace(),
                               detail::ordinary_end(std::forward<TeardownHandler>(handler)));
  } else {
    net::async_teardown_within(role, stream.next_layer(), stream.closing_grace(),
                               std::forward<TeardownHandler>(handler));
  }
}

}  // namespace tavrik_wsbridge::shim

// The wrapped handler answers for the caller's: its executor, cancellation slot and allocator.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, tavrik_wsbridge::shim::detail::OrdinaryEnd<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tavrik_wsbridge::shim::detail::OrdinaryEnd<Handler>& wrapped) noexcept {
    return Associator<Handler, DefaultCandidate>::get(wrapped.handler);
  }
  static auto get(const tavrik_wsbridge::shim::detail::OrdinaryEnd<Handler>& wrapped,
                  const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(wrapped.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(wrapped.handler, candidate);
  }
};
