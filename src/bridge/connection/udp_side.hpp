// The UDP side of one relaying connection, whatever carries its client's side: the relay
// socket, bound in the route's family; the client's datagrams sent in batches (sendmmsg) of
// what one read of the client brought; the server's received in batches (recvmmsg) into the
// thread's datagram batch, each slot with room in front for the transport's headers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/connection/route_guard.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "net/buffer_pool.hpp"
#include "net/datagram_batch.hpp"

namespace tavrik_wsbridge::bridge {

using RelaySocket = std::shared_ptr<net::UdpSocket>;

// The relay socket of `route`, bound to an ephemeral port in the route's family so that
// IPv6-only hosts can be reached.
Result<RelaySocket> bind_relay_socket(const boost::asio::any_io_executor& executor,
                                      const Route& route);

// Client → ACE: the datagrams of the messages read since the last send, sent together with
// one system call just before the transport waits for more of the client: then every message
// one read of the client brought has been taken, and nothing waits for company.
//
// The transport reads (or copies) each message into `buffer()`, a [port u16][payload] message
// after another, and `add`s the datagrams the guard let pass; the rest of a dropped message
// stays in the buffer until the next send clears it. Shared, so that a wait for room can
// outlive the half that started it; `finish` when the half ends.
class SendBatch : public std::enable_shared_from_this<SendBatch> {
 public:
  // Datagrams held before the half stops reading and waits for the socket.
  static constexpr std::size_t MAX_PENDING = net::DatagramBatch::SLOTS;

  SendBatch(RelaySocket socket, RouteGuard& guard) : socket_(std::move(socket)), guard_(guard) {}

  // Where the next message goes: a buffer from the thread's pool when the batch had none.
  boost::beast::flat_buffer& buffer() {
    if (buffer_.capacity() == 0) buffer_ = net::BufferPool::take();
    return buffer_;
  }

  // The datagram whose payload lies at `offset` in `buffer()`, `size` bytes, for `port` (one
  // the guard let pass).
  void add(std::size_t offset, std::size_t size, std::uint16_t port) {
    items_.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint16_t>(size),
                      &guard_.server(port)});
  }

  // Whether the half must wait for room before it reads on: the socket had none, or a batch
  // is full.
  [[nodiscard]] bool must_wait() const noexcept {
    return waiting_ || items_.size() - sent_ >= MAX_PENDING;
  }

  // Sends what is pending, as far as the socket takes it. Returns false when the socket has
  // no room: the rest waits for it.
  bool flush();

  // Before the transport waits for the client: sends, and when the socket has no room, waits
  // for it in the background (then `wake`, when set, is called if that send fails, so that
  // the transport's read ends rather than wait for the client). False once a send has failed.
  bool before_wait();

  // Waits until everything pending has left, then calls `done(Result<void>)`: the half's wait
  // when `must_wait`. Calls it at once when nothing has to wait.
  template <class Handler>
  void drain(Handler done) {
    if (flush()) {
      done(failed_ ? Result<void>(std::unexpected(*failed_)) : Result<void>{});
      return;
    }
    socket_->async_wait(
        boost::asio::socket_base::wait_write,
        [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec) mutable {
          if (ec) {
            done(Result<void>(std::unexpected(self->wait_failed(ec))));
            return;
          }
          self->drain(std::move(done));
        });
  }

  // The half waits for the client with nothing left to send: the buffer goes back to the
  // thread's pool, so a connection at rest holds none.
  void rest() {
    if (items_.empty() && !waiting_) net::BufferPool::give(buffer_);
  }

  // Before the transport reads into `buffer()` again: the bytes of the datagrams that have
  // left go, so the buffer holds only those still to send (a flush during the read cannot drop
  // them: the transport is reading into the buffer then). A burst of large messages leaves no
  // large buffer behind.
  void compact();

  // The first send that failed, which ends the relay.
  [[nodiscard]] const std::optional<Error>& failed() const noexcept { return failed_; }

  // Called when a send in the background fails while the transport waits for the client.
  void on_failure(void (*wake)(void*), void* context) noexcept {
    wake_ = wake;
    wake_context_ = context;
  }

  // The half has ended: what was read is sent (as far as the socket takes it at once), and a
  // pending wait forgets the batch.
  void finish();

 private:
  struct Item {
    std::uint32_t offset;  // in `buffer_`
    std::uint16_t size;
    const boost::asio::ip::udp::endpoint* to;
  };

  void wait_for_room();
  Error wait_failed(const boost::system::error_code& ec) const;

  // Enough for a batch of game-sized messages (16 of 1,200 bytes) without growing it again.
  static constexpr std::size_t RETAINED_BYTES = 32 * 1024;

  RelaySocket socket_;
  RouteGuard& guard_;
  boost::beast::flat_buffer buffer_;  // the messages read since the last send
  std::vector<Item> items_;           // their datagrams
  std::size_t sent_ = 0;              // how many of them have left
  std::optional<Error> failed_;
  bool waiting_ = false;  // a wait for room is under way
  bool relaying_ = true;  // false once the half has ended: nothing above is valid then
  void (*wake_)(void*) = nullptr;
  void* wake_context_ = nullptr;
};

// ACE → client: takes what the relay socket holds into the thread's batch, after a wait for
// readiness unless the last take filled a whole batch (so the socket may hold more). The
// datagrams are the caller's until it next waits.
class Receiver {
 public:
  explicit Receiver(RelaySocket socket) : socket_(std::move(socket)) {}

  // Whether the socket is to be waited for (wait_read) before the next `take`: the last take
  // found it empty.
  [[nodiscard]] bool must_wait() const noexcept { return drained_; }

  // The number of datagrams now in `net::thread_datagram_batch()`, 0 when none was there.
  Result<std::size_t> take();

  [[nodiscard]] const RelaySocket& socket() const noexcept { return socket_; }

 private:
  RelaySocket socket_;
  // Whether the last receive took less than a whole batch, so the socket was empty then: the
  // next one waits for readiness first instead of trying its luck with a system call.
  bool drained_ = true;
};

}  // namespace tavrik_wsbridge::bridge
