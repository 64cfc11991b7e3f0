#include "bridge/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "log.hpp"
#include "net/address.hpp"
#include "net/datagram_batch.hpp"
#include "protocol/frame.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;

Peer::Peer(asio::ip::tcp::endpoint endpoint_)
    : endpoint(std::move(endpoint_)), text(net::endpoint_text(endpoint)) {}

namespace {

// The datagrams of the frames read since the last send, sent together with one system call
// just before the WebSocket stream waits for more bytes: then every frame that one TCP read
// brought has been taken, and nothing waits for company.
struct SendBatch {
  SendBatch(RelaySocket socket_, const Route& route, const Peer& peer_, Events& events_,
            RelayState& state_)
      : socket(std::move(socket_)),
        login(route.ip, route.login_port),
        world(route.ip, route.world_port),
        peer(peer_),
        events(events_),
        state(state_) {}

  struct Item {
    std::uint32_t offset;  // in `buffer`
    std::uint16_t size;
    bool to_world;
  };

  // Sends what is pending, as far as the socket takes it. Returns false when the socket has
  // no room: the rest waits for it.
  bool flush() {
    while (sent < items.size() && !failed) {
      std::array<net::OutgoingDatagram, net::DatagramBatch::SLOTS> out;
      const std::size_t count = std::min(items.size() - sent, out.size());
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
      for (std::size_t i = 0; i < count; ++i) {
        const Item& item = items[sent + i];
        out[i] = {bytes + item.offset, item.size, item.to_world ? &world : &login};
      }
      boost::system::error_code ec;
      const std::size_t left =
          net::send_datagrams(socket->native_handle(), std::span(out.data(), count), ec);
      for (std::size_t i = 0; i < left; ++i) relayed(out[i]);
      sent += left;
      if (ec == asio::error::would_block) return false;
      if (ec) {
        failed =
            net::error_of(ec).context(fmt::format("[{}] udp send_to {}", peer.text, *out[left].to));
      }
    }
    // The buffer is the reader's, who may be reading into it right now: it clears it.
    items.clear();
    sent = 0;
    return true;
  }

  // Before a read: the bytes of the datagrams that have left go, so the buffer holds only
  // those still to send (a flush during the read cannot drop them: the stream is reading into
  // the buffer then). A burst of large frames leaves no large buffer behind.
  void compact() {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(sent));
    sent = 0;
    if (items.empty()) {
      buffer.clear();
      if (buffer.capacity() > RETAINED_BYTES) buffer.shrink_to_fit();
      return;
    }
    const std::uint32_t first = items.front().offset - protocol::PORT_BYTES;
    if (first == 0) return;
    buffer.consume(first);
    for (Item& item : items) item.offset -= first;
  }

  void relayed(const net::OutgoingDatagram& datagram) {
    state.datagram_seen();
    state.traffic->relayed(Direction::to_server, datagram.size);
    events.relayed(peer.endpoint, Direction::to_server, datagram.size);
    log::bridge().trace("[{}] ws→udp {} bytes → {}", peer.text, datagram.size, *datagram.to);
  }

  // Called before the stream reads the client again; false once a send has failed: the relay
  // ends with that error rather than wait for the client's next frame.
  static bool before_read(void* self) {
    auto* batch = static_cast<SendBatch*>(self);
    if (!batch->flush()) batch->wait_for_room();
    return !batch->failed;
  }

  // The socket had no room: sends the rest once it has, whatever the reader does meanwhile.
  void wait_for_room() {
    if (waiting) return;
    waiting = true;
    socket->async_wait(udp::socket::wait_write,
                       [self = keep_alive.lock()](boost::system::error_code ec) {
                         if (!self || !self->relaying) return;
                         self->waiting = false;
                         if (ec) return;
                         if (!self->flush()) {
                           self->wait_for_room();
                         } else if (self->failed && self->abort_read) {
                           // The reader is waiting for the client: end its read now.
                           self->abort_read(self->abort_context);
                         }
                       });
  }

  static constexpr std::size_t MAX_PENDING = net::DatagramBatch::SLOTS;
  // Enough for a batch of game-sized frames (16 of 1,200 bytes) without growing it again.
  static constexpr std::size_t RETAINED_BYTES = 32 * 1024;

  RelaySocket socket;
  udp::endpoint login;
  udp::endpoint world;
  const Peer& peer;
  Events& events;
  RelayState& state;
  beast::flat_buffer buffer;  // the frames read since the last send, one after another
  std::vector<Item> items;    // their datagrams
  std::size_t sent = 0;       // how many of them have left
  std::optional<Error> failed;
  bool waiting = false;  // a wait for room is under way
  bool relaying = true;  // false once the relay half has ended: nothing above is valid then
  std::weak_ptr<SendBatch> keep_alive;
  void (*abort_read)(void*) = nullptr;  // ends the stream's read under way
  void* abort_context = nullptr;
};

}  // namespace

template <class Ws>
asio::awaitable<Result<void>> forward_ws_to_udp(Ws& ws, const net::CloseWatch<Ws>& watch,
                                                RelaySocket socket,
                                                std::shared_ptr<const Route> route,
                                                const Peer& peer, Events& events,
                                                RelayState& state) {
  auto& logger = log::bridge();
  LogLimiter rate_warnings;
  auto batch = std::make_shared<SendBatch>(std::move(socket), *route, peer, events, state);
  batch->keep_alive = batch;
  auto& cork = ws.next_layer().next_layer();
  cork.set_before_read(&SendBatch::before_read, batch.get());
  batch->abort_read = [](void* layer) { static_cast<decltype(&cork)>(layer)->abort_read(); };
  batch->abort_context = &cork;
  // However the half ends: what was read is sent (as far as the socket takes it at once), and
  // the stream and a pending wait forget the batch.
  struct Finish {
    decltype(cork)& layer;
    SendBatch& batch;
    ~Finish() {
      layer.set_before_read(nullptr, nullptr);
      if (!batch.failed) batch.flush();
      batch.relaying = false;
    }
  } finish{cork, *batch};

  for (;;) {
    batch->compact();
    const std::size_t start = batch->buffer.size();
    auto [ec, n] = co_await ws.async_read(batch->buffer, net::as_result);
    if (batch->failed) co_return std::unexpected(*batch->failed);
    // A read that ends after the client's close frame is the end of the closing handshake,
    // whether the client then closed the connection or the grace period ran out.
    if (ec == websocket::error::closed || (ec && watch.close_seen())) {
      logger.debug("[{}] received ws close", peer.text);
      co_return Result<void>{};
    }
    if (net::ordinary_end(ec) == asio::error::eof) co_return Result<void>{};
    if (ec)
      co_return std::unexpected(net::error_of(ec).context(fmt::format("[{}] ws read", peer.text)));
    // Pings and pongs never get here: Beast answers them inside the read.
    if (!ws.got_binary()) {
      co_return error::fail("[{}] post-handshake non-binary ws frame is not part of the protocol",
                            peer.text);
    }

    const auto data = batch->buffer.data();
    auto decoded = protocol::decode_frame(std::span<const std::uint8_t>(
        static_cast<const std::uint8_t*>(data.data()) + start, data.size() - start));
    if (!decoded) {
      co_return std::unexpected(
          std::move(decoded.error()).context(fmt::format("[{}] decode ws frame", peer.text)));
    }
    if (decoded->port != route->login_port && decoded->port != route->world_port) {
      co_return error::fail(
          "[{}] ws frame destination port {} not on allowlist (login={}, world={})", peer.text,
          decoded->port, route->login_port, route->world_port);
    }

    if (state.client_rate) {
      const auto now = net::Clock::now();
      if (!state.client_rate->take(now)) {
        state.traffic->dropped(Drop::rate);
        events.dropped(peer.endpoint, Drop::rate, decoded->payload.size());
        if (const auto held_back = rate_warnings.admit(now)) {
          logger.warn("[{}] dropping datagrams over the rate limit of {}/s{}", peer.text,
                      state.client_rate->rate(), held_back_note(*held_back));
        }
        // Its bytes stay in the buffer until the next send clears it.
        continue;
      }
    }

    batch->items.push_back({static_cast<std::uint32_t>(start + protocol::PORT_BYTES),
                            static_cast<std::uint16_t>(decoded->payload.size()),
                            decoded->port != route->login_port});
    if (batch->waiting || batch->items.size() - batch->sent >= SendBatch::MAX_PENDING) {
      // The socket had no room, or a batch is full: wait for room rather than read on.
      while (!batch->flush()) {
        if (auto [wait_ec] =
                co_await batch->socket->async_wait(udp::socket::wait_write, net::as_result);
            wait_ec) {
          co_return std::unexpected(net::error_of(wait_ec).context(
              fmt::format("[{}] udp send_to {}", peer.text, batch->login)));
        }
      }
      if (batch->failed) co_return std::unexpected(*batch->failed);
    }
  }
}

namespace {

// The header of a server's binary WebSocket frame carrying `bytes` (final, unmasked), written
// into the end of `room`; the part of `room` it takes.
std::span<std::uint8_t> ws_binary_header(std::size_t bytes, std::span<std::uint8_t> room) {
  if (bytes < 126) {
    const auto header = room.last(2);
    header[0] = 0x82;
    header[1] = static_cast<std::uint8_t>(bytes);
    return header;
  }
  const auto header = room.last(4);
  header[0] = 0x82;
  header[1] = 126;
  header[2] = static_cast<std::uint8_t>(bytes >> 8);
  header[3] = static_cast<std::uint8_t>(bytes & 0xff);
  return header;
}

}  // namespace

template <class Ws>
asio::awaitable<Result<void>> forward_udp_to_ws(Ws& ws, RelaySocket socket,
                                                std::shared_ptr<const Route> route,
                                                const Peer& peer, Events& events,
                                                RelayState& state) {
  static_assert(protocol::MAX_PACKET_BYTES + 2 < 65536, "a frame's length fits two bytes");
  static_assert(net::DatagramBatch::HEADROOM >= protocol::PORT_BYTES + 4);
  // A datagram of a size a frame carries lies whole in its slot; a larger one is refused by
  // its true size, never relayed cut.
  static_assert(net::DatagramBatch::DATAGRAM_ROOM >= protocol::MAX_PACKET_BYTES);
  auto& logger = log::bridge();
  // Anyone can send to the relay socket: its warnings are rate-limited, or a stream of spoofed
  // datagrams could fill the disk.
  LogLimiter drop_warnings;
  // Frames go past the WebSocket stream, straight into the cork layer's outbox: a burst of
  // datagrams leaves in one send. The stream still writes its own control frames through the
  // same layer, each whole, so they keep their place between the datagrams' frames.
  auto& cork = ws.next_layer().next_layer();
  const int descriptor = socket->native_handle();
  // Whether the last call took less than a whole batch, so the socket was empty then: the
  // next call waits for readiness first instead of trying its luck with a system call.
  bool drained = true;
  for (;;) {
    if (drained) {
      if (auto [wait_ec] = co_await socket->async_wait(udp::socket::wait_read, net::as_result);
          wait_ec) {
        co_return std::unexpected(
            net::error_of(wait_ec).context(fmt::format("[{}] udp recv_from", peer.text)));
      }
    }
    net::DatagramBatch& batch = net::thread_datagram_batch();
    boost::system::error_code ec;
    const std::size_t count = batch.receive(descriptor, ec);
    if (ec) {
      co_return std::unexpected(
          net::error_of(ec).context(fmt::format("[{}] udp recv_from", peer.text)));
    }
    drained = count < net::DatagramBatch::SLOTS;
    if (count == 0) continue;
    // From here to the end of the batch nothing waits: the thread's batch is this
    // connection's until then.
    cork.cork();
    Result<void> outcome;
    for (std::size_t i = 0; i < count && outcome; ++i) {
      const udp::endpoint source = batch.source(i);
      const std::size_t n = batch.size(i);
      if (source.address() != route->ip) {
        if (const auto held_back = drop_warnings.admit(net::Clock::now())) {
          logger.warn("[{}] dropping datagram from unexpected source ip {}: expected {}{}",
                      peer.text, source.address(), route->ip, held_back_note(*held_back));
        }
        state.traffic->dropped(Drop::source_address);
        events.dropped(peer.endpoint, Drop::source_address, n);
        continue;
      }
      if (source.port() != route->login_port && source.port() != route->world_port) {
        if (const auto held_back = drop_warnings.admit(net::Clock::now())) {
          logger.warn(
              "[{}] dropping datagram from {}: source port not on allowlist (login={}, "
              "world={}){}",
              peer.text, source, route->login_port, route->world_port, held_back_note(*held_back));
        }
        state.traffic->dropped(Drop::source_port);
        events.dropped(peer.endpoint, Drop::source_port, n);
        continue;
      }
      const auto slot = batch.with_headroom(i);
      const std::size_t port_at = net::DatagramBatch::HEADROOM - protocol::PORT_BYTES;
      auto framed = protocol::encode_frame_in_place(source.port(), slot.subspan(port_at), n);
      if (!framed) {
        outcome = std::unexpected(
            std::move(framed.error())
                .context(fmt::format("[{}] encode ws frame from {}", peer.text, source)));
        break;
      }
      // Once the bridge or the client has begun to close, no frame may follow the close.
      if (!ws.is_open()) {
        outcome = std::unexpected(net::error_of(websocket::error::closed)
                                      .context(fmt::format("[{}] ws send", peer.text)));
        break;
      }
      const auto header = ws_binary_header(framed->size(), slot.first(port_at));
      cork.write_now(std::array{asio::const_buffer(header.data(), header.size()),
                                asio::const_buffer(framed->data(), framed->size())});
      state.datagram_seen();
      state.traffic->relayed(Direction::to_client, n);
      events.relayed(peer.endpoint, Direction::to_client, n);
      logger.trace("[{}] udp→ws {} bytes ← {}", peer.text, n, source);
    }
    cork.uncork();
    if (!outcome) co_return outcome;
    // A client that reads slower than its datagrams arrive holds the relay back here, with
    // at most the outbox's limit (and one batch) of its frames in the bridge's memory.
    if (cork.outbox_size() > std::decay_t<decltype(cork)>::OUTBOX_LIMIT) {
      co_await cork.async_flush(net::as_result);
    }
    if (cork.error()) {
      co_return std::unexpected(
          net::error_of(cork.error()).context(fmt::format("[{}] ws send", peer.text)));
    }
  }
}

template asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<net::TcpSocket>&, const net::CloseWatch<WsStream<net::TcpSocket>>&, RelaySocket,
    std::shared_ptr<const Route>, const Peer&, Events&, RelayState&);
template asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TcpSocket>&, RelaySocket,
                                                         std::shared_ptr<const Route>, const Peer&,
                                                         Events&, RelayState&);

template asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<net::TlsStream>&, const net::CloseWatch<WsStream<net::TlsStream>>&, RelaySocket,
    std::shared_ptr<const Route>, const Peer&, Events&, RelayState&);
template asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TlsStream>&, RelaySocket,
                                                         std::shared_ptr<const Route>, const Peer&,
                                                         Events&, RelayState&);

}  // namespace tavrik_wsbridge::bridge
