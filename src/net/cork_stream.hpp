// A stream layer that keeps writes whole and in order, and lets a burst of them leave in one
// send. Whatever is written while a send is under way, or while the layer is corked, is
// copied to an outbox and completes at once; the outbox leaves in one write of the layer below
// as soon as that send is done (or the layer is uncorked). Nothing waits for company: with no
// send under way and the layer uncorked, a write goes straight through, without a copy.
//
// The WebSocket stream above it frames every message and answers control frames through it,
// so pongs and close frames keep their place among the datagrams' frames. Under TLS it sits
// above the TLS stream: a burst becomes one TLS write and fewer records.
//
// It also holds a read barrier (`set_read_barrier`): a check run before each read of the layer
// below, which refuses the read when it fails. The relay sends the datagrams of the frames the
// last read brought there, before it waits for more, and stops reading once such a send has
// failed.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "net/buffer_pool.hpp"
#include "net/close_watch.hpp"

namespace tavrik_wsbridge::net {

// What a read of the layer below must pass first; a null `pass`, nothing.
struct ReadBarrier {
  bool (*pass)(void* context) = nullptr;
  void* context = nullptr;
};

template <class NextLayer>
class CorkStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  // Bytes the outbox takes before writers wait for the send under way: a burst of datagrams'
  // frames fits, and a client that stops reading holds the relay back rather than growing
  // the bridge's memory. What a client that reads keeps waiting here is the frames written
  // during one send, a batch of datagrams at most: the kernel's send buffer, far larger,
  // holds the rest.
  static constexpr std::size_t OUTBOX_LIMIT = 16 * 1024;

  explicit CorkStream(NextLayer next) : next_(std::move(next)) {}
  // Moved only before its first operation, as the WebSocket stream takes it.
  CorkStream(CorkStream&&) noexcept = default;
  CorkStream& operator=(CorkStream&&) noexcept = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // While corked, writes only fill the outbox; the last uncork sends it.
  void cork() noexcept { ++corked_; }
  void uncork() {
    if (corked_ > 0 && --corked_ == 0) send_outbox();
  }

  // `barrier.pass(barrier.context)` runs before every read of the layer below. When it returns
  // false the read does not happen and completes with operation_aborted.
  void set_read_barrier(ReadBarrier barrier) noexcept { barrier_ = barrier; }
  void clear_read_barrier() noexcept { barrier_ = {}; }

  // Writes without waiting: `buffers` are copied to the outbox and leave with it. For a writer
  // that frames messages of its own between those of the layer above, which writes each of
  // its frames whole: between two of its writes is never the middle of a frame.
  template <class ConstBuffers>
  void write_now(const ConstBuffers& buffers) {
    if (failed_) return;
    append(buffers);
    send_outbox();
  }

  // Bytes written and not yet handed to the layer below.
  [[nodiscard]] std::size_t outbox_size() const noexcept { return outbox_.size(); }
  // Whether a send of the layer below is under way: what is written now waits in the outbox.
  [[nodiscard]] bool sending() const noexcept { return sending_; }
  // Why the layer below failed, once it has: every write since has failed too.
  [[nodiscard]] const boost::system::error_code& error() const noexcept { return failed_; }

  template <class MutableBuffers, class CompletionToken>
  auto async_read_some(const MutableBuffers& buffers, CompletionToken&& token) {
    if (barrier_.pass != nullptr && !barrier_.pass(barrier_.context)) {
      return boost::asio::async_initiate<CompletionToken,
                                         void(boost::system::error_code, std::size_t)>(
          [this](auto handler) {
            complete_later(std::move(handler),
                           boost::system::error_code(boost::asio::error::operation_aborted),
                           std::size_t{0});
          },
          token);
    }
    return next_.async_read_some(buffers, std::forward<CompletionToken>(token));
  }

  // Ends a read of the layer below that is under way (and a send): it completes with
  // operation_aborted. For a reader that must stop waiting once its barrier's work has failed.
  void abort_read() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(next_).cancel(ignored);
  }

  // Completes with the whole size or with an error, never with less: the layer above writes
  // each frame in one call, and frames never interleave.
  template <class ConstBuffers, class CompletionToken>
  auto async_write_some(const ConstBuffers& buffers, CompletionToken&& token) {
    if (!failed_ && !sending_ && corked_ == 0 && outbox_.size() == 0) {
      // Nothing ahead of it: straight to the layer below, from the writer's own buffers.
      sending_ = true;
      return boost::asio::async_compose<CompletionToken,
                                        void(boost::system::error_code, std::size_t)>(
          DirectWrite<ConstBuffers>{this, buffers}, token, next_);
    }
    return boost::asio::async_initiate<CompletionToken,
                                       void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) { queue_write(std::move(handler), from); },
        token, buffers);
  }

  // Stops the layer before it goes: every later write fails, a send under way is cancelled,
  // and this completes once that send's own completion has run. The layer must not be
  // destroyed before: that completion refers to it.
  template <class CompletionToken>
  auto async_stop(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          if (!failed_) failed_ = boost::asio::error::operation_aborted;
          if (!sending_) {
            complete_later(std::move(handler), failed_);
            return;
          }
          boost::system::error_code ignored;
          boost::beast::get_lowest_layer(next_).cancel(ignored);
          flushes_.emplace_back(std::move(handler));
        },
        token);
  }

  // Completes once everything written so far has left (or with the error that stopped it).
  template <class CompletionToken>
  auto async_flush(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          if (failed_ || (!sending_ && outbox_.size() == 0)) {
            complete_later(std::move(handler), failed_);
            return;
          }
          flushes_.emplace_back(std::move(handler));
        },
        token);
  }

 private:
  using WriteHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using FlushHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  template <class ConstBuffers>
  struct DirectWrite {
    CorkStream* stream;
    ConstBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        boost::asio::async_write(stream->next_, buffers, std::move(self));
        return;
      }
      stream->sent(ec);
      self.complete(ec, n);
    }
  };

  // Posted through the connection's executor; the handler still runs on its own.
  template <class Handler, class... Args>
  void complete_later(Handler&& handler, Args... args) {
    boost::asio::post(next_.get_executor(),
                      boost::asio::append(std::forward<Handler>(handler), args...));
  }

  template <class Handler, class ConstBuffers>
  void queue_write(Handler handler, const ConstBuffers& buffers) {
    if (failed_) {
      complete_later(std::move(handler), failed_, std::size_t{0});
      return;
    }
    const std::size_t size = append(buffers);
    if (outbox_.size() <= OUTBOX_LIMIT) {
      complete_later(std::move(handler), boost::system::error_code{}, size);
    } else {
      // Its bytes are in the outbox; the writer waits until the send under way is done.
      waiting_.emplace_back(WriteHandler(std::move(handler)), size);
    }
    send_outbox();
  }

  template <class ConstBuffers>
  std::size_t append(const ConstBuffers& buffers) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (outbox_.capacity() == 0) outbox_ = BufferPool::take();
    outbox_.commit(boost::asio::buffer_copy(outbox_.prepare(size), buffers));
    return size;
  }

  void send_outbox() {
    if (sending_ || corked_ != 0 || outbox_.size() == 0 || failed_) return;
    sending_ = true;
    swap(in_flight_, outbox_);
    boost::asio::async_write(next_, in_flight_.data(),
                             [this](boost::system::error_code ec, std::size_t) {
                               in_flight_.clear();
                               sent(ec);
                             });
  }

  // A send of the layer below has ended: release the writers it held, start the next one, or
  // tell whoever waits for the end.
  void sent(boost::system::error_code ec) {
    sending_ = false;
    if (ec && !failed_) failed_ = ec;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [handler, size] : waiting) {
      complete_later(std::move(handler), failed_, failed_ ? std::size_t{0} : size);
    }
    send_outbox();
    if (sending_ && !failed_) return;
    if (outbox_.size() != 0 && !failed_) return;  // corked: the uncork sends it
    // At rest: the connection keeps no buffer.
    BufferPool::give(in_flight_);
    BufferPool::give(outbox_);
    auto flushes = std::move(flushes_);
    flushes_.clear();
    for (auto& handler : flushes) complete_later(std::move(handler), failed_);
  }

  NextLayer next_;
  boost::beast::flat_buffer outbox_;     // written, waiting for the next send
  boost::beast::flat_buffer in_flight_;  // the outbox under way
  std::vector<std::pair<WriteHandler, std::size_t>> waiting_;
  std::vector<FlushHandler> flushes_;
  boost::system::error_code failed_;  // the layer below failed: every later write fails too
  ReadBarrier barrier_{};
  unsigned corked_ = 0;
  bool sending_ = false;
};

// The WebSocket closing handshake tears down the layer below once the outbox has left.
template <class NextLayer>
void teardown(boost::beast::role_type role, CorkStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  using boost::beast::teardown;  // TLS
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CorkStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  // Beast tears down after every close frame, its own included (a frame it refused), and then
  // waits for the peer to close the connection: a peer that never does gets CLOSING_GRACE.
  stream.async_flush([role, &stream, handler = std::forward<TeardownHandler>(handler)](
                         boost::system::error_code) mutable {
    async_teardown_within(role, stream.next_layer(), CLOSING_GRACE, std::move(handler));
  });
}

}  // namespace tavrik_wsbridge::net
