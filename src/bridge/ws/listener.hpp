// The listener: accept, spawn the connection's task, accept again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <vector>

#include "bridge/admission/options.hpp"
#include "bridge/ws/session.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// Loads what `services` lacks from `config`: the access controls, and the certificate of a
// wss:// listener.
boost::asio::awaitable<Result<void>> load_services(Services& services, const Config& config);

// A listener bound to `address` (address reuse on, the system's largest backlog).
Result<net::TcpAcceptor> bind_listener(boost::asio::io_context& runtime,
                                       const boost::asio::ip::tcp::endpoint& address);

// Accepts connections on a bound listener until cancelled, one detached task per connection,
// handed to `connection_executors` in turn (none: the listener's own executor). Each of those
// must run on one thread at a time: a connection's steps are not made sequential otherwise.
// After an accept fails for want of descriptors or memory it waits a moment before the next.
// Loads the access controls (and the certificate of a wss:// listener) from `config` unless
// `services` holds them. Fails when the listener's address cannot be read or the access
// controls cannot be loaded.
boost::asio::awaitable<Result<void>> accept_loop(
    net::TcpAcceptor listener, Config config, Services services = {},
    std::vector<boost::asio::any_io_executor> connection_executors = {});

}  // namespace tavrik_wsbridge::bridge
