// Admission: whether a ClientHello may have a route, and which. Pure apart from the name
// lookup, which goes through a Resolver, so every rule can be checked without a socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "protocol/handshake.hpp"

namespace tavrik_wsbridge::bridge {

struct AdmissionOptions;

// What a successful handshake yields; read-only afterwards.
struct Route {
  // The ClientHello's host, unchanged.
  std::string host;
  std::uint16_t login_port = 0;
  // Explicit, or login_port + the configured default offset.
  std::uint16_t world_port = 0;
  boost::asio::ip::address ip;
};

// What a valid ClientHello asks for, before its host is resolved.
struct Destination {
  std::string host;
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
};

// Looks host names up. The bridge program uses c-ares (dns_resolver.hpp); the checks use a
// fixed table or a DNS server of their own on loopback.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of `host`, in the resolver's order; `port` only guides the lookup.
  virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup(
      std::string host, std::uint16_t port) = 0;
};

// The platform's resolver (getaddrinfo on Asio's one resolver thread: a slow name delays every
// other lookup). The default of code that names no resolver; the program does not use it.
std::shared_ptr<Resolver> system_resolver();

// The ClientHello's checks in order (version, host, login port, world port), the world port
// explicit or derived from the offset.
Result<Destination> validate(protocol::ClientHello hello, const AdmissionOptions& options);

// An IP address written as text: "192.0.2.1", "2001:db8::1", or an IPv6 address in brackets
// ("[::1]"), as it appears in a socket address. Nothing else.
std::optional<boost::asio::ip::address> ip_literal(std::string_view host);

// One address for host: an IP literal as it is, without a lookup; otherwise the first IPv4
// address the resolver returns, else its first address. A host holding a control character
// is no host name and is not found, without a lookup.
boost::asio::awaitable<Result<boost::asio::ip::address>> resolve_host(Resolver& resolver,
                                                                      std::string host,
                                                                      std::uint16_t login_port);

}  // namespace tavrik_wsbridge::bridge
