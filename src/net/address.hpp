// Addresses as the system compares them.
#pragma once

#include <boost/asio/ip/address.hpp>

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

}  // namespace tavrik_wsbridge::net
