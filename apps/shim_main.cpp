// tavrik-wsshim: configure (every refused value a usage error, before anything is bound), bind
// the two local sockets, connect and handshake with the bridge, relay until the relay ends or
// SIGINT/SIGTERM. SIGHUP is logged and otherwise ignored: nothing of a running shim can change.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cli.hpp"
#include "log.hpp"
#include "shim/client.hpp"
#include "shim/config.hpp"
#include "shim/relay.hpp"
#include "shim/startup.hpp"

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
  std::optional<std::string> token_from_environment;
  if (const char* value = std::getenv(shim::TOKEN_VARIABLE)) token_from_environment = value;
  auto config =
      shim::configure(std::span<const char* const>(argv, argc), std::move(token_from_environment));
  if (!config) return cli::report(config.error());
  log::init_for_program(log::shim());
  const std::string shown_url = log::redacted_url(config->bridge_url);
  if (shown_url != config->bridge_url) {
    log::shim().warn(
        "the --bridge URL carries a connect token, which other users of this machine can read "
        "in the process list: give it in --token-file or {} instead",
        shim::TOKEN_VARIABLE);
  }

  asio::io_context runtime(1);
  auto login = bind_udp(runtime, udp::endpoint(config->listen_ip, config->listen_login_port));
  auto world = login
                   ? bind_udp(runtime, udp::endpoint(config->listen_ip, config->listen_world_port))
                   : Result<shim::UdpSocket>(std::unexpected(login.error()));
  if (!world) {
    log::flush();
    fmt::print(stderr, "Error: {:#}\n", world.error());
    return 1;
  }
  log::shim().info("listening on udp {} (login) and {} (world); bridge {}",
                   (*login)->local_endpoint(), (*world)->local_endpoint(), shown_url);

  int exit_code = 0;
  asio::signal_set signals(runtime, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log::shim().info("received signal {}; shutting down", signal);
    runtime.stop();
  });
  asio::signal_set hangups(runtime, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> on_hangup =
      [&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        log::shim().info(
            "received signal {} (SIGHUP): a running shim has nothing to reload; restart it to "
            "apply a changed configuration",
            signal);
        hangups.async_wait(on_hangup);
      };
  hangups.async_wait(on_hangup);
  asio::co_spawn(runtime, connect_and_relay(*config, std::move(*login), std::move(*world)),
                 [&](std::exception_ptr thrown, Result<void> outcome) {
                   if (thrown) {
                     log::flush();
                     fmt::print(stderr, "Error: relay stopped by an unexpected exception\n");
                     exit_code = 1;
                   } else if (!outcome) {
                     log::flush();
                     fmt::print(stderr, "Error: {:#}\n", outcome.error());
                     exit_code = 1;
                   }
                   runtime.stop();
                 });
  runtime.run();
  return exit_code;
}
