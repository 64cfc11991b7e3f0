// tavrik-wsshim: parse, configure, bind the two local sockets, connect and handshake with the
// bridge, relay until the relay ends or SIGINT/SIGTERM.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <span>

#include "cli.hpp"
#include "log.hpp"
#include "shim/client.hpp"
#include "shim/config.hpp"
#include "shim/relay.hpp"

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace tavrik_wsbridge;

namespace {

// How long connecting to the bridge and waiting for its handshake reply may take.
constexpr std::chrono::seconds CONNECT_LIMIT{10};

Result<shim::UdpSocket> bind_udp(asio::io_context& runtime, const udp::endpoint& address) {
  auto socket = std::make_shared<net::UdpSocket>(runtime.get_executor());
  boost::system::error_code ec;
  socket->open(address.protocol(), ec);
  if (!ec) socket->bind(address, ec);
  if (ec) return std::unexpected(net::error_of(ec).context(fmt::format("bind udp {}", address)));
  return socket;
}

asio::awaitable<Result<void>> connect_and_relay(shim::Config config, shim::UdpSocket login,
                                                shim::UdpSocket world) {
  auto ws = co_await shim::connect_to_bridge(config, CONNECT_LIMIT);
  if (!ws) co_return std::unexpected(ws.error());
  co_return co_await shim::run_with_sockets(std::move(config), std::move(*ws), std::move(login),
                                            std::move(world));
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  auto cli = shim::parse_command_line(std::span<const char* const>(argv, argc));
  if (!cli) return cli::report(cli.error());
  log::init_for_program();
  auto config = shim::Config::from_cli(std::move(*cli));
  if (!config) {
    fmt::print(stderr, "Error: {:#}\n", config.error());
    return 1;
  }

  asio::io_context runtime(1);
  auto login = bind_udp(runtime, udp::endpoint(config->listen_ip, config->listen_login_port));
  auto world = login
                   ? bind_udp(runtime, udp::endpoint(config->listen_ip, config->listen_world_port))
                   : Result<shim::UdpSocket>(std::unexpected(login.error()));
  if (!world) {
    fmt::print(stderr, "Error: {:#}\n", world.error());
    return 1;
  }
  log::shim().info("listening on udp {} (login) and {} (world); bridge {}",
                   (*login)->local_endpoint(), (*world)->local_endpoint(), config->bridge_url);

  int exit_code = 0;
  asio::signal_set signals(runtime, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log::shim().info("received signal {}; shutting down", signal);
    runtime.stop();
  });
  asio::co_spawn(runtime, connect_and_relay(*config, std::move(*login), std::move(*world)),
                 [&](std::exception_ptr thrown, Result<void> outcome) {
                   if (thrown) {
                     fmt::print(stderr, "Error: relay stopped by an unexpected exception\n");
                     exit_code = 1;
                   } else if (!outcome) {
                     fmt::print(stderr, "Error: {:#}\n", outcome.error());
                     exit_code = 1;
                   } else {
                     log::shim().info("bridge closed the connection");
                   }
                   runtime.stop();
                 });
  runtime.run();
  return exit_code;
}
