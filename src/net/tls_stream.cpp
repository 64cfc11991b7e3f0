#include "net/tls_stream.hpp"

#include <openssl/err.h>

#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>

namespace tavrik_wsbridge::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What an OpenSSL call that failed means, as Asio's ssl stream reports it. Asio's stream feeds
// OpenSSL through a pair of memory BIOs and does the socket's I/O itself: a socket's error
// reaches its caller as the socket's own code, and the end of the connection without
// close_notify as stream_truncated. Here OpenSSL meets both on the socket and names them its
// own way; they are named back.
error_code asio_ssl_error(int ssl_error, int saved_errno) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
          ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      return {static_cast<int>(first), asio::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (first == 0) {
        if (saved_errno != 0) return {saved_errno, boost::system::system_category()};
        return asio::ssl::error::stream_truncated;
      }
      if (ERR_GET_LIB(first) == ERR_LIB_SYS) {
        return {ERR_GET_REASON(first), boost::system::system_category()};
      }
      return {static_cast<int>(first), asio::error::get_ssl_category()};
    default:
      return asio::ssl::error::unexpected_result;
  }
}

}  // namespace

TlsStream::TlsStream(TcpSocket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
  ERR_clear_error();
  ssl_.reset(SSL_new(context.native_handle()));
  if (!ssl_) {
    broken_ = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    ERR_clear_error();
    return;
  }
  SSL* ssl = ssl_.get();
  // Writes complete a record at a time, may be retried from a buffer that moved, and OpenSSL
  // frees its record buffers whenever they are empty: what keeps an idle connection small.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  // One read(2) takes every record that has arrived, not a record's header and then its body.
  SSL_set_read_ahead(ssl, 1);
  // Set once, through Asio: it then knows the socket is non-blocking and issues no FIONBIO of
  // its own.
  socket_.non_blocking(true, broken_);
  if (!broken_ && SSL_set_fd(ssl, static_cast<int>(socket_.native_handle())) != 1) {
    broken_ = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  }
  ERR_clear_error();
}

bool TlsStream::has_pending() const noexcept {
  return ssl_ && SSL_has_pending(ssl_.get()) == 1;
}

asio::mutable_buffer TlsStream::gathering_buffer() noexcept {
  thread_local std::array<unsigned char, GATHERED_BYTES> gathered;
  return asio::buffer(gathered);
}

template <class Call>
TlsStream::Step TlsStream::perform(Call call) {
  if (broken_) return Step{Want::nothing, broken_, 0};
  SSL* ssl = ssl_.get();
  ERR_clear_error();
  errno = 0;
  std::size_t bytes = 0;
  const int result = call(ssl, bytes);
  if (result > 0) return Step{Want::nothing, {}, bytes};
  const int saved_errno = errno;
  switch (const int ssl_error = SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Step{Want::read, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return Step{Want::write, {}, 0};
    default:
      return Step{Want::nothing, asio_ssl_error(ssl_error, saved_errno), 0};
  }
}

TlsStream::Step TlsStream::handshake_step(handshake_type type) {
  return perform([type](SSL* ssl, std::size_t&) {
    return type == client ? SSL_connect(ssl) : SSL_accept(ssl);
  });
}

TlsStream::Step TlsStream::read_step(asio::mutable_buffer into) {
  Step step = perform([into](SSL* ssl, std::size_t& bytes) {
    return SSL_read_ex(ssl, into.data(), into.size(), &bytes);
  });
  read_wants_write_ = step.want == Want::write;
  return step;
}

TlsStream::Step TlsStream::write_step(asio::const_buffer from) {
  return perform([from](SSL* ssl, std::size_t& bytes) {
    return SSL_write_ex(ssl, from.data(), from.size(), &bytes);
  });
}

TlsStream::Step TlsStream::shutdown_step() {
  // As Asio's stream: close_notify, then at once the wait for the peer's.
  return perform([](SSL* ssl, std::size_t&) {
    int result = SSL_shutdown(ssl);
    if (result == 0) result = SSL_shutdown(ssl);
    return result;
  });
}

void TlsStream::shutdown(error_code& ec) {
  for (;;) {
    const Step step = shutdown_step();
    if (step.want == Want::nothing) {
      ec = step.ec;
      return;
    }
    socket_.wait(step.want == Want::read ? TcpSocket::wait_read : TcpSocket::wait_write, ec);
    if (ec) return;
  }
}

void teardown(boost::beast::role_type role, TlsStream& stream, error_code& ec) {
  stream.shutdown(ec);
  // The TCP teardown reads until the peer closes, which needs a socket that blocks.
  error_code ignored;
  stream.next_layer().non_blocking(false, ignored);
  using boost::beast::websocket::teardown;
  error_code tcp_ec;
  teardown(role, stream.next_layer(), ec ? tcp_ec : ec);
}

}  // namespace tavrik_wsbridge::net
