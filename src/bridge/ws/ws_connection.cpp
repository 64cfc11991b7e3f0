#include "bridge/ws/ws_connection.hpp"

#include <fmt/format.h>

#include <boost/beast/core/stream_traits.hpp>
#include <utility>

#include "bridge/admission/admit.hpp"
#include "log.hpp"

namespace tavrik_wsbridge::bridge {

template <class Transport>
WsConnection<Transport>::WsConnection(Transport transport, Peer client,
                                      std::shared_ptr<const Config> configuration, Services shared)
    : peer(std::move(client)),
      config(std::move(configuration)),
      services(std::move(shared)),
      slot(count_connection(*services.access, peer,
                            config->listener.trusted_proxies.contains(peer.address))),
      entry(services.connections->open(peer)),
      accepted_at(net::Clock::now()),
      ws(net::CorkStream<Transport>(std::move(transport))),
      watch(ws) {
  ws.read_message_max(MAX_WS_MESSAGE_BYTES);
  ws.auto_fragment(false);
}

template <class Transport>
void connection_ended(WsConnection<Transport>& connection, const Result<void>& outcome) {
  const Peer& peer = connection.peer;
  if (outcome) {
    log::bridge().info("[{}] connection closed", peer.text);
  } else {
    // The chain may hold client-chosen text (a host name); it is escaped for the log.
    log::bridge().info("[{}] connection ended: {}", peer.text,
                       log::printable(fmt::format("{:#}", outcome.error())));
  }
  auto& events = *connection.services.events;
  events.took(Step::connection, net::Clock::now() - connection.accepted_at);
  events.ended(peer, connection.how, outcome);
}

template struct WsConnection<net::TcpSocket>;
template struct WsConnection<net::TlsStream>;
template void connection_ended(WsConnection<net::TcpSocket>&, const Result<void>&);
template void connection_ended(WsConnection<net::TlsStream>&, const Result<void>&);

}  // namespace tavrik_wsbridge::bridge
