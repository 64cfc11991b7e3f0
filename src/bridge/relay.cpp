#include "bridge/relay.hpp"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <span>
#include <utility>

#include "log.hpp"
#include "protocol/frame.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;

namespace {

// The text an endpoint's operator<< gives ("1.2.3.4:5", "[::1%2]:5"), without the ostream:
// building one and its locale cost more than the rest of a connection's start-up together.
// Port 0 is no TCP peer's: it stands for a client whose port is not known (a proxy named only
// its address), shown as the address alone.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (endpoint.port() == 0) return address.to_string();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
  return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
}

}  // namespace

Peer::Peer(asio::ip::tcp::endpoint endpoint_)
    : endpoint(std::move(endpoint_)), text(endpoint_text(endpoint)) {}

template <class Ws>
asio::awaitable<Result<void>> forward_ws_to_udp(Ws& ws, const net::CloseWatch<Ws>& watch,
                                                RelaySocket socket,
                                                std::shared_ptr<const Route> route,
                                                const Peer& peer, Events& events,
                                                RelayState& state) {
  auto& logger = log::bridge();
  LogLimiter rate_warnings;
  const udp::endpoint login(route->ip, route->login_port);
  const udp::endpoint world(route->ip, route->world_port);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, net::as_result);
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

    const auto data = buffer.data();
    auto decoded = protocol::decode_frame(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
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
        continue;
      }
    }

    const udp::endpoint& destination = decoded->port == route->login_port ? login : world;
    auto [send_ec, sent] =
        co_await socket->async_send_to(asio::buffer(decoded->payload), destination, net::as_result);
    if (send_ec) {
      co_return std::unexpected(net::error_of(send_ec).context(
          fmt::format("[{}] udp send_to {}", peer.text, destination)));
    }
    if (sent != decoded->payload.size()) {
      co_return error::fail("[{}] short udp write to {}: {}/{} bytes", peer.text, destination, sent,
                            decoded->payload.size());
    }
    state.datagram_seen();
    state.traffic->relayed(Direction::to_server, sent);
    events.relayed(peer.endpoint, Direction::to_server, sent);
    logger.trace("[{}] ws→udp {} bytes → {}", peer.text, sent, destination);
  }
}

template <class Ws>
asio::awaitable<Result<void>> forward_udp_to_ws(Ws& ws, RelaySocket socket,
                                                std::shared_ptr<const Route> route,
                                                const Peer& peer, Events& events,
                                                RelayState& state) {
  auto& logger = log::bridge();
  // Anyone can send to the relay socket: its warnings are rate-limited, or a stream of spoofed
  // datagrams could fill the disk.
  LogLimiter drop_warnings;
  // The frame is built in place: each datagram is received behind room for its port, so
  // relaying it neither allocates nor copies. The datagram's part holds one more byte than
  // the largest datagram relayed, so an oversized one is seen as such.
  constexpr std::size_t RECEIVE_BYTES = protocol::MAX_PACKET_BYTES + protocol::PORT_BYTES;
  // Left uninitialised: an idle connection's buffer costs no resident memory.
  const auto frame_buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(protocol::PORT_BYTES + RECEIVE_BYTES);
  const std::span<std::uint8_t> frame_space(frame_buffer.get(),
                                            protocol::PORT_BYTES + RECEIVE_BYTES);
  const auto datagram = frame_space.subspan(protocol::PORT_BYTES);
  for (;;) {
    udp::endpoint source;
    auto [ec, n] =
        co_await socket->async_receive_from(asio::buffer(datagram), source, net::as_result);
    if (ec) {
      co_return std::unexpected(
          net::error_of(ec).context(fmt::format("[{}] udp recv_from", peer.text)));
    }

    if (source.address() != route->ip) {
      if (const auto held_back = drop_warnings.admit(net::Clock::now())) {
        logger.warn("[{}] dropping datagram from unexpected source ip {}: expected {}{}", peer.text,
                    source.address(), route->ip, held_back_note(*held_back));
      }
      state.traffic->dropped(Drop::source_address);
      events.dropped(peer.endpoint, Drop::source_address, n);
      continue;
    }
    if (source.port() != route->login_port && source.port() != route->world_port) {
      if (const auto held_back = drop_warnings.admit(net::Clock::now())) {
        logger.warn(
            "[{}] dropping datagram from {}: source port not on allowlist (login={}, world={}){}",
            peer.text, source, route->login_port, route->world_port, held_back_note(*held_back));
      }
      state.traffic->dropped(Drop::source_port);
      events.dropped(peer.endpoint, Drop::source_port, n);
      continue;
    }
    auto framed = protocol::encode_frame_in_place(source.port(), frame_space, n);
    if (!framed) {
      co_return std::unexpected(
          std::move(framed.error())
              .context(fmt::format("[{}] encode ws frame from {}", peer.text, source)));
    }
    if (auto [write_ec, written] = co_await ws.async_write(asio::buffer(*framed), net::as_result);
        write_ec) {
      co_return std::unexpected(
          net::error_of(write_ec).context(fmt::format("[{}] ws send", peer.text)));
    }
    state.datagram_seen();
    state.traffic->relayed(Direction::to_client, n);
    events.relayed(peer.endpoint, Direction::to_client, n);
    logger.trace("[{}] udp→ws {} bytes ← {}", peer.text, n, source);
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
