// The bridge program's run loop: the accept loop on a bound listener, the admin listener, the
// worker contexts, and the signals: SIGTERM drains, SIGINT stops, SIGHUP reloads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>

#include "bridge/config.hpp"
#include "bridge/ws/session.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "net/context_pool.hpp"

namespace tavrik_wsbridge::bridge {

class WebTransportListener;

// Reads the configuration's sources again (the command line and its --config file).
using ConfigReader = std::function<Result<Config>()>;

// Reloads, on each signal `signal` delivers until it is cancelled, what can change without a
// restart: the access controls (`Services::access`: destination rules, token key, allowed
// origins) and the certificate, when there is one. With `reread`, from the configuration it
// reads, else from the same settings as before. Either everything loads and is used from then
// on, or an Error names the reason and every previous setting stays. Options that only a
// restart applies and that differ from `running` (the configuration the program started
// with) are named in a Warning. `webtransport`, when set, takes the certificate too.
boost::asio::awaitable<void> reload_on_signal(boost::asio::signal_set& signal, Services services,
                                              ConfigReader reread = {}, Config running = {},
                                              WebTransportListener* webtransport = nullptr);

// Runs `runtime` on the calling thread and `workers` on theirs, with the admin listener when
// configured, until SIGINT stops it at once, SIGTERM's drain has ended (success), or the accept
// loop fails or throws (its error). Connections are handed to the calling thread and the
// workers in turn, and each stays on its thread; the accept loop, the signals, the admin
// listener and name lookups run on `runtime`. SIGTERM stops accepting and lets open connections
// relay for up to config.listener.drain_timeout, then closes them as going away; a second
// SIGTERM, or SIGINT, stops at once. SIGHUP reloads (reload_on_signal) from what `reread` reads.
// The service manager hears READY=1 once the bridge listens and STOPPING=1 when it drains. The
// workers are stopped, their threads joined and their pending work destroyed before it returns.
Result<void> serve(boost::asio::io_context& runtime, net::ContextPool& workers,
                   net::TcpAcceptor listener, Config config, Services services = {},
                   ConfigReader reread = {});

}  // namespace tavrik_wsbridge::bridge
