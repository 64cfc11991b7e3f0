// Admission: whether a ClientHello may have a route, and which. Pure apart from the name
// lookup, which goes through a net::Resolver, so every rule can be checked without a socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/connection/route.hpp"
#include "error.hpp"
#include "net/resolver.hpp"
#include "protocol/handshake.hpp"

namespace tavrik_wsbridge::bridge {

struct AdmissionOptions;

// What a valid ClientHello asks for, before its host is resolved.
struct Destination {
  std::string host;
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
};

// The ClientHello's checks in order (version, host, login port, world port), the world port
// explicit or derived from the offset.
Result<Destination> validate(protocol::ClientHello hello, const AdmissionOptions& options);

// An IP address written as text: "192.0.2.1", "2001:db8::1", or an IPv6 address in brackets
// ("[::1]"), as it appears in a socket address. Nothing else.
std::optional<boost::asio::ip::address> ip_literal(std::string_view host);

// One address for host: an IP literal as it is, without a lookup; otherwise the first IPv4
// address the resolver returns, else its first address. A host holding a control character
// is no host name and is not found, without a lookup.
boost::asio::awaitable<Result<boost::asio::ip::address>> resolve_host(net::Resolver& resolver,
                                                                      std::string host,
                                                                      std::uint16_t login_port);

}  // namespace tavrik_wsbridge::bridge
