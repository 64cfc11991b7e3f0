#include "bridge/session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"
#include "net/close_watch.hpp"
#include "net/race.hpp"
#include "protocol/handshake.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

std::string render_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string render_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "Close(None)";
  return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: \"{}\" }}))",
                     static_cast<unsigned>(reason.code), std::string_view(reason.reason));
}

// A failed step of the handshake: why, for the observer, and the error the client is told.
struct Refused {
  Refusal reason;
  Error error;
};

template <class T>
using HandshakeResult = std::expected<T, Refused>;

// ---------------------------------------------------------------------------------------------
// The first frame. Beast answers pings and swallows pongs inside a read, so a read never returns
// them; the first message of a connection must still be refused when it is a ping or a pong.
// Before Beast reads anything, the first frame's header is looked at in the replay layer under
// the WebSocket reader, which holds whatever the client sent behind its upgrade request (and,
// under TLS, plaintext). A control frame is taken out of that layer here; anything else is left
// for Beast.

struct ControlFrame {
  bool ping = false;
  std::vector<std::uint8_t> payload;
};

// Reads from the layer under the replay layer until it holds at least `bytes`.
template <class Transport>
asio::awaitable<boost::system::error_code> hold_at_least(net::ReplayStream<Transport>& stream,
                                                         std::size_t bytes) {
  auto& held = stream.held();
  while (held.size() < bytes) {
    // Whatever has arrived, up to the room the buffer already has: the first frame usually
    // comes whole in one read, which the WebSocket reader then takes from here.
    const std::size_t room = std::max(bytes - held.size(), held.capacity() - held.size());
    auto [ec, n] = co_await stream.next_layer().async_read_some(held.prepare(room), net::as_result);
    if (ec) {
      stream.hold_end(ec);
      co_return ec;
    }
    held.commit(n);
  }
  co_return boost::system::error_code{};
}

template <class Transport>
asio::awaitable<Result<std::optional<ControlFrame>>> take_leading_control_frame(
    net::ReplayStream<Transport>& stream) {
  constexpr std::uint8_t OPCODE_PING = 0x9;
  constexpr std::uint8_t OPCODE_PONG = 0xA;
  constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
  constexpr std::size_t HEADER_BYTES = 2;
  constexpr std::size_t MASK_BYTES = 4;
  const auto read_failed = [](const boost::system::error_code& ec) {
    return std::unexpected(net::error_of(ec).context("ws read during handshake"));
  };
  const auto held_bytes = [&stream] {
    return static_cast<const std::uint8_t*>(stream.held().data().data());
  };

  // Whatever ends the stream here is reported by the WebSocket read that follows.
  if (auto ec = co_await hold_at_least(stream, 1); ec) co_return std::nullopt;
  const std::uint8_t opcode = held_bytes()[0] & 0x0F;
  if (opcode != OPCODE_PING && opcode != OPCODE_PONG) co_return std::nullopt;

  if (auto ec = co_await hold_at_least(stream, HEADER_BYTES); ec) co_return read_failed(ec);
  const std::size_t length = held_bytes()[1] & 0x7F;
  const bool masked = (held_bytes()[1] & 0x80) != 0;
  if (length > MAX_CONTROL_PAYLOAD) {
    co_return std::unexpected(
        Error("control frame payload over 125 bytes").context("ws read during handshake"));
  }
  const std::size_t mask_bytes = masked ? MASK_BYTES : 0;
  const std::size_t frame_bytes = HEADER_BYTES + mask_bytes + length;
  if (auto ec = co_await hold_at_least(stream, frame_bytes); ec) co_return read_failed(ec);

  const std::uint8_t* bytes = held_bytes();
  std::array<std::uint8_t, MASK_BYTES> mask{};
  if (masked) std::copy_n(bytes + HEADER_BYTES, MASK_BYTES, mask.begin());
  ControlFrame frame{opcode == OPCODE_PING, std::vector<std::uint8_t>(length)};
  const std::uint8_t* payload = bytes + HEADER_BYTES + mask_bytes;
  for (std::size_t i = 0; i < length; ++i) frame.payload[i] = payload[i] ^ mask[i % MASK_BYTES];
  stream.held().consume(frame_bytes);
  co_return frame;
}

// ---------------------------------------------------------------------------------------------

// The server side of the WebSocket opening handshake. The request is read through the replay
// layer's buffer, so bytes the client sent right behind it stay there for the WebSocket reader.
template <class Transport>
asio::awaitable<boost::system::error_code> upgrade(WsStream<Transport>& ws) {
  auto& replay = ws.next_layer();
  http::request_parser<http::empty_body> request;
  auto [read_ec, n] =
      co_await http::async_read(replay.next_layer(), replay.held(), request, net::as_result);
  if (read_ec) co_return read_ec;
  auto [accept_ec] = co_await ws.async_accept(request.get(), net::as_result);
  co_return accept_ec;
}

// Reads the first message and admits it: the route, or the refusal with its reason.
template <class Transport>
asio::awaitable<HandshakeResult<Route>> read_handshake(
    WsStream<Transport>& ws, const net::CloseWatch<WsStream<Transport>>& watch,
    const Config& config, Resolver& resolver) {
  auto control = co_await take_leading_control_frame(ws.next_layer());
  if (!control) co_return std::unexpected(Refused{Refusal::read_failed, control.error()});
  if (*control) {
    const ControlFrame& frame = **control;
    if (frame.ping) {
      // Answered as Beast answers every ping.
      co_await ws.async_pong(
          websocket::ping_data(reinterpret_cast<const char*>(frame.payload.data()),
                               frame.payload.size()),
          net::as_result);
    }
    co_return std::unexpected(
        Refused{Refusal::control_frame,
                Error(fmt::format("unexpected ws frame during handshake: {}({})",
                                  frame.ping ? "Ping" : "Pong", render_bytes(frame.payload)))});
  }

  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, net::as_result);
  if (ec == websocket::error::closed || (ec && watch.close_seen())) {
    co_return std::unexpected(Refused{
        Refusal::control_frame,
        Error(fmt::format("unexpected ws frame during handshake: {}", render_close(ws.reason())))});
  }
  if (ec == asio::error::eof) {
    co_return std::unexpected(Refused{Refusal::closed_early, Error("ws closed before handshake")});
  }
  if (ec) {
    co_return std::unexpected(
        Refused{Refusal::read_failed, net::error_of(ec).context("ws read during handshake")});
  }
  if (!ws.got_text()) {
    co_return std::unexpected(Refused{
        Refusal::not_text, Error("first ws frame must be a text JSON handshake, got binary")});
  }

  const auto data = buffer.data();
  auto hello = protocol::ClientHello::from_json(
      std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (!hello) {
    co_return std::unexpected(
        Refused{Refusal::bad_json, std::move(hello.error()).context("parse handshake JSON")});
  }
  auto destination = validate(std::move(*hello), config.admission);
  if (!destination) co_return std::unexpected(Refused{Refusal::invalid_hello, destination.error()});
  auto ip = co_await resolve_host(resolver, destination->host, destination->login_port);
  if (!ip) co_return std::unexpected(Refused{Refusal::lookup, ip.error()});
  co_return Route{std::move(destination->host), destination->login_port, destination->world_port,
                  *ip};
}

// Refuses a handshake: the reason as a ServerHello, then a close frame with no code. The
// closing handshake waits a bounded time for the client's close, so that whatever the client
// still sends is read instead of turning the end of the connection into a reset.
template <class Ws>
asio::awaitable<Result<void>> refuse(Ws& ws, const Error& reason) {
  auto reply = protocol::ServerHello::failure(fmt::format("{:#}", reason)).to_json();
  if (!reply) co_return std::unexpected(reply.error());
  ws.text(true);
  co_await ws.async_write(asio::buffer(*reply), net::as_result);
  websocket::stream_base::timeout closing{};
  closing.handshake_timeout = net::CLOSING_GRACE;
  closing.idle_timeout = websocket::stream_base::none();
  closing.keep_alive_pings = false;
  ws.set_option(closing);
  co_await ws.async_close(websocket::close_reason{}, net::as_result);
  co_return Result<void>{};
}

// The relay socket, bound in the route's family so that IPv6-only hosts can be reached.
Result<RelaySocket> bind_relay_socket(const asio::any_io_executor& executor, const Route& route) {
  auto socket = std::make_shared<net::UdpSocket>(executor);
  const udp::endpoint any(route.ip.is_v6() ? udp::endpoint(udp::v6(), 0)
                                           : udp::endpoint(udp::v4(), 0));
  boost::system::error_code ec;
  socket->open(any.protocol(), ec);
  if (!ec) socket->bind(any, ec);
  if (ec) return std::unexpected(net::error_of(ec));
  return socket;
}

}  // namespace

template <class Transport>
asio::awaitable<Result<void>> handle_connection(Transport transport, const Peer& peer,
                                                const Config& config, const Services& services,
                                                End& how) {
  Events& events = *services.events;
  log::bridge().info("[{}] accepted; upgrading to ws", peer.text);
  // Every datagram is one small message: Nagle's algorithm would hold one back behind the
  // client's delayed acknowledgement of the one before.
  boost::system::error_code nodelay_ec;
  beast::get_lowest_layer(transport).set_option(tcp::no_delay(true), nodelay_ec);

  WsStream<Transport> ws(std::move(transport));
  ws.read_message_max(MAX_WS_MESSAGE_BYTES);
  ws.auto_fragment(false);
  how = End::upgrade_failed;
  if (auto ec = co_await upgrade(ws); ec) {
    co_return std::unexpected(
        net::error_of(ec).context(fmt::format("[{}] websocket handshake", peer.text)));
  }
  events.upgraded(peer.endpoint);
  const net::CloseWatch watch(ws);

  how = End::refused;
  auto route = co_await read_handshake(ws, watch, config, *services.resolver);
  if (!route) {
    events.refused(peer.endpoint, route.error().reason, route.error().error);
    if (auto refused = co_await refuse(ws, route.error().error); !refused) {
      co_return std::unexpected(refused.error());
    }
    co_return std::unexpected(std::move(route.error().error));
  }

  how = End::failed;
  const auto reply =
      protocol::ServerHello::success(route->ip, route->login_port, route->world_port).to_json();
  if (!reply) co_return std::unexpected(reply.error());
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(*reply), net::as_result); ec) {
    co_return std::unexpected(
        net::error_of(ec).context(fmt::format("[{}] send handshake reply", peer.text)));
  }
  log::bridge().info("[{}] routing to {} ({}:{} login, :{} world)", peer.text,
                     log::printable(route->host), route->ip.to_string(), route->login_port,
                     route->world_port);

  const auto executor = co_await asio::this_coro::executor;
  auto socket = bind_relay_socket(executor, *route);
  if (!socket) {
    co_return std::unexpected(
        std::move(socket.error())
            .context(fmt::format("[{}] bind ephemeral udp socket", peer.text)));
  }
  boost::system::error_code local_ec;
  const udp::endpoint local = (*socket)->local_endpoint(local_ec);
  if (local_ec) {
    log::bridge().info("[{}] udp socket bound to None", peer.text);
  } else {
    log::bridge().info("[{}] udp socket bound to Some({})", peer.text, local);
  }
  const auto shared_route = std::make_shared<const Route>(std::move(*route));
  events.routed(peer.endpoint, *shared_route, local_ec ? 0 : local.port());

  // Both relay halves until the first ends; its outcome is the connection's.
  ws.binary(true);
  auto ws_to_udp = forward_ws_to_udp(ws, watch, *socket, shared_route, peer, events);
  auto udp_to_ws = forward_udp_to_ws(ws, std::move(*socket), shared_route, peer, events);
  auto ended = co_await net::first_to_end(executor, std::move(ws_to_udp), std::move(udp_to_ws));
  auto [winner, outcome] = net::settle(std::move(ended));
  log::bridge().debug("[{}] {} half exited: {}", peer.text, winner == 0 ? "ws→udp" : "udp→ws",
                      net::render_outcome(outcome));
  if (outcome) how = End::closed;
  co_return std::move(outcome);
}

template <class Transport>
asio::awaitable<void> run_connection(Transport transport, tcp::endpoint endpoint,
                                     std::shared_ptr<const Config> config, Services services) {
  const Peer peer(endpoint);
  End how = End::failed;
  auto outcome = co_await handle_connection(std::move(transport), peer, *config, services, how);
  if (outcome) {
    log::bridge().info("[{}] connection closed", peer.text);
  } else {
    // The chain may hold client-chosen text (a host name); it is escaped for the log.
    log::bridge().info("[{}] connection ended: {}", peer.text,
                       log::printable(fmt::format("{:#}", outcome.error())));
  }
  services.events->ended(endpoint, how, outcome);
}

template asio::awaitable<void> run_connection(net::TcpSocket, tcp::endpoint,
                                              std::shared_ptr<const Config>, Services);

}  // namespace tavrik_wsbridge::bridge
