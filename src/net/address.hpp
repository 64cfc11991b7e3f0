// Addresses as the system compares them.
#pragma once

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/ip_text.hpp"

namespace tavrik_wsbridge::net {

// Read and normalised in protocol/ip_text.hpp; the names every room uses.
using protocol::IpFamily;
using protocol::parse_ip;
using protocol::unmapped;

// The group a client's address is counted in by per-address limits: an IPv4 address alone
// (mapped ones as IPv4), an IPv6 address by its first `v6_prefix` bits (the rest zero), since
// one IPv6 client usually holds a whole /64 and picks a new address from it at will.
inline boost::asio::ip::address client_group(const boost::asio::ip::address& address,
                                             unsigned v6_prefix) {
  const auto plain = unmapped(address);
  if (plain.is_v4() || v6_prefix >= 128) return plain;
  auto bytes = plain.to_v6().to_bytes();
  for (unsigned bit = v6_prefix; bit < 128; ++bit) {
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  return boost::asio::ip::address_v6(bytes);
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

// A client's group as messages name it: "198.51.100.7", "2001:db8:1:2::/64" (an IPv6 group
// counted by a prefix shorter than the whole address).
inline std::string client_group_text(const boost::asio::ip::address& group, unsigned v6_prefix) {
  if (group.is_v4() || v6_prefix >= 128) return address_text(group);
  return fmt::format("{}/{}", address_text(group), v6_prefix);
}

}  // namespace tavrik_wsbridge::net
