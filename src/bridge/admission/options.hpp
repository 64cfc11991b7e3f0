// The configuration the bridge runs from, validated, grouped by the code that reads each part.
// Declared here, below every room that reads it; the command line that fills it in is
// bridge/config.hpp's.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/admission/client_address.hpp"
#include "bridge/admission/policy.hpp"
#include "net/async.hpp"
#include "net/server_certificate.hpp"

namespace tavrik_wsbridge::bridge {

// Read by the listener and the program's run loop.
struct ListenerOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Threads running connections, each with an io_context of its own; the first of them also
  // runs the accept loop, the signals, the admin listener and name lookups.
  std::uint32_t threads = 1;
  // Set: wss://, reread on SIGHUP. Unset: ws://.
  std::optional<net::TlsFiles> tls;
  // Peers whose word on the client's address is taken (a PROXY header or X-Forwarded-For).
  TrustedProxies trusted_proxies;
  // Connections from trusted proxies start with a PROXY protocol header (v1 or v2), which
  // then names the client instead of X-Forwarded-For.
  bool proxy_protocol = false;
  // Set: the admin HTTP listener's address (metrics, health, readiness, connections, status).
  std::optional<boost::asio::ip::tcp::endpoint> admin_listen;
  // After SIGTERM, how long open connections keep relaying before they are closed.
  net::Clock::duration drain_timeout = std::chrono::seconds(30);
  // Set: WebTransport over HTTP/3 on this UDP address, with the certificate of `tls`.
  std::optional<boost::asio::ip::udp::endpoint> webtransport_listen;
  // The path a WebTransport session's request must name (its query aside).
  std::string webtransport_path = "/";
};

// Read by admission, which turns a ClientHello into a route.
struct AdmissionOptions {
  // Added to a handshake's login_port when it omits world_port.
  std::int32_t default_world_port_offset = 1;
  // Where routes may lead; none: anywhere but the always-refused ranges.
  std::vector<AllowRule> allow;
  // When set, every connection must carry a token signed with the key in this file.
  std::optional<std::filesystem::path> token_key;
  // Origins an upgrade request may name; none: any. Requests without Origin always pass.
  std::vector<std::string> allowed_origins;
};

// Bounds on what clients may use; 0 turns a bound off.
struct LimitOptions {
  std::uint32_t max_connections = 0;
  std::uint32_t max_connections_per_ip = 0;
  // An IPv6 client is counted, for every per-address bound, by its first this many bits.
  unsigned ipv6_client_prefix = 64;
  // From accept to the handshake's reply: the upgrade, the first message and the lookup.
  net::Clock::duration handshake_timeout = std::chrono::seconds(10);
  // A relayed connection with no datagram either way for this long is closed.
  net::Clock::duration idle_timeout{};
  // Datagrams a second from the client, per connection (burst: one second's worth).
  std::uint32_t max_datagram_rate = 0;
};

// Read by the name resolver.
struct LookupOptions {
  net::Clock::duration timeout = std::chrono::seconds(5);
  std::size_t max_in_flight = 256;
};

// The validated configuration the bridge runs from.
struct Config {
  ListenerOptions listener;
  AdmissionOptions admission;
  LimitOptions limits;
  LookupOptions lookup;
};

}  // namespace tavrik_wsbridge::bridge
