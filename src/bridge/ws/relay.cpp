#include "bridge/ws/relay.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <span>
#include <utility>

#include "bridge/connection/route_guard.hpp"
#include "log.hpp"
#include "net/datagram_batch.hpp"
#include "net/race.hpp"
#include "protocol/frame.hpp"
#include "protocol/ws_frame.hpp"
#include "texts.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;

namespace {

// Whether the transport can be waited on until a read would not block, without a read: a TCP
// socket, or a TLS stream that says when it holds bytes already.
template <class Transport>
constexpr bool waits_for_readiness = requires(Transport& transport) {
  transport.async_wait(net::TcpSocket::wait_read, [](boost::system::error_code) {});
}
|| requires(Transport& transport) {
  transport.async_wait_readable([](boost::system::error_code) {});
};

template <class Transport, class Handler>
void wait_readable(Transport& transport, Handler&& handler) {
  if constexpr (requires { transport.async_wait_readable(std::forward<Handler>(handler)); }) {
    transport.async_wait_readable(std::forward<Handler>(handler));
  } else {
    transport.async_wait(net::TcpSocket::wait_read, std::forward<Handler>(handler));
  }
}

// How the bridge itself closed a relayed connection, if it did.
enum class ClosedBy { nobody, idle, going_away };

template <class Transport>
class Relay : public std::enable_shared_from_this<Relay<Transport>> {
 public:
  Relay(std::shared_ptr<WsConnection<Transport>> connection, RelayStart start)
      : c_(std::move(connection)),
        idle_limit_(c_->config->limits.idle_timeout),
        guard_(std::move(start.route), c_->peer, *c_->services.events, c_->entry.traffic(),
               {.client_rate = c_->config->limits.max_datagram_rate,
                .track_activity = idle_limit_ > net::Clock::duration::zero()}),
        batch_(std::make_shared<SendBatch>(start.socket, guard_)),
        receiver_(std::move(start.socket)) {}

  void start() {
    c_->ws.binary(true);
    // The batch leaves just before the stream reads the client again; a send that fails in
    // the background ends the read under way.
    auto& cork = cork_layer(c_->ws);
    cork.set_read_barrier(
        {[](void* self) { return static_cast<SendBatch*>(self)->before_wait(); }, batch_.get()});
    batch_->on_failure([](void* layer) { static_cast<decltype(&cork)>(layer)->abort_read(); },
                       &cork);
    read_next();
    receive_next(false);
    watch_next();
  }

 private:
  using Self = Relay<Transport>;
  enum class Half { ws_to_udp, udp_to_ws };

  // Every completion handler holds the relay; `pending_` counts those not yet run, so that
  // the end waits for all of them before the stream stops.
  template <class Fn>
  auto bind(Fn fn) {
    ++pending_;
    return [self = this->shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      --self->pending_;
      fn(*self, std::forward<decltype(args)>(args)...);
    };
  }

  const Peer& peer() const noexcept { return c_->peer; }

  // ------------------------------------------------------------------------------------------
  // Client → ACE: each binary message becomes one datagram to the route's login or world port;
  // past the client's datagram rate, datagrams are dropped.

  void read_next() {
    if (ending_) return stop_when_done();
    batch_->compact();
    if constexpr (waits_for_readiness<Transport>) {
      // The reader holds nothing of the client's: what was read leaves now, and the connection
      // waits for the client's socket rather than in the reader. Once the bridge has closed,
      // the reader takes the answer.
      if (replay_layer(c_->ws).boundaries().reader_holds_nothing() && closed_ == ClosedBy::nobody) {
        if (!batch_->before_wait()) return end(Half::ws_to_udp, std::unexpected(*batch_->failed()));
        batch_->rest();
        parked_ = true;
        wait_readable(transport_of(c_->ws), bind([generation = ++park_generation_](
                                                     Self& self, boost::system::error_code ec) {
                        self.woken(ec, generation);
                      }));
        return;
      }
    }
    read_message();
  }

  void woken(boost::system::error_code ec, std::uint64_t generation) {
    // A read started meanwhile (the bridge's own close): this wait no longer matters.
    if (generation != park_generation_ || !parked_) return stop_when_done();
    parked_ = false;
    if (ending_) return stop_when_done();
    if (batch_->failed()) return end(Half::ws_to_udp, std::unexpected(*batch_->failed()));
    if (ec) {
      return end(Half::ws_to_udp,
                 std::unexpected(net::error_of(net::ordinary_end(ec))
                                     .context(fmt::format("[{}] ws read", peer().text))));
    }
    read_message();
  }

  void read_message() {
    auto& buffer = batch_->buffer();
    const std::size_t start = buffer.size();
    c_->ws.async_read(buffer, bind([start](Self& self, boost::system::error_code ec, std::size_t) {
                        self.message_read(ec, start);
                      }));
  }

  void message_read(boost::system::error_code ec, std::size_t start) {
    if (!ec) replay_layer(c_->ws).boundaries().message_taken();
    if (ending_) return stop_when_done();
    if (batch_->failed()) return end(Half::ws_to_udp, std::unexpected(*batch_->failed()));
    switch (net::ws_read_end(ec, c_->watch.close_seen())) {
      case net::ReadEnd::message:
        break;
      case net::ReadEnd::closed:
        log::bridge().debug("[{}] received ws close", peer().text);
        return end(Half::ws_to_udp, Result<void>{});
      case net::ReadEnd::ended:
        return end(Half::ws_to_udp, Result<void>{});
      case net::ReadEnd::failed:
        return end(
            Half::ws_to_udp,
            std::unexpected(net::error_of(ec).context(fmt::format("[{}] ws read", peer().text))));
    }
    // Pings and pongs never get here: Beast answers them inside the read.
    if (!c_->ws.got_binary()) {
      return end(Half::ws_to_udp,
                 error::fail("[{}] post-handshake non-binary ws frame is not part of the protocol",
                             peer().text));
    }
    const auto data = batch_->buffer().data();
    auto decoded = protocol::decode_frame(std::span<const std::uint8_t>(
        static_cast<const std::uint8_t*>(data.data()) + start, data.size() - start));
    if (!decoded) {
      return end(Half::ws_to_udp,
                 std::unexpected(std::move(decoded.error())
                                     .context(fmt::format("[{}] decode ws frame", peer().text))));
    }
    auto pass = guard_.from_client(decoded->port, decoded->payload.size());
    if (!pass) return end(Half::ws_to_udp, std::unexpected(std::move(pass.error())));
    // A dropped datagram's bytes stay in the buffer until the next send clears it.
    if (!*pass) return read_next();
    batch_->add(start + protocol::PORT_BYTES, decoded->payload.size(), decoded->port);
    // The socket had no room, or a batch is full: wait for room rather than read on.
    if (batch_->must_wait()) {
      batch_->drain(bind([](Self& self, Result<void> drained) {
        if (self.ending_) return self.stop_when_done();
        if (!drained) return self.end(Half::ws_to_udp, std::move(drained));
        self.read_next();
      }));
      return;
    }
    read_next();
  }

  // ------------------------------------------------------------------------------------------
  // ACE → client: each datagram from the route's ip and ports becomes one binary message
  // stamped with its source port; others are dropped.

  void receive_next(bool ready) {
    for (;;) {
      if (ending_) return stop_when_done();
      if (!ready && receiver_.must_wait()) {
        receiver_.socket()->async_wait(
            udp::socket::wait_read, bind([](Self& self, boost::system::error_code ec) {
              if (self.ending_) return self.stop_when_done();
              if (ec) {
                return self.end(Half::udp_to_ws,
                                std::unexpected(net::error_of(ec).context(
                                    fmt::format("[{}] udp recv_from", self.peer().text))));
              }
              self.receive_next(true);
            }));
        return;
      }
      ready = false;
      if (!relay_datagrams()) return;
    }
  }

  // Takes what the relay socket holds to the client; false when the half ended or waits for
  // the client to read.
  bool relay_datagrams() {
    static_assert(protocol::MAX_PACKET_BYTES + 2 < 65536, "a frame's length fits two bytes");
    static_assert(net::DatagramBatch::HEADROOM >= protocol::PORT_BYTES + 4);
    // A datagram of a size a frame carries lies whole in its slot; a larger one is refused by
    // its true size, never relayed cut.
    static_assert(net::DatagramBatch::DATAGRAM_ROOM >= protocol::MAX_PACKET_BYTES);
    auto received = receiver_.take();
    if (!received) {
      end(Half::udp_to_ws,
          std::unexpected(
              std::move(received.error()).context(fmt::format("[{}] udp recv_from", peer().text))));
      return false;
    }
    const std::size_t count = *received;
    if (count == 0) return true;
    // Frames go past the WebSocket stream, straight into the cork layer's outbox: a burst of
    // datagrams leaves in one send. The stream still writes its own control frames through
    // the same layer, each whole, so they keep their place between the datagrams' frames.
    // From here to the end of the batch nothing waits: the thread's batch is this
    // connection's until then.
    auto& cork = cork_layer(c_->ws);
    net::DatagramBatch& batch = net::thread_datagram_batch();
    cork.cork();
    Result<void> outcome;
    for (std::size_t i = 0; i < count && outcome; ++i) {
      const udp::endpoint source = batch.source(i);
      const std::size_t n = batch.size(i);
      if (!guard_.from_server(source, n)) continue;
      const auto slot = batch.with_headroom(i);
      const std::size_t port_at = net::DatagramBatch::HEADROOM - protocol::PORT_BYTES;
      auto framed = protocol::encode_frame_in_place(source.port(), slot.subspan(port_at), n);
      if (!framed) {
        outcome = std::unexpected(
            std::move(framed.error())
                .context(fmt::format("[{}] encode ws frame from {}", peer().text, source)));
        break;
      }
      // Once the bridge or the client has begun to close, no frame may follow the close.
      if (!c_->ws.is_open()) {
        outcome = std::unexpected(net::error_of(websocket::error::closed)
                                      .context(fmt::format("[{}] ws send", peer().text)));
        break;
      }
      const auto header = protocol::write_ws_binary_header(framed->size(), slot.first(port_at));
      if (!header) {
        outcome = std::unexpected(header.error());
        break;
      }
      cork.write_now(std::array{asio::const_buffer(header->data(), header->size()),
                                asio::const_buffer(framed->data(), framed->size())});
      guard_.sent_to_client(n);
      log::bridge().trace("[{}] udp→ws {} bytes ← {}", peer().text, n, source);
    }
    cork.uncork();
    if (!outcome) {
      end(Half::udp_to_ws, std::move(outcome));
      return false;
    }
    // A client that reads slower than its datagrams arrive holds the relay back here, with
    // at most the outbox's limit (and one batch) of its frames in the bridge's memory.
    if (cork.outbox_size() > net::CorkStream<Transport>::OUTBOX_LIMIT) {
      cork.async_flush(bind([](Self& self, boost::system::error_code) {
        if (self.ending_) return self.stop_when_done();
        if (self.send_failed()) return;
        self.receive_next(false);
      }));
      return false;
    }
    return !send_failed();
  }

  // Ends the half when the cork layer's send has failed.
  bool send_failed() {
    const auto& ec = cork_layer(c_->ws).error();
    if (!ec) return false;
    end(Half::udp_to_ws,
        std::unexpected(net::error_of(ec).context(fmt::format("[{}] ws send", peer().text))));
    return true;
  }

  // ------------------------------------------------------------------------------------------
  // The watchdog: closes the connection itself once no datagram has passed either way for the
  // idle time limit (when set; code 1000), or when the drain asks it to go away (code 1001).
  // The close frame is sent beside the running halves; the reading half then takes the
  // client's answer and ends the relay.

  void watch_next() {
    if (ending_) return stop_when_done();
    GoingAway& going_away = *c_->going_away;
    if (going_away.asked) return go_away();
    const bool idle_bounded = idle_limit_ > net::Clock::duration::zero();
    going_away.timer.expires_at(idle_bounded ? guard_.last_datagram() + idle_limit_
                                             : net::Clock::time_point::max());
    going_away.timer.async_wait(bind([](Self& self, boost::system::error_code ec) {
      if (self.ending_) return self.stop_when_done();
      if (self.c_->going_away->asked) return self.go_away();
      if (ec) return;
      if (net::Clock::now() - self.guard_.last_datagram() >= self.idle_limit_) {
        log::bridge().info("[{}] no datagram for {} s; closing (idle timeout)", self.peer().text,
                           texts::seconds(self.idle_limit_));
        return self.close(ClosedBy::idle,
                          websocket::close_reason(websocket::close_code::normal, "idle timeout"));
      }
      self.watch_next();
    }));
  }

  void go_away() {
    log::bridge().info("[{}] closing: the bridge is going away (drain timeout)", peer().text);
    close(ClosedBy::going_away,
          websocket::close_reason(websocket::close_code::going_away, GOING_AWAY_REASON));
  }

  void close(ClosedBy why, const websocket::close_reason& reason) {
    closed_ = why;
    // The reader takes the client's answer: a connection waiting for its client reads now.
    if (parked_) {
      parked_ = false;
      read_message();
    }
    net::bound_own_close(c_->ws);
    c_->ws.async_close(reason,
                       bind([](Self& self, boost::system::error_code) { self.stop_when_done(); }));
  }

  // ------------------------------------------------------------------------------------------
  // The end: the first half to end ends the relay. Everything else under way is cancelled;
  // once every handler has run, the stream stops and the connection ends.

  void end(Half half, Result<void> outcome) {
    if (ending_) return stop_when_done();
    ending_ = true;
    log::bridge().debug("[{}] {} half exited: {}", peer().text,
                        half == Half::ws_to_udp ? "ws→udp" : "udp→ws",
                        net::render_outcome(outcome));
    if (closed_ != ClosedBy::nobody) {
      // Whatever the halves met after the bridge's own close frame is part of that close.
      c_->how = closed_ == ClosedBy::idle ? End::idle : End::going_away;
      outcome = Result<void>{};
    } else if (outcome) {
      c_->how = End::closed;
    }
    outcome_ = std::move(outcome);
    // What was read is sent, and the stream forgets the batch.
    cork_layer(c_->ws).clear_read_barrier();
    batch_->finish();
    boost::system::error_code ignored;
    beast::get_lowest_layer(c_->ws).cancel(ignored);
    receiver_.socket()->cancel(ignored);
    c_->going_away->timer.cancel();
    stop_when_done();
  }

  void stop_when_done() {
    if (!ending_ || pending_ != 0 || stopping_) return;
    stopping_ = true;
    // A send of the cork layer may still be under way (to a client that stopped reading): it
    // ends before the stream goes, as its completion refers to the layer.
    cork_layer(c_->ws).async_stop([self = this->shared_from_this()](boost::system::error_code) {
      connection_ended(*self->c_, self->outcome_);
    });
  }

  std::shared_ptr<WsConnection<Transport>> c_;
  net::Clock::duration idle_limit_;
  RouteGuard guard_;
  std::shared_ptr<SendBatch> batch_;
  Receiver receiver_;
  Result<void> outcome_;
  std::uint64_t park_generation_ = 0;
  unsigned pending_ = 0;
  ClosedBy closed_ = ClosedBy::nobody;
  bool parked_ = false;  // waiting for the client's socket, no read in the reader
  bool ending_ = false;
  bool stopping_ = false;
};

}  // namespace

template <class Transport>
void start_relay(std::shared_ptr<WsConnection<Transport>> connection, RelayStart start) {
  std::make_shared<Relay<Transport>>(std::move(connection), std::move(start))->start();
}

template void start_relay(std::shared_ptr<WsConnection<net::TcpSocket>>, RelayStart);
template void start_relay(std::shared_ptr<WsConnection<net::TlsStream>>, RelayStart);

}  // namespace tavrik_wsbridge::bridge
