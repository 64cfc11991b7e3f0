#include "bridge/ws/listener.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "bridge/connection/events.hpp"
#include "log.hpp"
#include "net/accept.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Result<void>> load_services(Services& services, const Config& config) {
  if (!services.access) {
    auto access = co_await Access::load(config, services.rules_resolver());
    if (!access) co_return std::unexpected(std::move(access.error()));
    services.access = std::move(*access);
  }
  if (config.listener.tls && !services.certificate) {
    auto certificate = net::ServerCertificate::load(*config.listener.tls);
    if (!certificate) co_return std::unexpected(std::move(certificate.error()));
    services.certificate = std::move(*certificate);
  }
  co_return Result<void>{};
}

Result<net::TcpAcceptor> bind_listener(asio::io_context& runtime, const tcp::endpoint& address) {
  net::TcpAcceptor listener(runtime.get_executor());
  boost::system::error_code ec;
  listener.open(address.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(address, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(net::error_of(ec).context(fmt::format("bind {}", address)));
  return listener;
}

asio::awaitable<Result<void>> accept_loop(net::TcpAcceptor listener, Config config,
                                          Services services,
                                          std::vector<asio::any_io_executor> connection_executors) {
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(net::error_of(ec));
  // Every datagram is one small message: Nagle's algorithm would hold one back behind the
  // client's delayed acknowledgement of the one before. Set on the listener, the option comes
  // with every connection it accepts (Linux copies it), without a system call each.
  listener.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(net::error_of(ec).context("set TCP_NODELAY on the listener"));
  if (auto loaded = co_await load_services(services, config); !loaded) {
    co_return std::unexpected(std::move(loaded.error()));
  }
  log::bridge().info(
      "listening on {}://{}  (per-connection routing; default world-port offset = {:+})",
      services.certificate ? "wss" : "ws", local, config.admission.default_world_port_offset);

  const auto shared = std::make_shared<const Config>(std::move(config));
  // Connections run where they are handed, in turn; with none named, on the listener's own
  // executor, whatever executor the loop itself runs on.
  const auto executor = listener.get_executor();
  if (connection_executors.empty()) connection_executors.push_back(executor);
  std::size_t next = 0;
  for (;;) {
    // Accepted straight into a socket of the executor the connection will live on: each
    // context runs on one thread, so no strand is needed.
    net::TcpSocket stream(connection_executors[next]);
    next = (next + 1) % connection_executors.size();
    tcp::endpoint peer;
    auto [accept_ec] = co_await listener.async_accept(stream, peer, net::as_result);
    if (co_await net::cancelled()) co_return Result<void>{};  // the caller stopped the loop
    if (accept_ec) {
      log::bridge().warn("accept failed: {}", accept_ec.message());
      services.events->accept_failed(accept_ec);
      co_await net::back_off_after(accept_ec);
      if (co_await net::cancelled()) co_return Result<void>{};
      continue;
    }
    Peer client(peer.address(), peer.port(), services.certificate ? Transport::wss : Transport::ws);
    services.events->accepted(client);
    const auto connection_executor = stream.get_executor();
    if (services.certificate) {
      // The stream takes its own reference to the context's OpenSSL object: the connection
      // keeps the certificate it was accepted with through any reload.
      net::TlsStream tls(std::move(stream), *services.certificate->context());
      asio::co_spawn(connection_executor,
                     run_connection(std::move(tls), std::move(client), shared, services),
                     asio::detached);
    } else {
      asio::co_spawn(connection_executor,
                     run_connection(std::move(stream), std::move(client), shared, services),
                     asio::detached);
    }
  }
}

}  // namespace tavrik_wsbridge::bridge
