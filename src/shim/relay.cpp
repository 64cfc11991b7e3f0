#include "shim/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"
#include "net/race.hpp"
#include "protocol/frame.hpp"

namespace tavrik_wsbridge::shim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;

namespace {

// Takes one datagram off `socket` if one is waiting and forwards it; false when none was.
asio::awaitable<Result<bool>> forward_one(WsClient& ws, net::UdpSocket& socket,
                                          std::span<std::uint8_t> buffer, std::uint16_t port,
                                          const char* recv_context, ClientAddress& client) {
  udp::endpoint sender;
  boost::system::error_code ec;
  // The frame is built in place: the datagram lands behind room for the port, so relaying
  // it neither allocates nor copies. Datagrams over MAX_PACKET_BYTES arrive cut to it, as
  // the relay intends.
  const auto datagram = buffer.subspan(protocol::PORT_BYTES, protocol::MAX_PACKET_BYTES);
  const std::size_t n = socket.receive_from(asio::buffer(datagram), sender, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return false;
  if (ec) co_return std::unexpected(net::error_of(ec).context(recv_context));

  // Recorded before the frame leaves, so the answer to it always finds the address.
  *client = sender;
  auto framed = protocol::encode_frame_in_place(port, buffer, n);
  if (!framed) {
    co_return std::unexpected(std::move(framed.error()).context("encode ws frame from udp"));
  }
  if (auto [send_ec, sent] = co_await ws.async_write(asio::buffer(*framed), net::as_result);
      send_ec) {
    co_return std::unexpected(net::error_of(send_ec).context("ws send"));
  }
  log::shim().trace("udp→ws {} bytes ← {} via :{}", n, sender, port);
  co_return true;
}

// "code 1001 (going away), reason \"the bridge is shutting down\"": what the bridge's close
// frame said, its reason escaped (the bridge chose it).
std::string described(const websocket::close_reason& reason) {
  using code = websocket::close_code;
  if (reason.code == code::none) return "no code";
  using Name = std::pair<std::uint16_t, const char*>;
  static constexpr Name names[] = {
      {code::normal, "normal"},
      {code::going_away, "going away"},
      {code::protocol_error, "protocol error"},
      {code::unknown_data, "unsupported data"},
      {code::bad_payload, "invalid payload"},
      {code::policy_error, "policy violation"},
      {code::too_big, "message too big"},
      {code::internal_error, "internal error"},
      {code::service_restart, "service restart"},
      {code::try_again_later, "try again later"},
  };
  const auto named = std::ranges::find(names, reason.code, &Name::first);
  std::string text = fmt::format("code {}", reason.code);
  if (named != std::ranges::end(names)) text += fmt::format(" ({})", named->second);
  if (!reason.reason.empty()) {
    text +=
        fmt::format(", reason \"{}\"",
                    log::printable(std::string_view(reason.reason.data(), reason.reason.size())));
  }
  return text;
}

}  // namespace

asio::awaitable<Result<void>> run_with_sockets(Config config, WsClient ws, UdpSocket login,
                                               UdpSocket world,
                                               net::Clock::duration closing_grace) {
  const auto client = std::make_shared<std::optional<udp::endpoint>>();
  const AcePorts ports{config.ace_login_port, config.ace_world_port};
  // Every way a closing handshake can begin is bounded: the bridge's close frame (the watch),
  // a frame the read refuses and answers with a close (the stream's teardown), a close of the
  // shim's own (Beast's timer).
  const net::CloseWatch watch(ws, closing_grace);
  ws.next_layer().closing_grace(closing_grace);
  net::bound_own_close(ws, closing_grace);
  ws.binary(true);
  auto ws_to_udp = forward_ws_to_udp(ws, watch, login, world, client, ports);
  auto udp_to_ws = forward_udp_to_ws(ws, login, world, client, ports);
  const auto executor = co_await asio::this_coro::executor;
  auto ended = co_await net::first_to_end(executor, std::move(ws_to_udp), std::move(udp_to_ws));
  auto [winner, outcome] = net::settle(std::move(ended));
  log::shim().debug("{} half exited: {}", winner == 0 ? "ws→udp" : "udp→ws",
                    net::render_outcome(outcome));
  co_return std::move(outcome);
}

asio::awaitable<Result<void>> forward_udp_to_ws(WsClient& ws, UdpSocket login, UdpSocket world,
                                                ClientAddress client, AcePorts ports) {
  using namespace asio::experimental::awaitable_operators;
  // Readiness is awaited on both sockets, and datagrams are then taken without blocking, one
  // per ready socket per round: a socket that loses a race keeps its datagram queued, so
  // nothing received is ever dropped. The round's first socket alternates, so neither
  // starves the other.
  // One frame buffer per socket: the port, then room for the largest datagram.
  std::vector<std::uint8_t> login_buffer(protocol::PORT_BYTES + protocol::MAX_PACKET_BYTES);
  std::vector<std::uint8_t> world_buffer(protocol::PORT_BYTES + protocol::MAX_PACKET_BYTES);
  login->non_blocking(true);
  world->non_blocking(true);
  bool login_first = true;
  for (;;) {
    bool forwarded_any = false;
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_login = (turn == 0) == login_first;
      auto forwarded = is_login ? co_await forward_one(ws, *login, login_buffer, ports.login,
                                                       "udp recv login", client)
                                : co_await forward_one(ws, *world, world_buffer, ports.world,
                                                       "udp recv world", client);
      if (!forwarded) co_return std::unexpected(forwarded.error());
      forwarded_any = forwarded_any || *forwarded;
    }
    login_first = !login_first;
    if (forwarded_any) continue;

    auto ready = co_await (login->async_wait(udp::socket::wait_read, net::as_result) ||
                           world->async_wait(udp::socket::wait_read, net::as_result));
    const auto [ec] = ready.index() == 0 ? std::get<0>(ready) : std::get<1>(ready);
    if (ec) {
      co_return std::unexpected(
          net::error_of(ec).context(ready.index() == 0 ? "udp recv login" : "udp recv world"));
    }
  }
}

asio::awaitable<Result<void>> forward_ws_to_udp(WsClient& ws,
                                                const net::CloseWatch<WsClient>& watch,
                                                UdpSocket login, UdpSocket world,
                                                ClientAddress client, AcePorts ports) {
  auto& logger = log::shim();
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, net::as_result);
    // A read that ends after the bridge's close frame is the end of the closing handshake,
    // whether the bridge then closed the connection or the grace period ran out.
    switch (net::ws_read_end(ec, watch.close_seen())) {
      case net::ReadEnd::message:
        break;
      case net::ReadEnd::closed:
        logger.debug("ws closed by peer");
        logger.info("bridge closed the connection: {}", described(ws.reason()));
        co_return Result<void>{};
      case net::ReadEnd::ended:
        logger.info("bridge closed the connection without a closing handshake");
        co_return Result<void>{};
      case net::ReadEnd::failed:
        co_return std::unexpected(net::error_of(ec).context("ws read"));
    }
    // Pings and pongs never get here: Beast answers them inside the read.
    if (!ws.got_binary()) co_return error::fail("non-binary ws frame is not part of the protocol");

    const auto data = buffer.data();
    auto decoded = protocol::decode_frame(
        std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()).context("decode ws frame"));
    const std::uint16_t port = decoded->port;
    net::UdpSocket* out = nullptr;
    if (port == ports.login) {
      out = login.get();
    } else if (port == ports.world) {
      out = world.get();
    } else {
      co_return error::fail("ws frame source port {} not on allowlist (login={}, world={})", port,
                            ports.login, ports.world);
    }
    const std::optional<udp::endpoint> destination = *client;
    if (!destination) {
      logger.warn("dropping ws frame port={} ({} bytes): no tavrik udp source seen yet", port,
                  decoded->payload.size());
      continue;
    }
    auto [send_ec, sent] =
        co_await out->async_send_to(asio::buffer(decoded->payload), *destination, net::as_result);
    if (send_ec) {
      co_return std::unexpected(net::error_of(send_ec).context(
          fmt::format("udp send_to {} via :{}", *destination, port)));
    }
    if (sent != decoded->payload.size()) {
      co_return error::fail("short udp write to {}: {}/{} bytes", *destination, sent,
                            decoded->payload.size());
    }
    logger.trace("ws→udp {} bytes → {} via :{}", sent, *destination, port);
  }
}

}  // namespace tavrik_wsbridge::shim
