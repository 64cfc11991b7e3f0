// The bridge's end of a WebSocket connection, over a TCP socket or a TLS stream: the layers
// under Beast's stream, and one accessor for each, so that no caller walks the layers itself.
#pragma once

#include <boost/beast/websocket/stream.hpp>
#include <cstddef>

#include "net/cork_stream.hpp"
#include "net/replay_stream.hpp"
#include "net/tls.hpp"

namespace tavrik_wsbridge::bridge {

// Over `Transport`: the replay layer holds the handshake's bytes, the cork layer keeps writes
// whole and batches them.
template <class Transport>
using WsStream = boost::beast::websocket::stream<net::ReplayStream<net::CorkStream<Transport>>>;

// Largest WebSocket message the bridge reads, handshake and frames alike. Every frame up to
// this size gets the codec's own verdict; a larger one ends the connection with a read error
// instead of being buffered.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 64 * 1024;

// The layer that holds what was read ahead of the WebSocket reader.
template <class Transport>
net::ReplayStream<net::CorkStream<Transport>>& replay_layer(WsStream<Transport>& ws) noexcept {
  return ws.next_layer();
}

// The layer every write goes through.
template <class Transport>
net::CorkStream<Transport>& cork_layer(WsStream<Transport>& ws) noexcept {
  return ws.next_layer().next_layer();
}

// The transport itself: the TCP socket, or the TLS stream.
template <class Transport>
Transport& transport_of(WsStream<Transport>& ws) noexcept {
  return ws.next_layer().next_layer().next_layer();
}

}  // namespace tavrik_wsbridge::bridge
