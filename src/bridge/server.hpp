// The bridge program's run loop: the accept loop on a bound listener, the worker threads, and
// SIGINT/SIGTERM, until a signal stops it or the accept loop fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "bridge/config.hpp"
#include "bridge/session.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// Rereads, on each signal `signal` delivers until it is cancelled, what can change without a
// restart: the access controls (`Services::access`) and the certificate, when there is one. A
// part that fails to reload keeps what it had and logs an Error with the reason.
boost::asio::awaitable<void> reload_on_signal(boost::asio::signal_set& signal, Services services);

// Runs `runtime` on config.listener.threads threads, the calling one among them, with the
// admin listener when configured, until SIGINT stops it at once, SIGTERM's drain has ended
// (success), or the accept loop fails or throws (its error). SIGTERM stops accepting and lets
// open connections relay for up to config.listener.drain_timeout, then closes them as going
// away; a second SIGTERM, or SIGINT, stops at once. Every thread is joined before it returns.
Result<void> serve(boost::asio::io_context& runtime, net::TcpAcceptor listener, Config config,
                   Services services = {});

}  // namespace tavrik_wsbridge::bridge
