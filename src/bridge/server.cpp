#include "bridge/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/listener.hpp"
#include "log.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;

asio::awaitable<void> reload_on_signal(asio::signal_set& signal, Services services) {
  for (;;) {
    auto [ec, number] = co_await signal.async_wait(net::as_result);
    if (ec) co_return;
    log::bridge().info("received signal {}; reloading", number);
    if (auto reloaded = co_await services.access->reload(*services.resolver); !reloaded) {
      log::bridge().error("reload failed, the previous settings stay: {:#}", reloaded.error());
    } else {
      log::bridge().info("reloaded the destination policy and the token key");
    }
    if (!services.certificate) continue;
    if (auto reloaded = services.certificate->reload(); !reloaded) {
      log::bridge().error("TLS certificate reload failed, the previous certificate stays: {:#}",
                          reloaded.error());
    } else {
      log::bridge().info("reloaded the TLS certificate from {}",
                         services.certificate->files().certificate.string());
    }
  }
}

Result<void> serve(asio::io_context& runtime, net::TcpAcceptor listener, Config config,
                   Services services) {
  const auto threads = static_cast<std::size_t>(std::max(1u, config.listener.threads));
  asio::signal_set signals(runtime, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log::bridge().info("received signal {}; shutting down", signal);
    runtime.stop();
  });

  // SIGHUP rereads what can change without a restart: the destination policy's host names, the
  // token key and the TLS certificate. New connections get the new settings; running ones keep
  // theirs.
  asio::signal_set reload_signal(runtime, SIGHUP);
  const auto run = [&](net::TcpAcceptor bound, Config settings,
                       Services shared) -> asio::awaitable<Result<void>> {
    if (auto loaded = co_await load_services(shared, settings); !loaded) {
      co_return std::unexpected(std::move(loaded.error()));
    }
    asio::co_spawn(runtime, reload_on_signal(reload_signal, shared), asio::detached);
    co_return co_await accept_loop(std::move(bound), std::move(settings), std::move(shared));
  };

  // Written by the accept loop's completion only, read after every thread has been joined.
  std::optional<Error> failure;
  asio::co_spawn(
      runtime, run(std::move(listener), std::move(config), std::move(services)),
      [&](std::exception_ptr thrown, Result<void> outcome) {
        if (thrown) {
          try {
            std::rethrow_exception(thrown);
          } catch (const std::exception& e) {
            failure = Error(e.what()).context("accept loop stopped by an exception");
          } catch (...) {
            failure = Error("unknown exception").context("accept loop stopped by an exception");
          }
        } else if (!outcome) {
          failure = outcome.error();
        } else {
          return;  // cancelled: the runtime is stopping anyway
        }
        signals.cancel();
        reload_signal.cancel();
        runtime.stop();
      });

  // runtime.stop() (a signal, or the accept loop failing) returns every run().
  std::vector<std::thread> workers;
  try {
    workers.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::system_error& e) {
    runtime.stop();
    for (auto& worker : workers) worker.join();
    return error::fail("start {} worker threads: {}", threads, e.what());
  }
  runtime.run();
  for (auto& worker : workers) worker.join();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tavrik_wsbridge::bridge
