#include "bridge/ws/session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/admission/admit.hpp"
#include "bridge/admission/client_address.hpp"
#include "bridge/connection/udp_side.hpp"
#include "bridge/ws/relay.hpp"
#include "bridge/ws/ws_connection.hpp"
#include "log.hpp"
#include "net/address.hpp"
#include "net/close_watch.hpp"
#include "net/proxy_header_reader.hpp"
#include "protocol/handshake.hpp"
#include "protocol/ws_frame.hpp"
#include "texts.hpp"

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
  if (reason.code == websocket::close_code::none) return texts::close(std::nullopt);
  return texts::close(
      texts::CloseFrame{static_cast<std::uint16_t>(reason.code), std::string_view(reason.reason)});
}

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
  if (held.size() < bytes && stream.held_end()) co_return stream.held_end();
  while (held.size() < bytes) {
    // Whatever has arrived, up to the room the buffer already has: the first frame usually
    // comes whole in one read, which the WebSocket reader then takes from here.
    const std::size_t room = std::max(bytes - held.size(), held.capacity() - held.size());
    auto [ec, n] = co_await stream.next_layer().async_read_some(held.prepare(room), net::as_result);
    if (ec) {
      ec = net::ordinary_end(ec);
      // An interrupted read (the handshake's time limit) is no end of the stream: the refusal
      // and the closing handshake still go over it.
      if (ec != asio::error::operation_aborted) stream.hold_end(ec);
      co_return ec;
    }
    held.commit(n);
  }
  co_return boost::system::error_code{};
}

// The most the replay layer holds of a first message before leaving the rest to the reader.
constexpr std::size_t FIRST_MESSAGE_HOLD_BYTES = MAX_WS_MESSAGE_BYTES + 1024;
static_assert(FIRST_MESSAGE_HOLD_BYTES + 16 * 1024 <=
              net::ReplayStream<net::CorkStream<net::TcpSocket>>::MAX_HELD_BYTES);

// The bytes the replay layer holds from `offset` on.
template <class Transport>
std::span<const std::uint8_t> held_from(net::ReplayStream<Transport>& stream, std::size_t offset) {
  const auto data = stream.held().data();
  return {static_cast<const std::uint8_t*>(data.data()) + offset, data.size() - offset};
}

// Holds the header of the frame at `offset`: the header, nothing when the stream ended first
// (`ended`), or the reason no connection could take it.
template <class Transport>
asio::awaitable<Result<std::optional<protocol::WsFrameHeader>>> hold_frame_header(
    net::ReplayStream<Transport>& stream, std::size_t offset, boost::system::error_code& ended) {
  for (;;) {
    auto read = protocol::parse_ws_frame_header(held_from(stream, offset));
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (const auto* header = std::get_if<protocol::WsFrameHeader>(&*read)) co_return *header;
    const std::size_t missing = std::get<protocol::WsFrameIncomplete>(*read).missing;
    if ((ended = co_await hold_at_least(stream, stream.held().size() + missing))) {
      co_return std::nullopt;
    }
  }
}

// Reads until the replay layer holds the client's whole first message: every frame up to the
// first final data frame. The WebSocket reader then takes the message without waiting on the
// client, so the handshake's time limit only ever interrupts plain socket reads, after which
// the stream can still carry the refusal (a WebSocket read interrupted mid-message cannot).
// A message larger than FIRST_MESSAGE_HOLD_BYTES, or a frame no connection could take, is left
// to the reader, which refuses it. Whatever ends the stream here is reported by the WebSocket
// read that follows.
template <class Transport>
asio::awaitable<void> hold_first_message(net::ReplayStream<Transport>& stream) {
  std::size_t offset = 0;
  for (;;) {
    boost::system::error_code ended;
    auto header = co_await hold_frame_header(stream, offset, ended);
    if (!header || !*header) co_return;
    const std::uint64_t length = (*header)->frame_length();
    if (length > FIRST_MESSAGE_HOLD_BYTES || offset + length > FIRST_MESSAGE_HOLD_BYTES) co_return;
    const std::size_t end = offset + static_cast<std::size_t>(length);
    if (co_await hold_at_least(stream, end)) co_return;
    // A leading control frame is refused as it is; a final data frame ends the message.
    const bool control = protocol::is_ws_control((*header)->opcode);
    if (control && offset == 0) co_return;
    if (!control && (*header)->fin) co_return;
    offset = end;
  }
}

template <class Transport>
asio::awaitable<Result<std::optional<ControlFrame>>> take_leading_control_frame(
    net::ReplayStream<Transport>& stream) {
  const auto read_failed = [](Error error) {
    return std::unexpected(std::move(error).context("ws read during handshake"));
  };
  // Whatever ends the stream here is reported by the WebSocket read that follows.
  if (auto ec = co_await hold_at_least(stream, 1); ec) co_return std::nullopt;
  const auto opcode = protocol::ws_opcode(held_from(stream, 0)[0]);
  if (opcode != protocol::WsOpcode::ping && opcode != protocol::WsOpcode::pong) {
    co_return std::nullopt;
  }
  boost::system::error_code ended;
  auto header = co_await hold_frame_header(stream, 0, ended);
  if (!header) co_return read_failed(std::move(header.error()));
  if (!*header) co_return read_failed(net::error_of(ended));
  const auto frame_bytes = static_cast<std::size_t>((*header)->frame_length());
  if (auto ec = co_await hold_at_least(stream, frame_bytes); ec) {
    co_return read_failed(net::error_of(ec));
  }
  const auto payload = held_from(stream, (*header)->header_length)
                           .first(static_cast<std::size_t>((*header)->payload_length));
  ControlFrame frame{opcode == protocol::WsOpcode::ping,
                     std::vector<std::uint8_t>(payload.begin(), payload.end())};
  protocol::unmask_ws_payload(frame.payload, (*header)->mask);
  stream.held().consume(frame_bytes);
  co_return frame;
}

// ---------------------------------------------------------------------------------------------

// What the handshake learned on the way, kept outside the part that runs under its time limit.
struct HandshakeProgress {
  // The opening handshake is done: a refusal can be sent as a message.
  bool upgraded = false;
};

using UpgradeRequest = http::request<http::empty_body>;

// A failed step of the WebSocket opening handshake: nobody to tell.
Refused upgrade_failed(const boost::system::error_code& ec, const Peer& peer) {
  return Refused{std::nullopt, net::error_of(net::ordinary_end(ec))
                                   .context(fmt::format("[{}] websocket handshake", peer.text))};
}

// Reads the upgrade request through the replay layer's buffer, so bytes the client sent right
// behind it stay there for the WebSocket reader.
template <class Transport>
asio::awaitable<Admitted<UpgradeRequest>> read_upgrade_request(WsStream<Transport>& ws,
                                                               const Peer& peer) {
  http::request_parser<http::empty_body> parser;
  auto [ec, n] =
      co_await http::async_read(cork_layer(ws), replay_layer(ws).held(), parser, net::as_result);
  if (ec) co_return std::unexpected(upgrade_failed(ec, peer));
  co_return parser.release();
}

// The rest of the server side of the opening handshake, with what needs the request: its
// Origin admitted (a refusal is answered 403), and its connect token taken when
// `wants_token`.
template <class Transport>
asio::awaitable<Admitted<std::optional<std::string>>> accept_upgrade(WsStream<Transport>& ws,
                                                                     const UpgradeRequest& request,
                                                                     const Peer& peer,
                                                                     const Access& access,
                                                                     bool wants_token) {
  const auto origin_field = request.find(http::field::origin);
  auto admitted =
      admit_request(access, origin_field == request.end()
                                ? std::nullopt
                                : std::optional<std::string_view>(origin_field->value()));
  if (!admitted) {
    http::response<http::string_body> forbidden(http::status::forbidden, request.version());
    forbidden.set(http::field::connection, "close");
    forbidden.set(http::field::content_type, "text/plain");
    forbidden.body() = "origin not allowed\n";
    forbidden.prepare_payload();
    co_await http::async_write(cork_layer(ws), forbidden, net::as_result);
    co_return std::unexpected(std::move(admitted.error()));
  }
  std::optional<std::string> token;
  if (wants_token) {
    const auto authorization = request.find(http::field::authorization);
    token = token_in_request(request.target(), authorization == request.end()
                                                   ? std::string_view()
                                                   : std::string_view(authorization->value()));
  }

  auto [accept_ec] = co_await ws.async_accept(request, net::as_result);
  if (accept_ec) co_return std::unexpected(upgrade_failed(accept_ec, peer));
  co_return token;
}

// ---------------------------------------------------------------------------------------------
// The client behind a proxy. From a peer in a --trusted-proxy range, the client's address is
// the one a PROXY protocol header names (with --proxy-protocol) or else the one X-Forwarded-For
// names; from the moment it is known, logs, the per-address count and the token's ip claim use
// it. A peer outside those ranges is the client, whatever it sends.

// The connection's client is `client`, met through the proxy `peer` was until now.
void learn_client(Peer& peer, ConnectionLimits::Slot& slot, const tcp::endpoint& client,
                  std::string_view how) {
  // "TCP6 ::ffff:a.b.c.d" in a PROXY header is an IPv4 client.
  const std::string proxy =
      std::exchange(peer, Peer(net::unmapped(client.address()), client.port(), peer.transport))
          .text;
  slot.attach(peer.address);
  log::bridge().info("[{}] accepted via proxy {} ({}); upgrading to ws", peer.text, proxy, how);
}

// Reads the PROXY header a trusted proxy sends before anything else (and before TLS). A header
// that names no client (a proxy's own health check) leaves the proxy as the client.
template <class Transport>
asio::awaitable<Admitted<void>> take_proxy_header(WsStream<Transport>& ws, Peer& peer,
                                                  ConnectionLimits::Slot& slot) {
  auto header = co_await net::read_proxy_header(beast::get_lowest_layer(ws));
  if (!header) {
    co_return std::unexpected(
        Refused{std::nullopt,
                std::move(header.error()).context(fmt::format("[{}] PROXY header", peer.text))});
  }
  if (header->source) {
    learn_client(peer, slot, *header->source, fmt::format("PROXY v{}", header->version));
  }
  co_return Admitted<void>{};
}

// The client X-Forwarded-For names, when the request has the header and it names one.
void take_forwarded_for(const UpgradeRequest& request, const TrustedProxies& trusted, Peer& peer,
                        ConnectionLimits::Slot& slot) {
  std::vector<std::string_view> values;
  // Beast has no enumerator for this header: it is looked up by name.
  const auto [first, last] = request.equal_range("X-Forwarded-For");
  for (auto field = first; field != last; ++field) values.push_back(field->value());
  if (const auto client = forwarded_client(values, trusted)) {
    // The header names no port: the log shows the address alone.
    learn_client(peer, slot, tcp::endpoint(*client, 0), "X-Forwarded-For");
  }
}

// An awaitable's result made optional, so that it can be raced (the other side's result is
// then empty).
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> inner) {
  co_return co_await std::move(inner);
}

// Reads the first message, the hello, and hands it to admission: the route, or the refusal
// with its reason.
template <class Transport>
asio::awaitable<Admitted<Route>> read_hello(WsStream<Transport>& ws,
                                            const net::CloseWatch<WsStream<Transport>>& watch,
                                            const Config& config, const Services& services,
                                            const TokenKey* key,
                                            const std::optional<std::string>& token,
                                            const Peer& peer) {
  co_await hold_first_message(replay_layer(ws));
  auto control = co_await take_leading_control_frame(replay_layer(ws));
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
  if (!ec) replay_layer(ws).boundaries().message_taken();
  if (ec == websocket::error::closed || (ec && watch.close_seen())) {
    co_return std::unexpected(Refused{
        Refusal::control_frame,
        Error(fmt::format("unexpected ws frame during handshake: {}", render_close(ws.reason())))});
  }
  if (net::ordinary_end(ec) == asio::error::eof) {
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
  co_return co_await admit(
      services, config.admission,
      Learned{peer, key, token,
              std::string_view(static_cast<const char*>(data.data()), data.size())});
}

// Everything from the transport's first byte to the route: the part the handshake's time
// limit bounds.
template <class Transport>
asio::awaitable<Admitted<Route>> negotiate(WsStream<Transport>& ws,
                                           const net::CloseWatch<WsStream<Transport>>& watch,
                                           HandshakeProgress& progress, const Config& config,
                                           const Services& services, const Access& access,
                                           ConnectionLimits::Slot& slot, Peer& peer) {
  const auto& trusted = config.listener.trusted_proxies;
  const bool from_proxy = trusted.contains(peer.address);
  if (from_proxy && config.listener.proxy_protocol) {
    if (auto taken = co_await take_proxy_header(ws, peer, slot); !taken) {
      co_return std::unexpected(std::move(taken.error()));
    }
  }
  if constexpr (net::is_tls_stream<Transport>) {
    auto& tls = transport_of(ws);
    if (auto [ec] = co_await tls.async_handshake(net::TlsStream::server, net::as_result); ec) {
      // The end line names the peer already.
      if (net::is_plain_http_request(ec)) {
        co_return std::unexpected(
            Refused{std::nullopt, Error("a plain HTTP request on this wss:// listener: the "
                                        "client must use a wss:// (https://) URL")
                                      .context("TLS handshake")});
      }
      co_return std::unexpected(
          Refused{std::nullopt, net::error_of(net::ordinary_end(ec)).context("TLS handshake")});
    }
  }
  auto request = co_await read_upgrade_request(ws, peer);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (from_proxy && !config.listener.proxy_protocol) {
    take_forwarded_for(*request, trusted, peer, slot);
  }
  // A proxy that named no client is the client.
  slot.attach(peer.address);
  // Loaded once: a reload while this connection shakes hands does not change its key.
  const auto key = access.token_key();
  auto token = co_await accept_upgrade(ws, *request, peer, access, key != nullptr);
  if (!token) co_return std::unexpected(std::move(token.error()));
  progress.upgraded = true;
  services.events->upgraded(peer);
  // Counted from accept, refused once the client can be told why.
  if (auto admitted = admit_capacity(slot); !admitted) {
    co_return std::unexpected(std::move(admitted.error()));
  }
  co_return co_await read_hello(ws, watch, config, services, key.get(), *token, peer);
}

// Refuses a handshake: the reason as a ServerHello, then a close frame with no code. The
// closing handshake waits a bounded time for the client's close, so that whatever the client
// still sends is read instead of turning the end of the connection into a reset.
// A refusal because the bridge is going away closes with 1001, as the drain closes relaying
// connections.
template <class Ws>
asio::awaitable<Result<void>> refuse(Ws& ws, const Refused& refused) {
  auto reply = protocol::ServerHello::failure(fmt::format("{:#}", refused.error)).to_json();
  if (!reply) co_return std::unexpected(reply.error());
  ws.text(true);
  co_await ws.async_write(asio::buffer(*reply), net::as_result);
  net::bound_own_close(ws);
  const websocket::close_reason close =
      refused.reason == Refusal::draining
          ? websocket::close_reason(websocket::close_code::going_away, GOING_AWAY_REASON)
          : websocket::close_reason{};
  co_await ws.async_close(close, net::as_result);
  co_return Result<void>{};
}

// What ended a handshake before it was done.
enum class Interrupted { timed_out, going_away };

// Runs beside the handshake until cancelled when it ends, and ends first when the handshake's
// time limit passes (`deadline`, when set) or the drain asks the connection to go away.
asio::awaitable<Interrupted> watch_handshake(GoingAway& going_away,
                                             std::optional<net::Clock::time_point> deadline) {
  for (;;) {
    if (going_away.asked) co_return Interrupted::going_away;
    if (deadline && net::Clock::now() >= *deadline) co_return Interrupted::timed_out;
    going_away.timer.expires_at(deadline.value_or(net::Clock::time_point::max()));
    auto [ec] = co_await going_away.timer.async_wait(net::as_result);
    if (going_away.asked) co_return Interrupted::going_away;
    // Cancelled: the handshake ended first, and this result is not looked at.
    if (ec) co_return Interrupted::timed_out;
  }
}

// The handshake under its time limit, then the client told the outcome: the route, or the
// refusal sent and its error. A coroutine of its own, so that nothing only the handshake needs
// stays in the frame of a connection for as long as it relays.
template <class Transport>
asio::awaitable<Result<Route>> open_route(WsStream<Transport>& ws,
                                          const net::CloseWatch<WsStream<Transport>>& watch,
                                          const Config& config, const Services& services,
                                          ConnectionLimits::Slot& slot,
                                          const ConnectionTable::Entry& entry,
                                          GoingAway& going_away, Peer& peer, End& how) {
  Events& events = *services.events;
  const Access& access = *services.access;
  const auto started = net::Clock::now();
  const std::string accepted_from = peer.text;
  HandshakeProgress progress;
  const auto limit = config.limits.handshake_timeout;
  std::optional<net::Clock::time_point> deadline;
  if (limit > net::Clock::duration::zero()) deadline = started + limit;
  std::optional<Admitted<Route>> finished;
  {
    using namespace asio::experimental::awaitable_operators;
    auto raced =
        co_await (boxed(negotiate(ws, watch, progress, config, services, access, slot, peer)) ||
                  watch_handshake(going_away, deadline));
    if (raced.index() == 0) {
      finished = std::move(std::get<0>(raced));
    } else {
      // Interrupted: the client is told why when it can be, otherwise the connection is shut.
      const bool timed_out = std::get<1>(raced) == Interrupted::timed_out;
      Error why = timed_out
                      ? Error(fmt::format("handshake timed out after {} s", texts::seconds(limit)))
                      : shutting_down().error;
      if (!progress.upgraded) {
        how = timed_out ? End::timed_out : End::going_away;
        co_return std::unexpected(
            std::move(why).context(fmt::format("[{}] websocket handshake", peer.text)));
      }
      finished = std::unexpected(
          Refused{timed_out ? Refusal::timeout : Refusal::draining, std::move(why)});
    }
  }
  auto& route = *finished;
  const bool upgrade_failed = !route && !route.error().reason;
  if (!upgrade_failed) events.took(Step::handshake, net::Clock::now() - started);
  // A trusted proxy may have named the client during the handshake.
  if (peer.text != accepted_from) entry.client(peer.text);
  if (!route) {
    Refused& refused = route.error();
    if (!refused.reason) {
      how = End::upgrade_failed;
      co_return std::unexpected(std::move(refused.error));
    }
    how = End::refused;
    events.refused(peer, *refused.reason, refused.error);
    if (progress.upgraded) {
      if (auto sent = co_await refuse(ws, refused); !sent) {
        co_return std::unexpected(sent.error());
      }
    }
    co_return std::unexpected(std::move(refused.error));
  }
  // What the upgrade request and the first message needed; an idle connection keeps none.
  if (auto& held = replay_layer(ws).held(); held.size() == 0) held.shrink_to_fit();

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
                     log::printable(route->host), net::address_text(route->ip), route->login_port,
                     route->world_port);
  co_return std::move(*route);
}

// The handshake, then the relay socket: what the relay starts from, or the error that ended
// the connection (`connection.how` says how). Everything up to the route is bounded by the
// handshake time limit.
template <class Transport>
asio::awaitable<Result<RelayStart>> open_connection(WsConnection<Transport>& connection) {
  Peer& peer = connection.peer;
  const auto executor = co_await asio::this_coro::executor;
  // From here on the drain can ask the connection to go away, whatever its state.
  connection.going_away = std::make_shared<GoingAway>(executor);
  connection.entry.can_go_away(connection.going_away);

  auto route = co_await open_route(connection.ws, connection.watch, *connection.config,
                                   connection.services, connection.slot, connection.entry,
                                   *connection.going_away, peer, connection.how);
  if (!route) co_return std::unexpected(std::move(route.error()));

  auto socket = bind_relay_socket(executor, *route);
  if (!socket) {
    co_return std::unexpected(
        std::move(socket.error())
            .context(fmt::format("[{}] bind ephemeral udp socket", peer.text)));
  }
  boost::system::error_code local_ec;
  const udp::endpoint local = (*socket)->local_endpoint(local_ec);
  if (local_ec) {
    log::bridge().info("[{}] udp socket bound to {}", peer.text, texts::NONE);
  } else {
    log::bridge().info("[{}] udp socket bound to {}", peer.text,
                       texts::some(net::endpoint_text(local)));
  }
  auto shared_route = std::make_shared<const Route>(std::move(*route));
  const std::uint16_t relay_port = local_ec ? 0 : local.port();
  connection.services.events->routed(peer, *shared_route, relay_port);
  connection.entry.routed(*shared_route, relay_port);
  co_return RelayStart{std::move(*socket), std::move(shared_route)};
}

}  // namespace

template <class Transport>
asio::awaitable<void> run_connection(Transport transport, Peer peer,
                                     std::shared_ptr<const Config> config, Services services) {
  // TCP_NODELAY comes from the listener (accept_loop).
  auto connection = std::make_shared<WsConnection<Transport>>(
      std::move(transport), std::move(peer), std::move(config), std::move(services));
  log::bridge().info("[{}] accepted; upgrading to {}", connection->peer.text,
                     net::is_tls_stream<Transport> ? "wss" : "ws");
  auto start = co_await open_connection(*connection);
  if (start) {
    // The relay owns the connection from here; this coroutine and its frames go.
    start_relay(std::move(connection), std::move(*start));
    co_return;
  }
  // A send of the cork layer may still be under way (to a client that stopped reading): it
  // ends before the stream goes, as its completion refers to the layer.
  co_await cork_layer(connection->ws).async_stop(net::as_result);
  connection_ended(*connection, Result<void>(std::unexpected(std::move(start.error()))));
}

template asio::awaitable<void> run_connection(net::TcpSocket, Peer, std::shared_ptr<const Config>,
                                              Services);
template asio::awaitable<void> run_connection(net::TlsStream, Peer, std::shared_ptr<const Config>,
                                              Services);

}  // namespace tavrik_wsbridge::bridge
