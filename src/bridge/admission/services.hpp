// What every connection uses beside its configuration, whatever its transport: shared by all
// of them, set up by the program's run loop.
#pragma once

#include <memory>

#include "bridge/admission/access.hpp"
#include "bridge/connection/connection_table.hpp"
#include "bridge/connection/events.hpp"
#include "net/resolver.hpp"
#include "net/server_certificate.hpp"

namespace tavrik_wsbridge::bridge {

// What connections use beside their configuration; shared by every connection.
struct Services {
  std::shared_ptr<Events> events = no_events();
  std::shared_ptr<net::Resolver> resolver = net::system_resolver();
  // Loaded from the configuration by the accept loop when not given.
  std::shared_ptr<Access> access;
  // The listener's certificate when it speaks wss://; loaded like `access`.
  std::shared_ptr<net::ServerCertificate> certificate;
  // The open connections, for the admin endpoints and the drain.
  std::shared_ptr<ConnectionTable> connections = std::make_shared<ConnectionTable>();
  // Set by SIGTERM: from then on no handshake is admitted.
  std::shared_ptr<DrainState> drain = std::make_shared<DrainState>();
  // When set, the lookups of the --allow rules' host names, at start and on SIGHUP: a budget
  // of their own, so that clients' lookups never hold a reload back.
  std::shared_ptr<net::Resolver> rules_lookups = nullptr;

  // What the --allow rules' names are looked up with.
  [[nodiscard]] net::Resolver& rules_resolver() const {
    return rules_lookups ? *rules_lookups : *resolver;
  }
};

}  // namespace tavrik_wsbridge::bridge
