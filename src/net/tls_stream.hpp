// The server's TLS stream: OpenSSL over the connection's TCP socket, with no buffers of its own.
// OpenSSL reads and writes the socket itself and frees its record buffers while the connection
// is idle, so an idle connection holds little more than OpenSSL's session state. Errors are
// reported as Asio's ssl stream reports them (the same codes, the same texts), so the layers
// above, the logs and what a client is told read the same as over Asio's stream.
//
// OpenSSL writes the socket with write(2), which raises SIGPIPE on a connection the peer has
// reset: a program using this stream ignores SIGPIPE (both programs do, first thing in main).
//
// One read and one write may be under way at once, beside nothing else; every operation of a
// stream runs on its socket's executor (one thread), which is what makes that safe. Operations
// keep a pointer to the stream: it may be moved only before its first operation.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "net/async.hpp"

namespace tavrik_wsbridge::net {

class TlsStream : public boost::asio::ssl::stream_base {
 public:
  using executor_type = TcpSocket::executor_type;
  using next_layer_type = TcpSocket;
  using lowest_layer_type = TcpSocket;
  using native_handle_type = SSL*;

  // Over a connected socket, which the stream puts in non-blocking mode. The stream holds its
  // own reference to the context's SSL_CTX: a context swapped for a new one later (a reloaded
  // certificate) stays alive as long as the connections made from it. When OpenSSL cannot
  // make the connection's object, every operation fails with OpenSSL's reason.
  TlsStream(TcpSocket socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream() = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  TcpSocket& next_layer() noexcept { return socket_; }
  const TcpSocket& next_layer() const noexcept { return socket_; }
  TcpSocket& lowest_layer() noexcept { return socket_; }
  const TcpSocket& lowest_layer() const noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_.get(); }

  // Whether OpenSSL holds bytes of the peer's already read off the socket (whole records or
  // part of one): a read may then complete without the socket becoming readable again.
  [[nodiscard]] bool has_pending() const noexcept;

  // The TLS handshake in `type`'s role. Completes with error_code.
  template <class CompletionToken>
  auto async_handshake(handshake_type type, CompletionToken&& token) {
    return start<false>(Handshake{type}, std::forward<CompletionToken>(token));
  }

  // Reads into the first non-empty buffer of `buffers`. Completes with (error_code, bytes):
  // eof after the peer's close_notify, ssl::error::stream_truncated when the connection ended
  // without one.
  template <class MutableBuffers, class CompletionToken>
  auto async_read_some(const MutableBuffers& buffers, CompletionToken&& token) {
    return start<true>(Read{first_of<boost::asio::mutable_buffer>(buffers)},
                       std::forward<CompletionToken>(token));
  }

  // Writes some of `buffers`: at most one record's worth, small buffers gathered into one
  // record (a WebSocket frame's header and payload leave together). Completes with
  // (error_code, bytes).
  template <class ConstBuffers, class CompletionToken>
  auto async_write_some(const ConstBuffers& buffers, CompletionToken&& token) {
    return start<true>(Write<ConstBuffers>{buffers}, std::forward<CompletionToken>(token));
  }

  // Sends close_notify and waits for the peer's, as Asio's ssl stream does. Completes with
  // error_code: none once both went, stream_truncated when the peer closed the connection
  // instead of answering.
  template <class CompletionToken>
  auto async_shutdown(CompletionToken&& token) {
    return start<false>(Shutdown{}, std::forward<CompletionToken>(token));
  }

  // Completes (never inside this call) once a read would not block: at once when OpenSSL
  // holds bytes of the peer's (has_pending), otherwise when the socket is readable, or
  // writable when the last read_some needed to write first. For a reader that waits without
  // a buffer. Completes with error_code (operation_aborted when cancelled).
  template <class CompletionToken>
  auto async_wait_readable(CompletionToken&& token) {
    return boost::asio::async_compose<CompletionToken, void(boost::system::error_code)>(
        WaitReadable{this}, token, socket_);
  }

  // Reads what is there without waiting: asio::error::would_block when a read would block.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    const auto into = first_of<boost::asio::mutable_buffer>(buffers);
    if (into.size() == 0) {
      ec = {};
      return 0;
    }
    const Step step = read_step(into);
    if (step.want != Want::nothing) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    ec = step.ec;
    return step.bytes;
  }

  // close_notify and the wait for the peer's, blocking the thread: for Beast's synchronous
  // teardown.
  void shutdown(boost::system::error_code& ec);

 private:
  struct FreeSsl {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };

  // What OpenSSL needs before an operation can go on, or nothing: the operation is done with
  // `ec` and `bytes`.
  enum class Want : unsigned char { nothing, read, write };
  struct Step {
    Want want = Want::nothing;
    boost::system::error_code ec{};
    std::size_t bytes = 0;
  };

  // One OpenSSL call on an empty error queue: what it needs next, or how it ended.
  template <class Call>
  Step perform(Call call);
  Step handshake_step(handshake_type type);
  Step read_step(boost::asio::mutable_buffer into);
  Step write_step(boost::asio::const_buffer from);
  Step shutdown_step();
  // Small buffers written together are gathered here first: one record's worth, per thread.
  static constexpr std::size_t GATHERED_BYTES = SSL3_RT_MAX_PLAIN_LENGTH;
  static boost::asio::mutable_buffer gathering_buffer() noexcept;

  // The first non-empty buffer of a sequence, as Asio's ssl stream reads and writes.
  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto at = boost::asio::buffer_sequence_begin(buffers); at != end; ++at) {
      const Buffer buffer(*at);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer{};
  }

  struct Handshake {
    handshake_type type;
    Step operator()(TlsStream& stream) const { return stream.handshake_step(type); }
  };
  struct Read {
    boost::asio::mutable_buffer into;
    Step operator()(TlsStream& stream) const {
      return into.size() == 0 ? Step{} : stream.read_step(into);
    }
  };
  template <class ConstBuffers>
  struct Write {
    ConstBuffers from;
    Step operator()(TlsStream& stream) const {
      const auto first = first_of<boost::asio::const_buffer>(from);
      // A buffer of a record's size or more goes as it is; smaller ones are gathered, so that
      // a frame's header and its payload make one record and one send, not two.
      if (first.size() == 0) return Step{};
      if (first.size() >= GATHERED_BYTES || boost::asio::buffer_size(from) == first.size()) {
        return stream.write_step(first);
      }
      // A write that must be retried is retried with the same bytes, gathered again: OpenSSL
      // accepts them from another place (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
      const auto into = gathering_buffer();
      return stream.write_step(
          boost::asio::buffer(into.data(), boost::asio::buffer_copy(into, from)));
    }
  };
  struct Shutdown {
    Step operator()(TlsStream& stream) const { return stream.shutdown_step(); }
  };

  // One operation: the OpenSSL call, retried each time the socket is ready for what it wants;
  // completed through the executor when it ends inside the initiating call.
  template <class Perform, bool WithBytes>
  class Operation {
   public:
    Operation(TlsStream* stream, Perform perform) : stream_(stream), perform_(std::move(perform)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (state_) {
        case State::posted:
          return complete(self);
        case State::waiting:
          if (ec) return fail(self, ec);
          if (self.cancelled() != boost::asio::cancellation_type::none) {
            return fail(self, boost::asio::error::operation_aborted);
          }
          break;
        case State::starting:
          break;
      }
      const bool inside_initiation = state_ == State::starting;
      Step step = perform_(*stream_);
      if (step.want != Want::nothing) {
        state_ = State::waiting;
        stream_->socket_.async_wait(
            step.want == Want::read ? TcpSocket::wait_read : TcpSocket::wait_write,
            std::move(self));
        return;
      }
      ec_ = step.ec;
      bytes_ = step.ec ? 0 : step.bytes;
      if (inside_initiation) {
        state_ = State::posted;
        boost::asio::post(std::move(self));
        return;
      }
      complete(self);
    }

   private:
    enum class State : unsigned char { starting, waiting, posted };

    template <class Self>
    void fail(Self& self, boost::system::error_code ec) {
      ec_ = ec;
      bytes_ = 0;
      complete(self);
    }

    template <class Self>
    void complete(Self& self) {
      if constexpr (WithBytes) {
        self.complete(ec_, bytes_);
      } else {
        self.complete(ec_);
      }
    }

    TlsStream* stream_;
    Perform perform_;
    State state_ = State::starting;
    boost::system::error_code ec_{};
    std::size_t bytes_ = 0;
  };

  template <bool WithBytes, class Perform, class CompletionToken>
  auto start(Perform perform, CompletionToken&& token) {
    using Signature = std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<CompletionToken, Signature>(
        Operation<Perform, WithBytes>(this, std::move(perform)), token, socket_);
  }

  class WaitReadable {
   public:
    explicit WaitReadable(TlsStream* stream) : stream_(stream) {}

    template <class Self>
    void operator()(Self& self) {
      if (stream_->has_pending()) {
        boost::asio::post(boost::asio::append(std::move(self), boost::system::error_code{}));
        return;
      }
      stream_->socket_.async_wait(
          stream_->read_wants_write_ ? TcpSocket::wait_write : TcpSocket::wait_read,
          std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec) {
      self.complete(ec);
    }

   private:
    TlsStream* stream_;
  };

  TcpSocket socket_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  // Why the stream cannot work (OpenSSL could not make its object), given to every operation.
  boost::system::error_code broken_{};
  // The last read needed to write first: a reader waiting for it to go on waits for room to
  // write.
  bool read_wants_write_ = false;
};

// The WebSocket closing handshake over TLS, as Beast tears down Asio's ssl stream:
// close_notify and the wait for the peer's, then the TCP connection's own teardown; the first
// error is the outcome.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

namespace detail {

class TlsTeardown {
 public:
  TlsTeardown(boost::beast::role_type role, TlsStream& stream) : role_(role), stream_(stream) {}

  template <class Self>
  void operator()(Self& self) {
    self.reset_cancellation_state(boost::asio::enable_total_cancellation());
    stream_.async_shutdown(std::move(self));
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec) {
    if (!shut_down_) {
      shut_down_ = true;
      shutdown_ec_ = ec;
      using boost::beast::websocket::async_teardown;
      async_teardown(role_, stream_.next_layer(), std::move(self));
      return;
    }
    self.complete(shutdown_ec_ ? shutdown_ec_ : ec);
  }

 private:
  boost::beast::role_type role_;
  TlsStream& stream_;
  bool shut_down_ = false;
  boost::system::error_code shutdown_ec_{};
};

}  // namespace detail

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
  // The handler is taken from `handler`, as Beast hands it over to be consumed.
  boost::asio::async_compose<std::decay_t<TeardownHandler>, void(boost::system::error_code)>(
      detail::TlsTeardown(role, stream), handler, stream);
}

}  // namespace tavrik_wsbridge::net
