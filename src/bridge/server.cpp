#include "bridge/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "bridge/ops/admin.hpp"
#include "bridge/ops/metrics.hpp"
#include "bridge/webtransport/wt_listener.hpp"
#include "bridge/ws/listener.hpp"
#include "log.hpp"
#include "net/close_watch.hpp"
#include "sys/systemd_notify.hpp"
#include "texts.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;

namespace {

// One reload, in two parts applied independently: the certificate (a renewal must be served
// even when a rule's host name cannot be resolved just now), and the admission settings (the
// --allow rules, the token key, the allowed origins), which are applied together or not at
// all, since each of them alone can open what the others close. A configuration that cannot be
// read changes neither. True when everything was applied.
asio::awaitable<bool> reload(Services& services, const ConfigReader& reread, const Config& running,
                             WebTransportListener* webtransport) {
  std::optional<Config> fresh;
  if (reread) {
    auto read = reread();
    if (!read) {
      log::bridge().error("reload failed, the previous settings stay: {:#}", read.error());
      co_return false;
    }
    fresh = std::move(*read);
  }
  bool applied = true;
  if (services.certificate) {
    // TLS is turned on or off only at a start; without files in the configuration now, the
    // ones in use are read again.
    auto files =
        fresh && fresh->listener.tls ? *fresh->listener.tls : services.certificate->files();
    auto loaded = net::ServerCertificate::prepare(std::move(files));
    if (!loaded) {
      log::bridge().error("TLS certificate reload failed, the previous certificate stays: {:#}",
                          loaded.error());
      applied = false;
    } else {
      services.certificate->use(std::move(*loaded));
      log::bridge().info("reloaded the TLS certificate from {}",
                         services.certificate->files().certificate.string());
      if (webtransport) {
        // The QUIC listener reads the same files with its own TLS library.
        if (auto reloaded = webtransport->reload_certificate(services.certificate->files());
            !reloaded) {
          log::bridge().error(
              "WebTransport certificate reload failed, the previous certificate stays: {:#}",
              reloaded.error());
          applied = false;
        }
      }
    }
  }
  net::Resolver& resolver = services.rules_resolver();
  Result<void> access;
  if (fresh) {
    access = co_await services.access->reload(*fresh, resolver);
  } else {
    access = co_await services.access->reload(resolver);
  }
  if (!access) {
    log::bridge().error("reload failed, the previous settings stay: {:#}", access.error());
    applied = false;
  } else {
    log::bridge().info("reloaded the admission settings: {}", services.access->settings());
  }
  if (fresh) {
    if (const auto waiting = restart_needed(running, *fresh); !waiting.empty()) {
      log::bridge().warn("changed in the configuration, applied at the next start: {}",
                         fmt::join(waiting, ", "));
    }
  }
  co_return applied;
}

}  // namespace

asio::awaitable<void> reload_on_signal(asio::signal_set& signal, Services services,
                                       ConfigReader reread, Config running,
                                       WebTransportListener* webtransport) {
  for (;;) {
    auto [ec, number] = co_await signal.async_wait(net::as_result);
    if (ec) co_return;
    log::bridge().info("received signal {}; reloading", number);
    // The service manager shows the bridge as reloading until READY=1; the status line says
    // how the reload ended.
    sys::notify_service_manager(sys::reloading_notice());
    const bool applied = co_await reload(services, reread, running, webtransport);
    services.events->reloaded(applied);
    sys::notify_service_manager(applied ? "READY=1\nSTATUS=reload applied"
                                        : "READY=1\nSTATUS=reload failed; see the log");
  }
}

namespace {

// What the drain waits on: the end of the last connection, told from whichever thread it ends
// on, and the clock.
struct DrainWait {
  explicit DrainWait(const asio::any_io_executor& executor)
      : timer(executor, net::Clock::time_point::max()) {}
  net::Timer timer;
  bool empty = false;
};

// Waits until every connection has ended or `until` has passed; true when they have ended.
asio::awaitable<bool> connections_end(DrainWait& wait, net::Clock::time_point until) {
  while (!wait.empty && net::Clock::now() < until) {
    wait.timer.expires_at(until);
    co_await wait.timer.async_wait(net::as_result);
  }
  co_return wait.empty;
}

// The drain after SIGTERM: open connections relay on for up to `timeout` (a line a minute says
// how many remain), are then asked to go away (close code 1001), and once the last one has
// ended the runtime stops. The accept loop has already been stopped. Runs on `control`.
asio::awaitable<void> drain(asio::io_context& runtime, ConnectionTable& connections,
                            net::Clock::duration timeout, asio::any_io_executor control) {
  const auto wait = std::make_shared<DrainWait>(control);
  connections.when_empty([wait, control] {
    asio::post(control, [wait] {
      wait->empty = true;
      wait->timer.cancel();
    });
  });
  const auto deadline = net::Clock::now() + timeout;
  auto next_report = net::Clock::now() + std::chrono::minutes(1);
  while (!co_await connections_end(*wait, std::min(deadline, next_report))) {
    if (net::Clock::now() >= deadline) break;
    log::bridge().info("draining: {} connections still open, {} s left", connections.size(),
                       texts::whole_seconds(deadline - net::Clock::now()));
    next_report += std::chrono::minutes(1);
  }
  if (!wait->empty) {
    log::bridge().info("drain timeout after {} s: closing {} connections (going away)",
                       texts::whole_seconds(timeout), connections.size());
    connections.ask_to_go_away();
    // Each closing handshake is bounded by the closing grace; a connection still shaking hands
    // by its handshake time limit, which may be off: the wait is bounded here too.
    const auto bound = net::Clock::now() + net::CLOSING_GRACE + std::chrono::seconds(1);
    if (!co_await connections_end(*wait, bound)) {
      log::bridge().warn("drain: {} connections did not end in time; stopping anyway",
                         connections.size());
    }
  }
  connections.when_empty({});
  log::bridge().info("drain complete; shutting down");
  runtime.stop();
}

}  // namespace

Result<void> serve(asio::io_context& runtime, net::ContextPool& workers, net::TcpAcceptor listener,
                   Config config, Services services, ConfigReader reread) {
  // Signals, the accept loop and the drain run on one strand: SIGTERM stops the accept loop by
  // its cancellation slot, which must be touched on the loop's own executor.
  const asio::any_io_executor control = asio::make_strand(runtime);
  asio::cancellation_signal stop_accepting;
  const auto drain_state = services.drain;

  std::optional<net::TcpAcceptor> admin_listener;
  std::shared_ptr<Metrics> metrics;
  if (config.listener.admin_listen) {
    auto bound = bind_listener(runtime, *config.listener.admin_listen);
    if (!bound) return std::unexpected(std::move(bound.error()).context("admin listener"));
    admin_listener.emplace(std::move(*bound));
    metrics = std::make_shared<Metrics>();
    services.events = services.events == no_events() ? metrics : both(services.events, metrics);
  }

  // SIGTERM drains, then stops; SIGINT, or a second SIGTERM, stops at once.
  asio::signal_set signals(runtime, SIGINT, SIGTERM);
  bool draining = false;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        if (signal != SIGTERM || draining) {
          log::bridge().info("received signal {}; shutting down", signal);
          runtime.stop();
          return;
        }
        draining = true;
        drain_state->start();
        sys::notify_service_manager("STOPPING=1");
        // The accept loop is told first: by the time the log says so, no new connection is
        // served.
        stop_accepting.emit(asio::cancellation_type::terminal);
        log::bridge().info(
            "received signal {}; draining: no new connections, the open ones ({}) relay for up "
            "to {} s",
            signal, services.connections->size(),
            texts::whole_seconds(config.listener.drain_timeout));
        asio::co_spawn(
            control, drain(runtime, *services.connections, config.listener.drain_timeout, control),
            asio::detached);
        signals.async_wait(asio::bind_executor(control, on_signal));
      };
  signals.async_wait(asio::bind_executor(control, on_signal));

  // Connections are handed in turn to the calling thread and to each of the workers.
  std::vector<asio::any_io_executor> connection_executors{runtime.get_executor()};
  for (std::size_t i = 0; i < workers.size(); ++i)
    connection_executors.emplace_back(workers.executor(i));

  // SIGHUP rereads what can change without a restart: the configuration (the command line and
  // its file), the destination policy's host names, the token key and the TLS certificate. New
  // connections get the new settings; running ones keep theirs.
  asio::signal_set reload_signal(runtime, SIGHUP);
  // On the first event loop, with the signals: see wt_listener.hpp.
  std::unique_ptr<WebTransportListener> webtransport;
  const auto run = [&](net::TcpAcceptor bound, Config settings,
                       Services shared) -> asio::awaitable<Result<void>> {
    // The drain stops the loop by cancelling it; the loop looks at that itself and ends as a
    // success, rather than an exception from the next co_await.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto loaded = co_await load_services(shared, settings); !loaded) {
      co_return std::unexpected(std::move(loaded.error()));
    }
    if (settings.listener.webtransport_listen) {
      auto opened = WebTransportListener::open(runtime.get_executor(),
                                               std::make_shared<const Config>(settings), shared);
      if (!opened) {
        co_return std::unexpected(std::move(opened.error()).context("WebTransport listener"));
      }
      webtransport = std::move(*opened);
      webtransport->start();
    }
    asio::co_spawn(runtime,
                   reload_on_signal(reload_signal, shared, reread, settings, webtransport.get()),
                   asio::detached);
    // Listening since bind_listener, and every service loaded: ready.
    sys::notify_service_manager("READY=1");
    co_return co_await accept_loop(std::move(bound), std::move(settings), std::move(shared),
                                   connection_executors);
  };

  if (admin_listener) {
    Admin admin{metrics, services.connections, drain_state};
    AdminLimits admin_limits;
    admin_limits.ipv6_prefix = config.limits.ipv6_client_prefix;
    asio::co_spawn(runtime, admin_loop(std::move(*admin_listener), std::move(admin), admin_limits),
                   asio::detached);
  }

  // Written by the accept loop's completion only, read after every thread has been joined.
  std::optional<Error> failure;
  asio::co_spawn(control, run(std::move(listener), config, services),
                 asio::bind_cancellation_slot(
                     stop_accepting.slot(), [&](std::exception_ptr thrown, Result<void> outcome) {
                       if (thrown) {
                         failure = error::from_exception(thrown).context(
                             "accept loop stopped by an exception");
                       } else if (!outcome) {
                         failure = outcome.error();
                       } else {
                         return;  // stopped: the runtime is stopping, or draining
                       }
                       signals.cancel();
                       reload_signal.cancel();
                       runtime.stop();
                     }));

  // runtime.stop() (a signal, the drain's end, or the accept loop failing) returns run(); the
  // workers stop after it. What is still open then ends with the process, as with one thread.
  if (auto started = workers.start(); !started) {
    runtime.stop();
    return std::unexpected(std::move(started.error()));
  }
  {
    const log::Gathering gathering(runtime);
    runtime.run();
  }
  workers.stop();
  if (webtransport) webtransport->stop();
  services.connections->when_empty({});
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tavrik_wsbridge::bridge
