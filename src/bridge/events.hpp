// What the bridge reports as it works: the observer the listener, the sessions and the relay
// call at each step of a connection's life. The default observer does nothing; metrics and
// the checks implement their own.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "error.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

struct Route;

// Why a handshake was refused: the step that failed.
enum class Refusal {
  not_text,       // the first message was binary
  control_frame,  // the first message was a ping, a pong or a close
  closed_early,   // the stream ended before the first message
  read_failed,    // reading the first message failed
  bad_json,       // the first message is not a ClientHello
  version,        // the ClientHello's version is not the bridge's
  host,           // the ClientHello's host is empty
  ports,          // the ClientHello's ports are zero, equal or out of range
  lookup,         // the host did not resolve
  policy,         // the destination is not allowed
  token,          // the connect token is missing, invalid or does not match
  capacity,       // over the connection limit, in all or for the client's address
  timeout,        // the handshake took longer than its time limit
  origin,         // the upgrade request's Origin is not allowed (answered 403)
  draining,       // the bridge stopped admitting routes (SIGTERM)
};

enum class Direction {
  to_server,  // client → ACE: a frame became a datagram
  to_client,  // ACE → client: a datagram became a frame
};

// Why a datagram from the relay socket was not relayed.
enum class Drop {
  source_address,  // not from the route's address
  source_port,     // from the route's address, but neither of its ports
  rate,            // from the client, over its datagram rate
};

// How a connection ended.
enum class End {
  closed,          // orderly: the client closed or the stream ended
  upgrade_failed,  // the WebSocket upgrade failed
  refused,         // the handshake was refused
  failed,          // an error after the handshake (relay or reply)
  timed_out,       // the handshake time limit ran out before the upgrade was done
  idle,            // closed by the bridge after the idle time limit
  going_away,      // closed by the bridge at the end of a drain (close code 1001)
};

// Steps whose durations are reported.
enum class Step {
  handshake,   // accept to the route or the refusal
  lookup,      // the host's name lookup
  connection,  // accept to the end
};

// Names as metrics and the admin endpoints show them ("bad_json", "to_server", ...).
std::string_view name_of(Refusal reason);
std::string_view name_of(Drop reason);
std::string_view name_of(End how);
std::string_view name_of(Direction direction);

inline constexpr std::size_t REFUSAL_COUNT = static_cast<std::size_t>(Refusal::draining) + 1;
inline constexpr std::size_t END_COUNT = static_cast<std::size_t>(End::going_away) + 1;
inline constexpr std::size_t STEP_COUNT = static_cast<std::size_t>(Step::connection) + 1;

// Every call is made on the thread running the connection concerned: with several threads,
// calls for different connections can come at the same time. The per-datagram calls are on
// the relay's path and must stay cheap.
class Events {
 public:
  virtual ~Events() = default;

  virtual void accept_failed(const boost::system::error_code& /*ec*/) {}
  virtual void accepted(const boost::asio::ip::tcp::endpoint& /*peer*/) {}
  virtual void upgraded(const boost::asio::ip::tcp::endpoint& /*peer*/) {}
  virtual void refused(const boost::asio::ip::tcp::endpoint& /*peer*/, Refusal /*reason*/,
                       const Error& /*error*/) {}
  // The accepting reply went out and the relay socket is bound on `relay_port`.
  virtual void routed(const boost::asio::ip::tcp::endpoint& /*peer*/, const Route& /*route*/,
                      std::uint16_t /*relay_port*/) {}
  virtual void relayed(const boost::asio::ip::tcp::endpoint& /*peer*/, Direction /*direction*/,
                       std::size_t /*bytes*/) {}
  virtual void dropped(const boost::asio::ip::tcp::endpoint& /*peer*/, Drop /*reason*/,
                       std::size_t /*bytes*/) {}
  // How long `step` took for one connection.
  virtual void took(Step /*step*/, net::Clock::duration /*duration*/) {}
  // Called once per connection, after its end has been logged.
  virtual void ended(const boost::asio::ip::tcp::endpoint& /*peer*/, End /*how*/,
                     const Result<void>& /*outcome*/) {}
  // A reload (SIGHUP) has ended: `applied` when every part of it was, false when any failed.
  virtual void reloaded(bool /*applied*/) {}
};

// The observer that does nothing; shared, never null.
std::shared_ptr<Events> no_events();

// An observer that reports every call to `first`, then to `second`.
std::shared_ptr<Events> both(std::shared_ptr<Events> first, std::shared_ptr<Events> second);

}  // namespace tavrik_wsbridge::bridge
