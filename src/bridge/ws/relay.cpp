#include "bridge/ws/relay.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <span>
#include <utility>

#include "log.hpp"
#include "net/datagram_batch.hpp"
#include "protocol/frame.hpp"
#include "protocol/ws_frame.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using udp = asio::ip::udp;

template <class Transport>
asio::awaitable<Result<void>> forward_ws_to_udp(WsStream<Transport>& ws,
                                                const net::CloseWatch<WsStream<Transport>>& watch,
                                                RelaySocket socket, RouteGuard& guard) {
  const Peer& peer = guard.peer();
  auto batch = std::make_shared<SendBatch>(std::move(socket), guard);
  // The batch leaves just before the stream reads the client again; a send that fails in
  // the background ends the read under way.
  auto& cork = cork_layer(ws);
  cork.set_read_barrier(
      {[](void* self) { return static_cast<SendBatch*>(self)->before_wait(); }, batch.get()});
  batch->on_failure([](void* layer) { static_cast<decltype(&cork)>(layer)->abort_read(); }, &cork);
  // However the half ends: what was read is sent, and the stream forgets the batch.
  struct Finish {
    decltype(cork)& layer;
    SendBatch& batch;
    ~Finish() {
      layer.clear_read_barrier();
      batch.finish();
    }
  } finish{cork, *batch};

  for (;;) {
    batch->compact();
    auto& buffer = batch->buffer();
    const std::size_t start = buffer.size();
    auto [ec, n] = co_await ws.async_read(buffer, net::as_result);
    if (batch->failed()) co_return std::unexpected(*batch->failed());
    switch (net::ws_read_end(ec, watch.close_seen())) {
      case net::ReadEnd::message:
        break;
      case net::ReadEnd::closed:
        log::bridge().debug("[{}] received ws close", peer.text);
        co_return Result<void>{};
      case net::ReadEnd::ended:
        co_return Result<void>{};
      case net::ReadEnd::failed:
        co_return std::unexpected(
            net::error_of(ec).context(fmt::format("[{}] ws read", peer.text)));
    }
    // Pings and pongs never get here: Beast answers them inside the read.
    if (!ws.got_binary()) {
      co_return error::fail("[{}] post-handshake non-binary ws frame is not part of the protocol",
                            peer.text);
    }

    const auto data = buffer.data();
    auto decoded = protocol::decode_frame(std::span<const std::uint8_t>(
        static_cast<const std::uint8_t*>(data.data()) + start, data.size() - start));
    if (!decoded) {
      co_return std::unexpected(
          std::move(decoded.error()).context(fmt::format("[{}] decode ws frame", peer.text)));
    }
    auto pass = guard.from_client(decoded->port, decoded->payload.size());
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    // A dropped datagram's bytes stay in the buffer until the next send clears it.
    if (!*pass) continue;
    batch->add(start + protocol::PORT_BYTES, decoded->payload.size(), decoded->port);
    // The socket had no room, or a batch is full: wait for room rather than read on.
    if (batch->must_wait()) {
      if (auto drained = co_await batch->drain(); !drained) co_return drained;
    }
  }
}

template <class Transport>
asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<Transport>& ws, RelaySocket socket,
                                                RouteGuard& guard) {
  static_assert(protocol::MAX_PACKET_BYTES + 2 < 65536, "a frame's length fits two bytes");
  static_assert(net::DatagramBatch::HEADROOM >= protocol::PORT_BYTES + 4);
  // A datagram of a size a frame carries lies whole in its slot; a larger one is refused by
  // its true size, never relayed cut.
  static_assert(net::DatagramBatch::DATAGRAM_ROOM >= protocol::MAX_PACKET_BYTES);
  const Peer& peer = guard.peer();
  // Frames go past the WebSocket stream, straight into the cork layer's outbox: a burst of
  // datagrams leaves in one send. The stream still writes its own control frames through the
  // same layer, each whole, so they keep their place between the datagrams' frames.
  auto& cork = cork_layer(ws);
  Receiver receiver(std::move(socket));
  for (;;) {
    auto received = co_await receiver.receive();
    if (!received) {
      co_return std::unexpected(
          std::move(received.error()).context(fmt::format("[{}] udp recv_from", peer.text)));
    }
    const std::size_t count = *received;
    if (count == 0) continue;
    // From here to the end of the batch nothing waits: the thread's batch is this
    // connection's until then.
    net::DatagramBatch& batch = net::thread_datagram_batch();
    cork.cork();
    Result<void> outcome;
    for (std::size_t i = 0; i < count && outcome; ++i) {
      const udp::endpoint source = batch.source(i);
      const std::size_t n = batch.size(i);
      if (!guard.from_server(source, n)) continue;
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
      const auto header = protocol::write_ws_binary_header(framed->size(), slot.first(port_at));
      if (!header) {
        outcome = std::unexpected(header.error());
        break;
      }
      cork.write_now(std::array{asio::const_buffer(header->data(), header->size()),
                                asio::const_buffer(framed->data(), framed->size())});
      guard.sent_to_client(n);
      log::bridge().trace("[{}] udp→ws {} bytes ← {}", peer.text, n, source);
    }
    cork.uncork();
    if (!outcome) co_return outcome;
    // A client that reads slower than its datagrams arrive holds the relay back here, with
    // at most the outbox's limit (and one batch) of its frames in the bridge's memory.
    if (cork.outbox_size() > net::CorkStream<Transport>::OUTBOX_LIMIT) {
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
    RouteGuard&);
template asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TcpSocket>&, RelaySocket,
                                                         RouteGuard&);
template asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<net::TlsStream>&, const net::CloseWatch<WsStream<net::TlsStream>>&, RelaySocket,
    RouteGuard&);
template asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TlsStream>&, RelaySocket,
                                                         RouteGuard&);

}  // namespace tavrik_wsbridge::bridge
