#include "bridge.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.hpp"
#include "handshake.hpp"
#include "log.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Completion token that hands errors back as values instead of throwing.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

Error system_error(const boost::system::error_code& ec) {
  return Error(ec.message());
}

// Pause after an accept that failed for want of descriptors or memory.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

asio::awaitable<void> back_off() {
  asio::steady_timer timer(co_await asio::this_coro::executor, ACCEPT_BACKOFF);
  co_await timer.async_wait(nothrow);
}

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||                         // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system ||  // ENFILE
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::string render_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string render_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "Close(None)";
  return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: \"{}\" }}))",
                     static_cast<unsigned>(reason.code), std::string_view(reason.reason));
}

// The text an endpoint's operator<< gives ("1.2.3.4:5", "[::1%2]:5"), without the ostream:
// building one and its locale cost more than the rest of a connection's start-up together,
// and every connection logs its peer a few times at Info.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
  return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
}

std::string render_outcome(const Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

// A control frame met before the first message of a connection.
struct ControlFrame {
  bool ping = false;
  std::vector<std::uint8_t> payload;
};

// Beast answers pings and swallows pongs inside a read, so a read never returns them. The
// first message of a connection must still be refused when it is a ping or a pong: the
// opcode of the first frame is peeked at, and a control frame is taken off the socket here.
// Anything else is left for Beast. A client may not send frames before the upgrade response
// (RFC 6455, 4.1), so nothing of the first frame sits in Beast's buffer at this point.
asio::awaitable<Result<std::optional<ControlFrame>>> take_leading_control_frame(
    tcp::socket& socket) {
  constexpr std::uint8_t OPCODE_PING = 0x9;
  constexpr std::uint8_t OPCODE_PONG = 0xA;
  constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

  auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
  if (wait_ec) co_return std::nullopt;  // the read that follows reports it
  std::uint8_t first = 0;
  boost::system::error_code peek_ec;
  const std::size_t peeked =
      socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, peek_ec);
  if (peek_ec || peeked == 0) co_return std::nullopt;
  const std::uint8_t opcode = first & 0x0F;
  if (opcode != OPCODE_PING && opcode != OPCODE_PONG) co_return std::nullopt;

  std::array<std::uint8_t, 2> header{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), nothrow); ec) {
    co_return std::unexpected(system_error(ec).context("ws read during handshake"));
  }
  const std::size_t length = header[1] & 0x7F;
  const bool masked = (header[1] & 0x80) != 0;
  if (length > MAX_CONTROL_PAYLOAD) {
    co_return std::unexpected(
        Error("control frame payload over 125 bytes").context("ws read during handshake"));
  }
  std::array<std::uint8_t, 4> mask{};
  ControlFrame frame{opcode == OPCODE_PING, std::vector<std::uint8_t>(length)};
  if (masked) {
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(mask), nothrow); ec) {
      co_return std::unexpected(system_error(ec).context("ws read during handshake"));
    }
  }
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(frame.payload), nothrow); ec) {
    co_return std::unexpected(system_error(ec).context("ws read during handshake"));
  }
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  co_return frame;
}

Result<void> validate(const handshake::ClientHello& hello, const config::Config& config,
                      std::uint16_t& world_port) {
  if (hello.v != handshake::HANDSHAKE_VERSION) {
    return error::fail("unsupported handshake version {} (server speaks v{})", hello.v,
                       handshake::HANDSHAKE_VERSION);
  }
  if (hello.host.empty()) return error::fail("handshake host is empty");
  if (hello.login_port == 0) return error::fail("handshake login_port must be non-zero");
  if (hello.world_port) {
    if (*hello.world_port == hello.login_port) {
      return error::fail("handshake login_port and world_port must differ (got {} for both)",
                         hello.login_port);
    }
    world_port = *hello.world_port;
    return {};
  }
  const std::int64_t derived =
      std::int64_t{hello.login_port} + std::int64_t{config.default_world_port_offset};
  if (derived < 1 || derived > 65535) {
    return error::fail("derived world_port {} from login_port {} + offset {} is out of range",
                       derived, hello.login_port, config.default_world_port_offset);
  }
  world_port = static_cast<std::uint16_t>(derived);
  return {};
}

asio::awaitable<void> run_connection(tcp::socket stream, tcp::endpoint peer,
                                     std::shared_ptr<const config::Config> config) {
  auto outcome = co_await handle_connection(std::move(stream), peer, std::move(config));
  if (outcome) {
    log::bridge().info("[{}] connection closed", endpoint_text(peer));
  } else {
    log::bridge().info("[{}] connection ended: {:#}", endpoint_text(peer), outcome.error());
  }
}

// Refuses a handshake: the reason as a ServerHello, then a close frame with no code. The
// closing handshake waits a bounded time for the client's close, so that whatever the
// client still sends is read instead of turning the end of the connection into a reset.
asio::awaitable<Result<void>> refuse(WsStream& ws, const Error& reason) {
  auto reply = handshake::ServerHello::failure(fmt::format("{:#}", reason)).to_json();
  if (!reply) co_return std::unexpected(reply.error());
  ws.text(true);
  co_await ws.async_write(asio::buffer(*reply), nothrow);
  websocket::stream_base::timeout closing{};
  closing.handshake_timeout = std::chrono::seconds(5);
  closing.idle_timeout = websocket::stream_base::none();
  closing.keep_alive_pings = false;
  ws.set_option(closing);
  co_await ws.async_close(websocket::close_reason{}, nothrow);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> accept_loop(tcp::acceptor listener, config::Config config) {
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(system_error(ec));
  log::bridge().info(
      "listening on ws://{}  (per-connection routing; default world-port offset = {:+})", local,
      config.default_world_port_offset);

  const auto shared = std::make_shared<const config::Config>(std::move(config));
  const auto executor = co_await asio::this_coro::executor;
  const bool one_thread = shared->threads <= 1;
  // A strand over the io_context's own executor fits inside an any_io_executor; a strand over
  // an any_io_executor does not, and would cost a heap allocation per operation.
  const auto* context_executor = executor.target<asio::io_context::executor_type>();
  for (;;) {
    // Each connection runs on a strand of its own, so a multi-threaded runtime can run
    // connections in parallel while each connection's steps stay sequential. One thread
    // already runs them one after another, and there a strand would only add a layer to
    // every operation.
    tcp::socket stream = one_thread         ? tcp::socket(executor)
                         : context_executor ? tcp::socket(asio::make_strand(*context_executor))
                                            : tcp::socket(asio::make_strand(executor));
    tcp::endpoint peer;
    auto [accept_ec] = co_await listener.async_accept(stream, peer, nothrow);
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return Result<void>{};  // the caller stopped the loop
    }
    if (accept_ec) {
      log::bridge().warn("accept failed: {}", accept_ec.message());
      if (is_resource_exhaustion(accept_ec)) {
        // Accept keeps failing at once until a descriptor or memory is freed; retrying at
        // once would spin a core and write this warning many thousand times a second.
        co_await back_off();
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
          co_return Result<void>{};
        }
      }
      continue;
    }
    const auto connection_executor = stream.get_executor();
    asio::co_spawn(connection_executor, run_connection(std::move(stream), peer, shared),
                   asio::detached);
  }
}

asio::awaitable<Result<void>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                                std::shared_ptr<const config::Config> config) {
  const std::string who = endpoint_text(peer);
  log::bridge().info("[{}] accepted; upgrading to ws", who);
  // Every datagram is one small message: Nagle's algorithm would hold one back behind the
  // client's delayed acknowledgement of the one before.
  boost::system::error_code nodelay_ec;
  stream.set_option(tcp::no_delay(true), nodelay_ec);
  WsStream ws(std::move(stream));
  ws.read_message_max(MAX_WS_MESSAGE_BYTES);
  ws.auto_fragment(false);
  if (auto [ec] = co_await ws.async_accept(nothrow); ec) {
    co_return std::unexpected(
        system_error(ec).context(fmt::format("[{}] websocket handshake", who)));
  }

  auto route = co_await read_handshake(ws, *config);
  if (!route) {
    if (auto refused = co_await refuse(ws, route.error()); !refused) {
      co_return std::unexpected(refused.error());
    }
    co_return std::unexpected(route.error());
  }

  const auto reply =
      handshake::ServerHello::success(route->ip, route->login_port, route->world_port).to_json();
  if (!reply) co_return std::unexpected(reply.error());
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(*reply), nothrow); ec) {
    co_return std::unexpected(
        system_error(ec).context(fmt::format("[{}] send handshake reply", who)));
  }
  log::bridge().info("[{}] routing to {} ({}:{} login, :{} world)", who, route->host,
                     route->ip.to_string(), route->login_port, route->world_port);

  // The relay socket is bound in the route's family, so IPv6-only hosts can be reached.
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(executor);
  const udp::endpoint any(route->ip.is_v6() ? udp::endpoint(udp::v6(), 0)
                                            : udp::endpoint(udp::v4(), 0));
  boost::system::error_code bind_ec;
  socket->open(any.protocol(), bind_ec);
  if (!bind_ec) socket->bind(any, bind_ec);
  if (bind_ec) {
    co_return std::unexpected(
        system_error(bind_ec).context(fmt::format("[{}] bind ephemeral udp socket", who)));
  }
  boost::system::error_code local_ec;
  const udp::endpoint local = socket->local_endpoint(local_ec);
  if (local_ec) {
    log::bridge().info("[{}] udp socket bound to None", who);
  } else {
    log::bridge().info("[{}] udp socket bound to Some({})", who, endpoint_text(local));
  }

  const auto shared_route = std::make_shared<const Route>(std::move(*route));
  ws.binary(true);
  auto [order, ws_thrown, ws_outcome, udp_thrown, udp_outcome] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, forward_ws_to_udp(ws, socket, shared_route, peer),
                         asio::deferred),
          asio::co_spawn(executor, forward_udp_to_ws(ws, socket, shared_route, peer),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  const bool ws_half_first = order[0] == 0;
  std::exception_ptr thrown = ws_half_first ? ws_thrown : udp_thrown;
  Result<void> outcome = ws_half_first ? std::move(ws_outcome) : std::move(udp_outcome);
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      outcome = error::fail("relay half failed: {}", e.what());
    }
  }
  log::bridge().debug("[{}] {} half exited: {}", who, ws_half_first ? "ws→udp" : "udp→ws",
                      render_outcome(outcome));
  co_return outcome;
}

asio::awaitable<Result<Route>> read_handshake(WsStream& ws, const config::Config& config) {
  auto control = co_await take_leading_control_frame(ws.next_layer());
  if (!control) co_return std::unexpected(control.error());
  if (*control) {
    const ControlFrame& frame = **control;
    if (frame.ping) {
      // Answered as Beast answers every ping.
      co_await ws.async_pong(
          websocket::ping_data(reinterpret_cast<const char*>(frame.payload.data()),
                               frame.payload.size()),
          nothrow);
    }
    co_return error::fail("unexpected ws frame during handshake: {}({})",
                          frame.ping ? "Ping" : "Pong", render_bytes(frame.payload));
  }

  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, nothrow);
  if (ec == websocket::error::closed) {
    co_return error::fail("unexpected ws frame during handshake: {}", render_close(ws.reason()));
  }
  if (ec == asio::error::eof) co_return error::fail("ws closed before handshake");
  if (ec) co_return std::unexpected(system_error(ec).context("ws read during handshake"));
  if (!ws.got_text()) {
    co_return error::fail("first ws frame must be a text JSON handshake, got binary");
  }

  const auto data = buffer.data();
  auto hello = handshake::ClientHello::from_json(
      std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (!hello) co_return std::unexpected(std::move(hello.error()).context("parse handshake JSON"));

  std::uint16_t world_port = 0;
  if (auto valid = validate(*hello, config, world_port); !valid) {
    co_return std::unexpected(valid.error());
  }
  auto ip = co_await resolve_host(hello->host, hello->login_port);
  if (!ip) co_return std::unexpected(ip.error());
  co_return Route{std::move(hello->host), hello->login_port, world_port, *ip};
}

asio::awaitable<Result<asio::ip::address>> resolve_host(std::string host,
                                                        std::uint16_t login_port) {
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) co_return literal;

  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(login_port), nothrow);
  if (ec) co_return std::unexpected(system_error(ec).context(fmt::format("resolve host {}", host)));
  if (results.empty()) co_return error::fail("DNS returned no addresses for {}", host);
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address();
  }
  co_return results.begin()->endpoint().address();
}

asio::awaitable<Result<void>> forward_ws_to_udp(WsStream& ws, std::shared_ptr<udp::socket> socket,
                                                std::shared_ptr<const Route> route,
                                                tcp::endpoint peer) {
  auto& logger = log::bridge();
  const udp::endpoint login(route->ip, route->login_port);
  const udp::endpoint world(route->ip, route->world_port);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    if (ec == websocket::error::closed) {
      logger.debug("[{}] received ws close", peer);
      co_return Result<void>{};
    }
    if (ec == asio::error::eof) co_return Result<void>{};
    if (ec) co_return std::unexpected(system_error(ec).context(fmt::format("[{}] ws read", peer)));
    // Pings and pongs never get here: Beast answers them inside the read.
    if (!ws.got_binary()) {
      co_return error::fail("[{}] post-handshake non-binary ws frame is not part of the protocol",
                            peer);
    }

    const auto data = buffer.data();
    auto decoded = frame::decode_frame(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!decoded) {
      co_return std::unexpected(
          std::move(decoded.error()).context(fmt::format("[{}] decode ws frame", peer)));
    }
    if (decoded->port != route->login_port && decoded->port != route->world_port) {
      co_return error::fail(
          "[{}] ws frame destination port {} not on allowlist (login={}, world={})", peer,
          decoded->port, route->login_port, route->world_port);
    }

    const udp::endpoint& destination = decoded->port == route->login_port ? login : world;
    auto [send_ec, sent] =
        co_await socket->async_send_to(asio::buffer(decoded->payload), destination, nothrow);
    if (send_ec) {
      co_return std::unexpected(
          system_error(send_ec).context(fmt::format("[{}] udp send_to {}", peer, destination)));
    }
    if (sent != decoded->payload.size()) {
      co_return error::fail("[{}] short udp write to {}: {}/{} bytes", peer, destination, sent,
                            decoded->payload.size());
    }
    logger.trace("[{}] ws→udp {} bytes → {}", peer, sent, destination);
  }
}

asio::awaitable<Result<void>> forward_udp_to_ws(WsStream& ws, std::shared_ptr<udp::socket> socket,
                                                std::shared_ptr<const Route> route,
                                                tcp::endpoint peer) {
  auto& logger = log::bridge();
  // The frame is built in place: each datagram is received behind room for its port, so
  // relaying it neither allocates nor copies. The datagram's part holds one more byte than
  // the largest datagram relayed, so an oversized one is seen as such.
  constexpr std::size_t RECEIVE_BYTES = frame::MAX_PACKET_BYTES + frame::PORT_BYTES;
  // Left uninitialised: an idle connection's buffer costs no resident memory.
  const auto frame_buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(frame::PORT_BYTES + RECEIVE_BYTES);
  const std::span<std::uint8_t> frame_space(frame_buffer.get(), frame::PORT_BYTES + RECEIVE_BYTES);
  const auto datagram = frame_space.subspan(frame::PORT_BYTES);
  for (;;) {
    udp::endpoint source;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(datagram), source, nothrow);
    if (ec)
      co_return std::unexpected(system_error(ec).context(fmt::format("[{}] udp recv_from", peer)));

    if (source.address() != route->ip) {
      logger.warn("[{}] dropping datagram from unexpected source ip {}: expected {}", peer,
                  source.address(), route->ip);
      continue;
    }
    if (source.port() != route->login_port && source.port() != route->world_port) {
      logger.warn(
          "[{}] dropping datagram from {}: source port not on allowlist (login={}, world={})", peer,
          source, route->login_port, route->world_port);
      continue;
    }
    auto framed = frame::encode_frame_in_place(source.port(), frame_space, n);
    if (!framed) {
      co_return std::unexpected(
          std::move(framed.error())
              .context(fmt::format("[{}] encode ws frame from {}", peer, source)));
    }
    if (auto [write_ec, written] = co_await ws.async_write(asio::buffer(*framed), nothrow);
        write_ec) {
      co_return std::unexpected(system_error(write_ec).context(fmt::format("[{}] ws send", peer)));
    }
    logger.trace("[{}] udp→ws {} bytes ← {}", peer, n, source);
  }
}

}  // namespace tavrik_wsbridge::bridge
