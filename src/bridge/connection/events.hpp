// What the bridge reports as it works: the observer the listener, the sessions and the relay
// call at each step of a connection's life, whatever its transport. The default observer does
// nothing; metrics and the checks implement their own.
#pragma once

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "bridge/connection/peer.hpp"
#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

struct Route;

// Each value below is listed once; the list gives its enumerators, their names (the metrics'
// labels and the admin endpoints' keys: "wss", "bad_json", "to_server", ...) and their count,
// so a transport or a reason added to a list is counted, named and exported everywhere without
// another edit.

// What carries a connection: the listener that accepted it gives its Peer one of these.
#define TAVRIK_TRANSPORTS(X)                     \
  X(ws)           /* WebSocket over plain TCP */ \
  X(wss)          /* WebSocket over TLS */       \
  X(webtransport) /* WebTransport over HTTP/3 (QUIC) */

// Why a handshake was refused: the step that failed.
#define TAVRIK_REFUSALS(X)                                                             \
  X(not_text)      /* the first message was binary */                                  \
  X(control_frame) /* the first message was a ping, a pong or a close */               \
  X(closed_early)  /* the stream ended before the first message */                     \
  X(read_failed)   /* reading the first message failed */                              \
  X(bad_json)      /* the first message is not a ClientHello */                        \
  X(version)       /* the ClientHello's version is not the bridge's */                 \
  X(host)          /* the ClientHello's host is empty */                               \
  X(ports)         /* the ClientHello's ports are zero, equal or out of range */       \
  X(lookup)        /* the host did not resolve */                                      \
  X(policy)        /* the destination is not allowed */                                \
  X(token)         /* the connect token is missing, invalid or does not match */       \
  X(capacity)      /* over the connection limit, in all or for the client's address */ \
  X(timeout)       /* the handshake took longer than its time limit */                 \
  X(origin)        /* the upgrade request's Origin is not allowed (answered 403) */    \
  X(draining)      /* the bridge stopped admitting routes (SIGTERM) */

#define TAVRIK_DIRECTIONS(X)                                     \
  X(to_server) /* client → ACE: a message became a datagram */ \
  X(to_client) /* ACE → client: a datagram became a message */

// Why a datagram was not relayed.
#define TAVRIK_DROPS(X)                                                                \
  X(source_address) /* not from the route's address */                                 \
  X(source_port)    /* from the route's address, but neither of its ports */           \
  X(rate)           /* from the client, over its datagram rate */                      \
  X(client_queue)   /* to the client, past what its connection holds queued (datagrams \
                       waiting for the congestion window: WebTransport) */

// How a connection ended.
#define TAVRIK_ENDS(X)                                                                 \
  X(closed)         /* orderly: the client closed or the stream ended */               \
  X(upgrade_failed) /* the transport's opening handshake failed */                     \
  X(refused)        /* the handshake was refused */                                    \
  X(failed)         /* an error after the handshake (relay or reply) */                \
  X(timed_out)      /* the handshake time limit ran out before the upgrade was done */ \
  X(idle)           /* closed by the bridge after the idle time limit */               \
  X(going_away)     /* closed by the bridge at the end of a drain (close code 1001) */

// Steps whose durations are reported.
#define TAVRIK_STEPS(X)                                  \
  X(handshake)  /* accept to the route or the refusal */ \
  X(lookup)     /* the host's name lookup */             \
  X(connection) /* accept to the end */

#define TAVRIK_ENUMERATOR(name) name,
#define TAVRIK_NAME(name) std::string_view(#name),

// One byte, as peer.hpp declares it: every connection's Peer carries one.
enum class Transport : std::uint8_t { TAVRIK_TRANSPORTS(TAVRIK_ENUMERATOR) };
enum class Refusal { TAVRIK_REFUSALS(TAVRIK_ENUMERATOR) };
enum class Direction { TAVRIK_DIRECTIONS(TAVRIK_ENUMERATOR) };
enum class Drop { TAVRIK_DROPS(TAVRIK_ENUMERATOR) };
enum class End { TAVRIK_ENDS(TAVRIK_ENUMERATOR) };
enum class Step { TAVRIK_STEPS(TAVRIK_ENUMERATOR) };

// The names of a listed enumeration's values, in the order of its enumerators.
template <class E>
inline constexpr auto names_of = nullptr;
template <>
inline constexpr std::array names_of<Transport> = {TAVRIK_TRANSPORTS(TAVRIK_NAME)};
template <>
inline constexpr std::array names_of<Refusal> = {TAVRIK_REFUSALS(TAVRIK_NAME)};
template <>
inline constexpr std::array names_of<Direction> = {TAVRIK_DIRECTIONS(TAVRIK_NAME)};
template <>
inline constexpr std::array names_of<Drop> = {TAVRIK_DROPS(TAVRIK_NAME)};
template <>
inline constexpr std::array names_of<End> = {TAVRIK_ENDS(TAVRIK_NAME)};
template <>
inline constexpr std::array names_of<Step> = {TAVRIK_STEPS(TAVRIK_NAME)};

#undef TAVRIK_ENUMERATOR
#undef TAVRIK_NAME

template <class E>
concept Listed = std::is_enum_v<E> && !std::is_same_v<decltype(names_of<E>), const std::nullptr_t>;

// How many values a listed enumeration has: the size of the arrays indexed by it.
template <Listed E>
inline constexpr std::size_t count_of = names_of<E>.size();

template <Listed E>
constexpr std::size_t index_of(E value) {
  return static_cast<std::size_t>(value);
}

// Every value, in order: `for (const auto reason : all_of<Drop>())`.
template <Listed E>
constexpr std::array<E, count_of<E>> all_of() {
  std::array<E, count_of<E>> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
  return values;
}

// Names as metrics and the admin endpoints show them ("ws", "bad_json", ...).
template <Listed E>
constexpr std::string_view name_of(E value) {
  return names_of<E>[index_of(value)];
}

// Every call is made on the thread running the connection concerned: with several threads,
// calls for different connections can come at the same time. The per-datagram calls are on
// the relay's path and must stay cheap.
class Events {
 public:
  virtual ~Events() = default;

  virtual void accept_failed(const boost::system::error_code& /*ec*/) {}
  virtual void accepted(const Peer& /*peer*/) {}
  // The transport's opening handshake is done: a refusal can be told to the client.
  virtual void upgraded(const Peer& /*peer*/) {}
  virtual void refused(const Peer& /*peer*/, Refusal /*reason*/, const Error& /*error*/) {}
  // The accepting reply went out and the relay socket is bound on `relay_port`.
  virtual void routed(const Peer& /*peer*/, const Route& /*route*/, std::uint16_t /*relay_port*/) {}
  virtual void relayed(const Peer& /*peer*/, Direction /*direction*/, std::size_t /*bytes*/) {}
  virtual void dropped(const Peer& /*peer*/, Drop /*reason*/, std::size_t /*bytes*/) {}
  // How long `step` took for one connection.
  virtual void took(Step /*step*/, net::Clock::duration /*duration*/) {}
  // Called once per connection, after its end has been logged.
  virtual void ended(const Peer& /*peer*/, End /*how*/, const Result<void>& /*outcome*/) {}
  // A reload (SIGHUP) has ended: `applied` when every part of it was, false when any failed.
  virtual void reloaded(bool /*applied*/) {}
};

// The observer that does nothing; shared, never null.
std::shared_ptr<Events> no_events();

// An observer that reports every call to `first`, then to `second`.
std::shared_ptr<Events> both(std::shared_ptr<Events> first, std::shared_ptr<Events> second);

}  // namespace tavrik_wsbridge::bridge
