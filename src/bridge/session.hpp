// One connection's life from its transport's first byte to its end: the WebSocket upgrade,
// the first message, the reply or the refusal, the relay socket, the relay. Written once for
// any transport stream; instantiated in session.cpp for the transports the bridge serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "bridge/access.hpp"
#include "bridge/admission.hpp"
#include "bridge/certificate.hpp"
#include "bridge/config.hpp"
#include "bridge/connection_table.hpp"
#include "bridge/events.hpp"
#include "bridge/limits.hpp"
#include "bridge/relay.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// What sessions use beside their configuration; shared by every connection.
struct Services {
  std::shared_ptr<Events> events = no_events();
  std::shared_ptr<Resolver> resolver = system_resolver();
  // Loaded from the configuration by the accept loop when not given.
  std::shared_ptr<Access> access;
  // The listener's certificate when it speaks wss://; loaded like `access`.
  std::shared_ptr<ServerCertificate> certificate;
  // The open connections, for the admin endpoints and the drain.
  std::shared_ptr<ConnectionTable> connections = std::make_shared<ConnectionTable>();
  // Set by SIGTERM: from then on no handshake is admitted.
  std::shared_ptr<DrainState> drain = std::make_shared<DrainState>();
  // When set, the lookups of the --allow rules' host names, at start and on SIGHUP: a budget
  // of their own, so that clients' lookups never hold a reload back.
  std::shared_ptr<Resolver> rules_lookups = nullptr;

  // What the --allow rules' names are looked up with.
  [[nodiscard]] Resolver& rules_resolver() const {
    return rules_lookups ? *rules_lookups : *resolver;
  }
};

// One connection from its first byte (a PROXY header, the TLS handshake, the WebSocket
// upgrade) to its end; an error carries its context chain. `peer` becomes the client a trusted
// proxy names; `slot` counts the connection among the open ones (and says when that is over a
// limit); `entry` is its place among the open connections; `how` tells how it ended, for the
// observer. Everything up to the route is bounded by the handshake time limit.
template <class Transport>
boost::asio::awaitable<Result<void>> handle_connection(
    Transport transport, Peer& peer, const Config& config, const Services& services,
    ConnectionLimits::Slot& slot, const ConnectionTable::Entry& entry, End& how);

// The connection task: handle_connection, then its end logged once ("connection closed", or
// "connection ended: " and the error's chain) and reported to the observer.
template <class Transport>
boost::asio::awaitable<void> run_connection(Transport transport,
                                            boost::asio::ip::tcp::endpoint peer,
                                            std::shared_ptr<const Config> config,
                                            Services services);

extern template boost::asio::awaitable<void> run_connection(net::TcpSocket,
                                                            boost::asio::ip::tcp::endpoint,
                                                            std::shared_ptr<const Config>,
                                                            Services);
extern template boost::asio::awaitable<void> run_connection(net::TlsStream,
                                                            boost::asio::ip::tcp::endpoint,
                                                            std::shared_ptr<const Config>,
                                                            Services);

}  // namespace tavrik_wsbridge::bridge
