// The relay of one handshaken connection: frames from the client become datagrams to the
// route's ACE ports, datagrams from those ports become frames, and nothing else passes.
// Written once for any WebSocket stream; instantiated in relay.cpp for the transports the
// bridge serves. The session runs the two halves side by side (net::first_to_end).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "bridge/admission.hpp"
#include "bridge/events.hpp"
#include "bridge/limits.hpp"
#include "bridge/traffic.hpp"
#include "error.hpp"
#include "net/async.hpp"
#include "net/close_watch.hpp"
#include "net/cork_stream.hpp"
#include "net/replay_stream.hpp"
#include "net/tls.hpp"

namespace tavrik_wsbridge::bridge {

// The bridge's end of a connection over `Transport` (a TCP socket or a TLS stream): the replay
// layer holds the handshake's bytes, the cork layer keeps writes whole and batches them.
template <class Transport>
using WsStream = boost::beast::websocket::stream<net::ReplayStream<net::CorkStream<Transport>>>;

// Largest WebSocket message the bridge reads, handshake and frames alike. Every frame up to
// this size gets the codec's own verdict; a larger one ends the connection with a read error
// instead of being buffered.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 64 * 1024;

// The client as logs show it, rendered once per connection: "1.2.3.4:5", "[::1]:5"; a client
// a proxy named without its port as "1.2.3.4", "2001:db8::7".
struct Peer {
  explicit Peer(boost::asio::ip::tcp::endpoint endpoint);

  boost::asio::ip::tcp::endpoint endpoint;
  std::string text;
};

using RelaySocket = std::shared_ptr<net::UdpSocket>;

// What a connection's two halves share beside the socket and the route. Both run on the
// connection's thread, one after another, so nothing here needs a lock.
struct RelayState {
  // Whether the halves note the time of each datagram (only for the idle time limit: reading
  // the clock per datagram is not free).
  bool track_activity = false;
  net::Clock::time_point last_datagram = net::Clock::now();
  // Datagrams from the client, when their rate is bounded.
  std::optional<RateLimiter> client_rate;
  // The connection's figures, counted as datagrams pass or are dropped.
  Traffic* traffic = nullptr;

  void datagram_seen() {
    if (track_activity) last_datagram = net::Clock::now();
  }
};

// Client → ACE: each binary message becomes one datagram to the route's login or world port;
// past the client's datagram rate, datagrams are dropped. Ends without error when the client
// closes or the stream ends.
template <class Ws>
boost::asio::awaitable<Result<void>> forward_ws_to_udp(Ws& ws, const net::CloseWatch<Ws>& watch,
                                                       RelaySocket socket,
                                                       std::shared_ptr<const Route> route,
                                                       const Peer& peer, Events& events,
                                                       RelayState& state);

// ACE → client: each datagram from the route's ip and ports becomes one binary message
// stamped with its source port; others are dropped. Ends only with an error.
template <class Ws>
boost::asio::awaitable<Result<void>> forward_udp_to_ws(Ws& ws, RelaySocket socket,
                                                       std::shared_ptr<const Route> route,
                                                       const Peer& peer, Events& events,
                                                       RelayState& state);

extern template boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<net::TcpSocket>&, const net::CloseWatch<WsStream<net::TcpSocket>>&, RelaySocket,
    std::shared_ptr<const Route>, const Peer&, Events&, RelayState&);
extern template boost::asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TcpSocket>&,
                                                                       RelaySocket,
                                                                       std::shared_ptr<const Route>,
                                                                       const Peer&, Events&,
                                                                       RelayState&);

extern template boost::asio::awaitable<Result<void>> forward_ws_to_udp(
    WsStream<net::TlsStream>&, const net::CloseWatch<WsStream<net::TlsStream>>&, RelaySocket,
    std::shared_ptr<const Route>, const Peer&, Events&, RelayState&);
extern template boost::asio::awaitable<Result<void>> forward_udp_to_ws(WsStream<net::TlsStream>&,
                                                                       RelaySocket,
                                                                       std::shared_ptr<const Route>,
                                                                       const Peer&, Events&,
                                                                       RelayState&);

}  // namespace tavrik_wsbridge::bridge
