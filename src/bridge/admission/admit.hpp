// Admission: whether a connection may have a route, and which, written once for every
// transport. A transport hands over what it learned as it learned it, in three stages:
//
// 1. at accept: the connection is counted among the open ones (`count_connection`), in all
//    and under its client's address (a trusted proxy's connection under the client it names,
//    once known);
// 2. at the request: the Origin (`admit_request`) and the connect token it carries; then,
//    once the client can be told why, the counts (`admit_capacity`);
// 3. at the hello (`admit`): the ClientHello's fields, the bridge still admitting, the token's
//    signature and claims, the lookup (under the client's share of those in flight), the
//    destination policy, and the bridge still admitting after the lookup.
//
// The order is the one safety asks for: nothing is looked up for a client whose token fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/admission/limits.hpp"
#include "bridge/admission/options.hpp"
#include "bridge/admission/services.hpp"
#include "bridge/admission/token.hpp"
#include "bridge/connection/events.hpp"
#include "bridge/connection/peer.hpp"
#include "bridge/connection/route.hpp"
#include "error.hpp"

namespace tavrik_wsbridge::bridge {

// A refused step: why, for the observer, and the error the client is told. Without a reason,
// the transport's own opening handshake failed and there is nobody to tell.
struct Refused {
  std::optional<Refusal> reason;
  Error error;
};

template <class T>
using Admitted = std::expected<T, Refused>;

// What the bridge says to a handshake once it drains.
Refused shutting_down();

// Stage 1: the connection counted from accept to its end. `from_proxy`: the peer is a trusted
// proxy, and the connection is counted under its client once the transport learns it
// (`Slot::attach`).
ConnectionLimits::Slot count_connection(Access& access, const Peer& peer, bool from_proxy);

// Stage 2, the request: its Origin, when it names one.
Admitted<void> admit_request(const Access& access, std::optional<std::string_view> origin);
// Stage 2, once the client can be told: the counts, from accept on.
Admitted<void> admit_capacity(const ConnectionLimits::Slot& slot);

// What a transport learned by the time the hello arrived.
struct Learned {
  // The client (the one a trusted proxy named, if one did).
  const Peer& client;
  // The key the bridge required when the request came (loaded once: a reload while the
  // connection shakes hands does not change it); null when none.
  const TokenKey* key = nullptr;
  // The token the request carried.
  const std::optional<std::string>& token;
  // The first message: a ClientHello's JSON.
  std::string_view hello;
};

// Stage 3: the route, or the refusal with its reason.
boost::asio::awaitable<Admitted<Route>> admit(const Services& services,
                                              const AdmissionOptions& options,
                                              const Learned& learned);

}  // namespace tavrik_wsbridge::bridge
