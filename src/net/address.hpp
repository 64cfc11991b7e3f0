// Addresses as the system compares them.
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <string>

namespace tavrik_wsbridge::net {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries; anything else
// unchanged. A dual-stack socket reaches the one as the other, so rules, counts and claims
// must not tell them apart.
inline boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The address as its to_string() gives it ("1.2.3.4", "2001:db8::7"). An IPv4 address is
// written digit by digit instead of through inet_ntop and sprintf, which cost several
// thousand instructions for each of the records a connection writes.
inline std::string address_text(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return address.to_string();
  const auto bytes = address.to_v4().to_bytes();
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The text a TCP or UDP endpoint's operator<< gives ("1.2.3.4:5", "[::1%2]:5"), without the
// ostream: building one and its locale cost more than the rest of a connection's start-up
// together. Port 0 is no peer's and no bound socket's: it stands for a client whose port is
// not known (a proxy named only its address), shown as the address alone.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (endpoint.port() == 0) return address_text(address);
  if (address.is_v4()) return fmt::format("{}:{}", address_text(address), endpoint.port());
  return fmt::format("[{}]:{}", address_text(address), endpoint.port());
}

}  // namespace tavrik_wsbridge::net
