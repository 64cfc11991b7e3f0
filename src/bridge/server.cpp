#include "bridge/server.hpp"

#include <fmt/format.h>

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

namespace {

// One reload: the configuration read again (when there is a reader), then everything it
// changes loaded before anything is used, the certificate first as it is the only part that
// can be held back unused.
asio::awaitable<void> reload(Services& services, const ConfigReader& reread,
                             const Config& running) {
  std::optional<Config> fresh;
  if (reread) {
    auto read = reread();
    if (!read) {
      log::bridge().error("reload failed, the previous settings stay: {:#}", read.error());
      co_return;
    }
    fresh = std::move(*read);
  }
  std::optional<ServerCertificate::Loaded> certificate;
  if (services.certificate) {
    // TLS is turned on or off only at a start; without files in the configuration now, the
    // ones in use are read again.
    auto files =
        fresh && fresh->listener.tls ? *fresh->listener.tls : services.certificate->files();
    auto loaded = ServerCertificate::prepare(std::move(files));
    if (!loaded) {
      log::bridge().error("TLS certificate reload failed, the previous certificate stays: {:#}",
                          loaded.error());
      co_return;
    }
    certificate = std::move(*loaded);
  }
  Result<void> access;
  if (fresh) {
    access = co_await services.access->reload(*fresh, *services.resolver);
  } else {
    access = co_await services.access->reload(*services.resolver);
  }
  if (!access) {
    log::bridge().error("reload failed, the previous settings stay: {:#}", access.error());
    co_return;
  }
  log::bridge().info("reloaded the destination policy and the token key");
  if (certificate) {
    services.certificate->use(std::move(*certificate));
    log::bridge().info("reloaded the TLS certificate from {}",
                       services.certificate->files().certificate.string());
  }
  if (fresh) {
    if (const auto waiting = restart_needed(running, *fresh); !waiting.empty()) {
      log::bridge().warn("changed in the configuration, applied at the next start: {}",
                         fmt::join(waiting, ", "));
    }
  }
}

}  // namespace

asio::awaitable<void> reload_on_signal(asio::signal_set& signal, Services services,
                                       ConfigReader reread, Config running) {
  for (;;) {
    auto [ec, number] = co_await signal.async_wait(net::as_result);
    if (ec) co_return;
    log::bridge().info("received signal {}; reloading", number);
    co_await reload(services, reread, running);
  }
}

Result<void> serve(asio::io_context& runtime, net::TcpAcceptor listener, Config config,
                   Services services, ConfigReader reread) {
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
    asio::co_spawn(runtime, reload_on_signal(reload_signal, shared, reread, settings),
                   asio::detached);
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
