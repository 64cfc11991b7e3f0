// One WebTransport session, from the QUIC connection's start to its end: the same admission as
// a WebSocket connection's (the Origin and the token at the request, the counts once the client
// can be told, the hello), then the same relay core (the route guard, the UDP side, the
// events), with the session's datagrams for messages. Everything runs on the QUIC listener's
// event loop, on callbacks.
#pragma once

#include <memory>

#include "bridge/admission/options.hpp"
#include "bridge/admission/services.hpp"
#include "net/quic/webtransport_server.hpp"

namespace tavrik_wsbridge::bridge {

// The session's close codes, as the WebSocket path's close codes, so that a client reads both
// alike.
inline constexpr std::uint32_t WT_CLOSE_NORMAL = 1000;
inline constexpr std::uint32_t WT_CLOSE_GOING_AWAY = 1001;
inline constexpr std::uint32_t WT_CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::uint32_t WT_CLOSE_POLICY = 1008;

// The handler of a new connection's session: counted and entered in the table at once.
std::shared_ptr<net::quic::SessionHandler> open_webtransport_session(
    std::shared_ptr<net::quic::WebTransportServer> server, std::shared_ptr<const Config> config,
    Services services);

}  // namespace tavrik_wsbridge::bridge
