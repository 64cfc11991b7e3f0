// What one WebSocket connection owns from accept to its end, in one place on the heap: the
// stream, the client, its count among the open connections and its place in the table. The
// handshake's coroutine borrows it; once the route is open the relay takes it over, and the
// coroutine, its frames with it, is gone: a connection at rest is this object, the relay's
// and the waits it has pending.
#pragma once

#include <memory>

#include "bridge/admission/limits.hpp"
#include "bridge/admission/options.hpp"
#include "bridge/admission/services.hpp"
#include "bridge/connection/connection_table.hpp"
#include "bridge/connection/events.hpp"
#include "bridge/connection/peer.hpp"
#include "bridge/ws/ws_stream.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "net/close_watch.hpp"

namespace tavrik_wsbridge::bridge {

// The reason of the close frame (1001) that ends a connection when the bridge goes away: a
// client shows it to its player.
inline constexpr const char* GOING_AWAY_REASON = "the bridge is shutting down";

template <class Transport>
struct WsConnection {
  // Counts the connection (a proxy's under its client's address once known) and enters it in
  // the table.
  WsConnection(Transport transport, Peer client, std::shared_ptr<const Config> configuration,
               Services shared);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The client until a trusted proxy names another.
  Peer peer;
  std::shared_ptr<const Config> config;
  Services services;
  ConnectionLimits::Slot slot;
  ConnectionTable::Entry entry;
  net::Clock::time_point accepted_at;
  // How it ended, for the observer.
  End how = End::failed;
  // How the drain asks it to go away, from the start of its handshake.
  std::shared_ptr<GoingAway> going_away;
  WsStream<Transport> ws;
  net::CloseWatch<WsStream<Transport>> watch;
};

// The connection's end, once its stream has stopped: logged once ("connection closed", or
// "connection ended: " and the error's chain) and reported to the observer.
template <class Transport>
void connection_ended(WsConnection<Transport>& connection, const Result<void>& outcome);

extern template struct WsConnection<net::TcpSocket>;
extern template struct WsConnection<net::TlsStream>;
extern template void connection_ended(WsConnection<net::TcpSocket>&, const Result<void>&);
extern template void connection_ended(WsConnection<net::TlsStream>&, const Result<void>&);

}  // namespace tavrik_wsbridge::bridge
