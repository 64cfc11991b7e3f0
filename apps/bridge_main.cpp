// tavrik-wsbridge: parse, configure, bind, run on --threads threads until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "config.hpp"
#include "log.hpp"

namespace asio = boost::asio;
using namespace tavrik_wsbridge;

namespace {

Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& runtime,
                                              const asio::ip::tcp::endpoint& address) {
  asio::ip::tcp::acceptor listener(runtime);
  boost::system::error_code ec;
  listener.open(address.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(address, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error(ec.message()).context(fmt::format("bind {}", address)));
  return listener;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  auto cli = config::parse_command_line(std::span<const char* const>(argv, argc));
  if (!cli) {
    std::fputs(cli.error().out.c_str(), stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    return cli.error().code;
  }
  log::init_for_program();
  auto config = config::Config::from_cli(std::move(*cli));
  if (!config) {
    fmt::print(stderr, "Error: {:#}\n", config.error());
    return 1;
  }

  const int threads = static_cast<int>(config->threads);
  asio::io_context runtime(threads);
  auto listener = bind_listener(runtime, config->listen);
  if (!listener) {
    fmt::print(stderr, "Error: {:#}\n", listener.error());
    return 1;
  }

  asio::signal_set signals(runtime, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log::bridge().info("received signal {}; shutting down", signal);
    runtime.stop();
  });
  int exit_code = 0;
  asio::co_spawn(runtime, bridge::accept_loop(std::move(*listener), *config),
                 [&](std::exception_ptr, Result<void> outcome) {
                   if (outcome) return;
                   fmt::print(stderr, "Error: {:#}\n", outcome.error());
                   exit_code = 1;
                   runtime.stop();
                 });
  // The calling thread is one of the workers. runtime.stop() (a signal, or the accept loop
  // failing) returns every run(); the workers are joined before exit_code is read.
  std::vector<std::thread> workers;
  try {
    workers.reserve(static_cast<std::size_t>(threads - 1));
    for (int i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::system_error& e) {
    runtime.stop();
    for (auto& worker : workers) worker.join();
    fmt::print(stderr, "Error: start {} worker threads: {}\n", threads, e.what());
    return 1;
  }
  runtime.run();
  for (auto& worker : workers) worker.join();
  return exit_code;
}
